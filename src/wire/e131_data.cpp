// E1.31 data packets written from their fields.
#include "e131_data.h"

#include <algorithm>
#include <cstring>

#include "e131_kind.h"

using namespace E131;

namespace {
constexpr int kPreambleSize = 0x0010;
constexpr int kDmpAddressTypeOffset = 118;
constexpr unsigned char kDmpAddressAndDataType = 0xA1;
constexpr int kDmpIncrementOffset = 121;
}  // namespace

void WriteE131DataHeader(const E131Source& source, unsigned char* out) {
  // Clearing first is what makes every field not written below read 0, the start code and the
  // sequence among them.
  memset(out, 0, kFirstSlotOffset);
  WriteShort(out, kPreambleSize);
  memcpy(out + kIdentifierOffset, kIdentifier, kIdentifierLength);
  WriteVector(out + kRootVectorOffset, kDataRootVector);
  memcpy(out + kCidOffset, source.cid, kCidLength);
  WriteVector(out + kFramingVectorOffset, kDataFramingVector);
  // At least the last octet of the field stays 0 from the memset, so a name that is cut still ends
  // in a terminator.
  memcpy(out + kSourceNameOffset, source.name, std::min<size_t>(strlen(source.name), kSourceNameLength - 1));
  out[kPriorityOffset] = static_cast<unsigned char>(source.priority);
  out[kDmpVectorOffset] = kDmpSetProperty;
  out[kDmpAddressTypeOffset] = kDmpAddressAndDataType;
  WriteShort(out + kDmpIncrementOffset, 1);
  WriteE131Lengths(out, kFirstSlotOffset);
}

void WriteE131Lengths(unsigned char* packet, int size) {
  // Each layer's length runs from its own length field to the packet's end, so all three change
  // with the slot count. The flags share the field with the length, which must fit in the low 12
  // bits.
  WriteShort(packet + kRootLengthOffset, kLengthFlags | (size - kRootLengthOffset));
  WriteShort(packet + kFramingLengthOffset, kLengthFlags | (size - kFramingLengthOffset));
  WriteShort(packet + kDmpLengthOffset, kLengthFlags | (size - kDmpLengthOffset));
  // The start code counts as a property: 512 slots give 513.
  WriteShort(packet + kPropertyCountOffset, size - kStartCodeOffset);
}
