// Which senders may feed the show, and the filter that keeps the others out.
#include "sources.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "values.h"

namespace {
constexpr int kAddressBits = 32;
constexpr const char* kBlanks = " \t\r\n";
}  // namespace

bool ParseSourceRule(const char* text, SourceRule* rule) {
  if (text == nullptr) return false;
  std::string entry(text);
  size_t first = entry.find_first_not_of(kBlanks);
  if (first == std::string::npos) return false;
  entry = entry.substr(first, entry.find_last_not_of(kBlanks) - first + 1);

  int prefix = kAddressBits;
  size_t slash = entry.find('/');
  if (slash != std::string::npos) {
    std::string bits = entry.substr(slash + 1);
    if (bits.empty() || bits.size() > 2 || bits.find_first_not_of("0123456789") != std::string::npos) return false;
    prefix = atoi(bits.c_str());
    if (prefix > kAddressBits) return false;
    entry.resize(slash);
  }
  in_addr address{};
  if (!IsDottedQuad(entry.c_str()) || inet_aton(entry.c_str(), &address) == 0) return false;
  rule->mask = prefix == 0 ? 0 : ~uint32_t{0} << (kAddressBits - prefix);
  rule->network = ntohl(address.s_addr) & rule->mask;
  return true;
}

bool SourceAllowed(const std::vector<SourceRule>& rules, uint32_t address) {
  return std::any_of(rules.begin(), rules.end(),
                     [address](const SourceRule& rule) { return (address & rule.mask) == rule.network; });
}

std::string SourceRuleText(const SourceRule& rule) {
  in_addr network{htonl(rule.network)};
  char dotted[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &network, dotted, sizeof dotted);
  int prefix = 0;
  for (uint32_t mask = rule.mask; mask != 0; mask <<= 1) ++prefix;
  return std::string(dotted) + "/" + std::to_string(prefix);
}

bool SourceFilter::Admit(const sockaddr_in& source) {
  uint32_t address = ntohl(source.sin_addr.s_addr);
  if (SourceAllowed(_rules, address)) return true;
  // A stranger's stream is reported once, not per datagram; strangers held back by the
  // budget are reported later if they keep sending, and counted meanwhile.
  if (_reported.count(address) != 0) return false;
  if (!_reports.Allow(MonotonicMillis())) return false;
  if (long heldBack = _reports.TakeHeldBack()) {
    printf("**** %ld datagrams from further strangers were refused meanwhile without a line each.\n", heldBack);
  }
  if (_reported.size() < kRememberedLimit) _reported.insert(address);
  char dotted[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &source.sin_addr, dotted, sizeof dotted);
  printf("**** Refusing datagrams from %s: not in AllowedSources.\n", dotted);
  return false;
}
