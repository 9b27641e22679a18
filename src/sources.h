// Which senders may feed the show: the AllowedSources rules, and the filter that applies
// them to every datagram and reports the senders it refuses.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "console.h"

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

// Applies the rules to the intake loop's datagrams; used by the intake thread alone.
class SourceFilter {
 public:
  explicit SourceFilter(std::vector<SourceRule> rules) : _rules(std::move(rules)) {}

  // Whether a datagram from `source` may go on. The sender of a refused one is reported
  // the first time it is seen, within a budget of lines a minute.
  bool Admit(const sockaddr_in& source);

 private:
  // Senders remembered as reported. A flood from ever new (forged) addresses would
  // otherwise grow the set without end; past it, a stranger may be reported again.
  static constexpr size_t kRememberedLimit = 1024;
  static constexpr int kReportsPerMinute = 20;

  std::vector<SourceRule> _rules;
  std::unordered_set<uint32_t> _reported;
  RateLimit _reports{kReportsPerMinute, int64_t{60} * 1000};
};
