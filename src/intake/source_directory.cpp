// Universe discovery's receiving side.
#include "source_directory.h"

#include <algorithm>

#include "counter.h"
#include "packet.h"
#include "safe_text.h"

// Keeps, for each CID, the universes that source last announced. Take checks a page, finds or
// makes the entry for its CID and gathers the page's universes there, publishing the list once the
// last page has come. Sources copies out the entries heard recently. Both work under _lock.
bool SourceDirectory::Take(const unsigned char* data, int length, int64_t nowMillis) {
  DiscoveryPage page;
  if (!ReadDiscoveryPage(data, length, &page)) return false;
  std::array<unsigned char, 16> cid;
  std::copy(page.cid, page.cid + cid.size(), cid.begin());
  std::lock_guard<std::mutex> hold(_lock);
  auto found = _entries.find(cid);
  if (found == _entries.end()) {
    // Silent sources are erased only here, when a new CID finds the table full, so Sources has to
    // pass over old ones itself.
    if (_entries.size() == kMaxSources) Forget(nowMillis);
    if (_entries.size() == kMaxSources) {
      AddOwn(&_refused, 1);
      return true;
    }
    found = _entries.emplace(cid, Entry{}).first;
    found->second.source.cid = cid;
  }
  Entry& entry = found->second;
  entry.source.name = NetworkText::FromField(page.name, E131::kSourceNameLength);
  entry.source.heardMillis = nowMillis;
  // A list is taken whole, from its first page to its last in order; one with a page
  // missing waits for the next announcement.
  if (page.page == 0) {
    entry.gathering.reset();
    entry.nextPage = 0;
  }
  // After page 0 the next page is 1: if page 2 comes instead, gathering stops and the list
  // published earlier stays in place.
  if (page.page != entry.nextPage) {
    entry.nextPage = -1;
    return true;
  }
  for (int universe : page.universes) {
    // std::bitset::set throws for a position past its end, so 64000 or more must not reach it.
    if (universe >= 1 && universe < kUniverseLimit) entry.gathering.set(static_cast<size_t>(universe));
  }
  entry.nextPage = page.page + 1;
  if (page.page == page.lastPage) {
    entry.source.universes = entry.gathering;
    entry.gathering.reset();
    entry.nextPage = -1;
  }
  return true;
}

void SourceDirectory::Forget(int64_t nowMillis) {
  for (auto entry = _entries.begin(); entry != _entries.end();) {
    entry = nowMillis - entry->second.source.heardMillis > kForgetMillis ? _entries.erase(entry) : std::next(entry);
  }
}

std::vector<SourceDirectory::Source> SourceDirectory::Sources(int64_t nowMillis) const {
  std::lock_guard<std::mutex> hold(_lock);
  std::vector<Source> sources;
  for (const auto& [cid, entry] : _entries) {
    if (nowMillis - entry.source.heardMillis <= kForgetMillis) sources.push_back(entry.source);
  }
  return sources;
}
