// Universe discovery's receiving side: the sources on the network that announce the
// universes they send, each as its pages last listed them. Never data.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "e131_discovery.h"
#include "safe_text.h"

class SourceDirectory {
 public:
  // A flood of CIDs cannot take more than this; those that come while it is full are
  // refused until a source falls silent.
  static constexpr size_t kMaxSources = 64;
  // A source that missed three announcements has gone.
  static constexpr int64_t kForgetMillis = 3 * E131Discovery::kIntervalMillis;

  // E1.31's universes are 1 to 63,999: a list holds those alone, each once, however many
  // pages name them.
  static constexpr int kUniverseLimit = 64000;
  using Universes = std::bitset<kUniverseLimit>;  // by number; 0 and the rest never set

  struct Source {
    std::array<unsigned char, 16> cid{};
    NetworkText name;
    Universes universes;  // once its pages have all come
    int64_t heardMillis = 0;
  };

  // Takes one discovery datagram heard at `nowMillis`; false when it is not a page.
  bool Take(const unsigned char* data, int length, int64_t nowMillis);
  // The sources heard within kForgetMillis of `nowMillis`, by CID.
  std::vector<Source> Sources(int64_t nowMillis) const;
  int64_t Refused() const { return _refused.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    Source source;
    Universes gathering;  // the pages of the list being received
    int nextPage = -1;    // the page that continues it; -1 while none does
  };
  void Forget(int64_t nowMillis);

  mutable std::mutex _lock;  // taken alone: the intake writes, the status page reads
  std::map<std::array<unsigned char, 16>, Entry> _entries;
  std::atomic<int64_t> _refused{0};  // written under _lock
};
