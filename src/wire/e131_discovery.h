// E1.31 universe discovery: a source's list of the universes it sends, in pages of up to
// 512 numbers in ascending order, announced to one group every ten seconds.
#pragma once

#include <cstdint>
#include <vector>

#include "packet.h"

namespace E131Discovery {
constexpr int kUniverse = 64214;               // its group is this universe's, 239.255.250.214
constexpr int64_t kIntervalMillis = 10000;     // how often a source announces
constexpr uint32_t kLayerVector = 0x00000001;  // the discovery layer carries a universe list
constexpr int kLayerLengthOffset = 112;        // flags and length of the discovery layer, to the end
constexpr int kLayerVectorOffset = 114;
constexpr int kPageOffset = 118;      // this page, from 0
constexpr int kLastPageOffset = 119;  // the number of the last page
constexpr int kListOffset = 120;      // the universes, two octets each, most significant first
constexpr int kUniversesPerPage = 512;
constexpr int kMaxPages = 256;  // the page number has 8 bits
constexpr int kMaxSize = kListOffset + 2 * kUniversesPerPage;
}  // namespace E131Discovery

// One page as read: the sender's CID and name (as sent, not yet made safe to show) and the
// universes it lists.
struct DiscoveryPage {
  const unsigned char* cid = nullptr;   // E131::kCidLength octets, inside the datagram
  const unsigned char* name = nullptr;  // E131::kSourceNameLength octets, inside the datagram
  int page = 0;
  int lastPage = 0;
  std::vector<int> universes;
};

// Reads a discovery page from the `length` octets at `data`: the identifier, the three
// vectors, a page no later than the last, and a list that fills the layer. False for
// anything else.
bool ReadDiscoveryPage(const unsigned char* data, int length, DiscoveryPage* page);

// Writes page `page` of `lastPage` from the sender `cid` named `name`, listing the `count`
// (at most kUniversesPerPage) universes at `universes`, into the octets at `out` (room for
// kMaxSize); returns its length.
int WriteDiscoveryPage(const unsigned char* cid, const char* name, int page, int lastPage, const int* universes,
                       int count, unsigned char* out);
