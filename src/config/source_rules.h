// The AllowedSources rules: which networks may feed the show, as the file writes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One allowed network: an address and how many leading bits of it must match.
struct SourceRule {
  uint32_t network = 0;  // host byte order, host bits cleared
  uint32_t mask = 0;
};

// Reads "a.b.c.d" or "a.b.c.d/n" (n from 0 to 32), with blanks around it ignored; host
// bits beyond the prefix are ignored. False for anything else.
bool ParseSourceRule(const char* text, SourceRule* rule);

// Whether `address` (host byte order) lies in one of `rules`.
bool SourceAllowed(const std::vector<SourceRule>& rules, uint32_t address);

// The rule as "a.b.c.d/n".
std::string SourceRuleText(const SourceRule& rule);
