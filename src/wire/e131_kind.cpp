// What an E1.31 datagram is, read octet by octet: the buffer has no alignment.
#include "e131_kind.h"

#include <cstring>

#include "e131_sync.h"
#include "packet.h"

E131Kind ClassifyE131(const unsigned char* data, int length) {
  using namespace E131;
  if (length < kIdentifierOffset + kIdentifierLength ||
      memcmp(data + kIdentifierOffset, kIdentifier, kIdentifierLength) != 0) {
    return E131Kind::kForeign;
  }
  // Each vector is read only where the datagram reaches it.
  if (length < kFramingVectorOffset + 4) return E131Kind::kCutShort;
  uint32_t root = ReadVector(data + kRootVectorOffset);
  uint32_t framing = ReadVector(data + kFramingVectorOffset);
  if (root == E131Sync::kRootVector) {
    if (framing == E131Sync::kFramingVector) return E131Kind::kSynchronization;
    if (framing == kDiscoveryFramingVector) return E131Kind::kDiscovery;
    return E131Kind::kOther;
  }
  if (root != kDataRootVector || framing != kDataFramingVector) return E131Kind::kOther;
  // The vectors of data: a data packet, or a broken one.
  if (length < kStartCodeOffset) return E131Kind::kCutShort;
  if (length >= kFirstSlotOffset && data[kDmpVectorOffset] == kDmpSetProperty) return E131Kind::kData;
  return E131Kind::kOther;
}
