// E1.31 universe discovery pages, read and written octet by octet.
#include "e131_discovery.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "e131_kind.h"
#include "e131_sync.h"

using namespace E131Discovery;

namespace {
// A layer's length, without the flags above it.
int ReadLength(const unsigned char* at) { return (at[0] & 0x0F) * 256 + at[1]; }
}  // namespace

bool ReadDiscoveryPage(const unsigned char* data, int length, DiscoveryPage* page) {
  // Checked first, because every fixed field read below lies before the list.
  if (length < kListOffset || length > kMaxSize) return false;
  if (memcmp(data + E131::kIdentifierOffset, E131::kIdentifier, E131::kIdentifierLength) != 0) return false;
  if (E131::ReadVector(data + E131::kRootVectorOffset) != E131Sync::kRootVector ||
      E131::ReadVector(data + E131::kFramingVectorOffset) != E131::kDiscoveryFramingVector ||
      E131::ReadVector(data + kLayerVectorOffset) != kLayerVector) {
    return false;
  }
  // The list is as long as the layer says, and no longer than the datagram.
  int listed = ReadLength(data + kLayerLengthOffset) - (kListOffset - kLayerLengthOffset);
  // Negative means the layer claims less than its own fixed fields, and odd would leave half a
  // universe number. The last test keeps the loop below inside the datagram.
  if (listed < 0 || listed % 2 != 0 || kListOffset + listed > length) return false;
  // Page numbers count up to and including the last page, so equal numbers are accepted.
  if (data[kPageOffset] > data[kLastPageOffset]) return false;
  // Nothing is written to `page` before this point, so a rejected datagram leaves it as it was.
  // The cid and the name point into `data` and last only as long as that buffer does.
  page->cid = data + E131::kCidOffset;
  page->name = data + E131::kSourceNameOffset;
  page->page = data[kPageOffset];
  page->lastPage = data[kLastPageOffset];
  page->universes.clear();
  // Two octets a universe, high byte first: 1 and 44 give 300.
  for (int at = kListOffset; at < kListOffset + listed; at += 2)
    page->universes.push_back(data[at] * 256 + data[at + 1]);
  return true;
}

int WriteDiscoveryPage(const unsigned char* cid, const char* name, int page, int lastPage, const int* universes,
                       int count, unsigned char* out) {
  // Universes beyond one page are dropped here, so the caller has to spread a longer list over
  // several pages.
  count = std::min(count, kUniversesPerPage);
  int size = kListOffset + 2 * count;
  // Only the part before the list is cleared; the loop at the end writes every octet of the list
  // itself.
  memset(out, 0, kListOffset);
  E131::WriteShort(out, E131Sync::kPreambleSize);
  memcpy(out + E131::kIdentifierOffset, E131::kIdentifier, E131::kIdentifierLength);
  E131::WriteShort(out + E131::kRootLengthOffset, E131::kLengthFlags | (size - E131::kRootLengthOffset));
  E131::WriteVector(out + E131::kRootVectorOffset, E131Sync::kRootVector);
  memcpy(out + E131::kCidOffset, cid, E131::kCidLength);
  E131::WriteShort(out + E131::kFramingLengthOffset, E131::kLengthFlags | (size - E131::kFramingLengthOffset));
  E131::WriteVector(out + E131::kFramingVectorOffset, E131::kDiscoveryFramingVector);
  // Cuts a long name and always terminates it within the field.
  snprintf(reinterpret_cast<char*>(out + E131::kSourceNameOffset), E131::kSourceNameLength, "%s", name);
  E131::WriteShort(out + kLayerLengthOffset, E131::kLengthFlags | (size - kLayerLengthOffset));
  E131::WriteVector(out + kLayerVectorOffset, kLayerVector);
  out[kPageOffset] = static_cast<unsigned char>(page);
  out[kLastPageOffset] = static_cast<unsigned char>(lastPage);
  for (int i = 0; i < count; ++i) E131::WriteShort(out + kListOffset + 2 * static_cast<ptrdiff_t>(i), universes[i]);
  // The octets to send, which vary with the number of universes listed.
  return size;
}
