// The AllowedSources rules, read from their text.
#include "source_rules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

#include "values.h"

namespace {
constexpr int kAddressBits = 32;
constexpr const char* kBlanks = " \t\r\n";
}  // namespace

bool ParseSourceRule(const char* text, SourceRule* rule) {
  if (text == nullptr) return false;
  std::string entry(text);
  size_t first = entry.find_first_not_of(kBlanks);
  // Text of blanks alone ends here, so the trim below always has a first and a last character to
  // find.
  if (first == std::string::npos) return false;
  entry = entry.substr(first, entry.find_last_not_of(kBlanks) - first + 1);

  int prefix = kAddressBits;
  size_t slash = entry.find('/');
  if (slash != std::string::npos) {
    std::string bits = entry.substr(slash + 1);
    // Two digits at most keep atoi within range; "/", "/+8" and "/024" are all refused.
    if (bits.empty() || bits.size() > 2 || bits.find_first_not_of("0123456789") != std::string::npos) return false;
    prefix = atoi(bits.c_str());
    if (prefix > kAddressBits) return false;
    entry.resize(slash);
  }
  in_addr address{};
  // The strict check comes first because inet_aton alone also takes short forms such as "10.1".
  if (!IsDottedQuad(entry.c_str()) || inet_aton(entry.c_str(), &address) == 0) return false;
  // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask separately; /24 gives
  // 0xFFFFFF00.
  rule->mask = prefix == 0 ? 0 : ~uint32_t{0} << (kAddressBits - prefix);
  rule->network = ntohl(address.s_addr) & rule->mask;
  return true;
}

bool SourceAllowed(const std::vector<SourceRule>& rules, uint32_t address) {
  // An empty list allows nobody, while a /0 rule matches every address.
  return std::any_of(rules.begin(), rules.end(),
                     [address](const SourceRule& rule) { return (address & rule.mask) == rule.network; });
}

std::string SourceRuleText(const SourceRule& rule) {
  in_addr network{htonl(rule.network)};
  char dotted[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &network, dotted, sizeof dotted);
  int prefix = 0;
  // Counts shifts until the mask is empty, which equals the prefix because ParseSourceRule sets
  // only leading bits: 0xFFFFFF00 takes 24.
  for (uint32_t mask = rule.mask; mask != 0; mask <<= 1) ++prefix;
  return std::string(dotted) + "/" + std::to_string(prefix);
}
