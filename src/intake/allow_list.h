// The filter that applies the AllowedSources rules to every datagram and reports the
// senders it refuses.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "console.h"
#include "source_rules.h"

// Applies the rules to the intake loop's datagrams; used by the intake thread alone.
class AllowList {
 public:
  explicit AllowList(std::vector<SourceRule> rules) : _rules(std::move(rules)) {}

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
