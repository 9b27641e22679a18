// E1.31 synchronization packets, read and written octet by octet.
#include "e131_sync.h"

#include <cstring>

using namespace E131Sync;

bool ReadSyncPacket(const unsigned char* data, int length, SyncPacket* packet) {
  // Checked first, because every read below is at a fixed offset within these 49 octets; a longer
  // datagram passes and its extra octets are ignored.
  if (length < kSize) return false;
  if (memcmp(data + E131::kIdentifierOffset, E131::kIdentifier, E131::kIdentifierLength) != 0) return false;
  if (E131::ReadVector(data + E131::kRootVectorOffset) != kRootVector) return false;
  if (E131::ReadVector(data + E131::kFramingVectorOffset) != kFramingVector) return false;
  int address = data[kAddressOffset] * 256 + data[kAddressOffset + 1];
  // The last refusal comes before the first write, which keeps *packet untouched on failure.
  if (address == 0) return false;
  packet->sequence = data[kSequenceOffset];
  packet->address = address;
  return true;
}

void WriteSyncPacket(const unsigned char* cid, unsigned char sequence, int address, unsigned char* out) {
  // Fields not written below, the reserved octets among them, go out as zero because of this.
  memset(out, 0, kSize);
  E131::WriteShort(out, kPreambleSize);
  memcpy(out + E131::kIdentifierOffset, E131::kIdentifier, E131::kIdentifierLength);
  // Each layer's length runs from its own length field to the end: 49 - 16 = 33 here, sent as
  // 0x7021, and 49 - 38 = 11 for the framing layer, sent as 0x700B.
  E131::WriteShort(out + E131::kRootLengthOffset, E131::kLengthFlags | (kSize - E131::kRootLengthOffset));
  E131::WriteVector(out + E131::kRootVectorOffset, kRootVector);
  memcpy(out + E131::kCidOffset, cid, E131::kCidLength);
  E131::WriteShort(out + E131::kFramingLengthOffset, E131::kLengthFlags | (kSize - E131::kFramingLengthOffset));
  E131::WriteVector(out + E131::kFramingVectorOffset, kFramingVector);
  out[kSequenceOffset] = sequence;
  E131::WriteShort(out + kAddressOffset, address);
}
