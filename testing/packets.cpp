// E1.31 data packets as a sequencer sends them.
#include "packets.h"

#include <algorithm>
#include <cstring>

using namespace Wire;

namespace {
// Most significant octet first, as E1.31 wants: 300 becomes 0x01 0x2C. Bits above the sixteenth
// are lost, and the packet must already be long enough, since nothing here grows it.
void PutShort(Bytes* packet, int offset, int value) {
  (*packet)[offset] = static_cast<uint8_t>(value >> 8);
  (*packet)[offset + 1] = static_cast<uint8_t>(value & 0xFF);
}

int Short(const Bytes& packet, int offset) { return packet[offset] * 256 + packet[offset + 1]; }

// The root layer as every E1.31 packet begins, up to the CID of the sender of E131Packet.
void PutRootLayer(Bytes* packet, uint8_t vector) {
  // Sets just the low octet of the vector below and leaves the postamble size alone, so the caller
  // has to hand in a header filled with zeros.
  PutShort(packet, 0, 0x0010);  // preamble size
  memcpy(packet->data() + kIdentifierOffset, kIdentifier, kIdentifierLength);
  (*packet)[21] = vector;
  for (int i = 0; i < 16; ++i) (*packet)[22 + i] = static_cast<uint8_t>(0xA0 + i);  // sender's CID
}

// Flags (0x7) and length of a PDU that runs from `offset` to the end of the packet.
void PutPduLength(Bytes* packet, int offset) {
  // The packet must have its final size by now. In 638 octets the layer at 16 is 622 long, 0x26E,
  // and the field becomes 0x726E; a length beyond twelve bits would run into the flags.
  PutShort(packet, offset, 0x7000 | static_cast<int>(packet->size() - offset));
}
}  // namespace

Bytes E131Packet(int universe, int slots, uint8_t level, uint8_t sequence) {
  Bytes packet(kFirstSlotOffset + slots, level);
  // The buffer starts out full of `level`, so the header is cleared before any field is set. What
  // is not written later stays zero, the start code at 125 among it.
  std::fill(packet.begin(), packet.begin() + kFirstSlotOffset, 0);
  PutRootLayer(&packet, 0x04);  // root vector: E1.31 data
  PutPduLength(&packet, 16);
  PutPduLength(&packet, 38);
  packet[43] = 0x02;                                // framing vector: DMP
  memcpy(packet.data() + 44, "veltrane test", 13);  // source name, 64 bytes
  packet[108] = 100;                                // priority
  packet[kSequenceOffset] = sequence;
  PutShort(&packet, kUniverseOffset, universe);
  PutPduLength(&packet, 115);
  packet[117] = 0x02;                 // DMP vector: set property
  packet[118] = 0xA1;                 // address and data type
  PutShort(&packet, 121, 1);          // address increment
  PutShort(&packet, 123, slots + 1);  // property values: start code and slots
  return packet;
}

// Works on its own copy and keeps the size, so the layer lengths stay right. An empty `name`
// leaves the source name as it was.
Bytes FromSender(Bytes packet, uint8_t cid, int priority, const std::string& name) {
  std::fill(packet.begin() + kCidOffset, packet.begin() + kCidOffset + 16, cid);
  packet[kPriorityOffset] = static_cast<uint8_t>(priority);
  if (!name.empty()) {
    // Cleared first, or "ab" over "veltrane test" would read "abltrane test".
    std::fill(packet.begin() + kSourceNameOffset, packet.begin() + kSourceNameOffset + kSourceNameLength, 0);
    std::copy_n(name.begin(), std::min<size_t>(name.size(), kSourceNameLength), packet.begin() + kSourceNameOffset);
  }
  return packet;
}

// Reads up to offset 124, so the packet needs at least 125 octets. The flags are compared along
// with the lengths: a 638-octet packet must hold 0x726E, 0x7258 and 0x720B, and then 513.
bool LengthsMatch(const Bytes& packet) {
  auto field = [&packet](int offset) { return Short(packet, offset); };
  int size = static_cast<int>(packet.size());
  return field(16) == (0x7000 | (size - 16)) && field(38) == (0x7000 | (size - 38)) &&
         field(115) == (0x7000 | (size - 115)) && field(123) == size - 125;
}

int UniverseOf(const Bytes& datagram) { return Short(datagram, kUniverseOffset); }

Bytes WithSyncAddress(Bytes packet, int address, uint8_t options) {
  PutShort(&packet, kSyncAddressOffset, address);
  packet[kOptionsOffset] = options;
  return packet;
}

Bytes SyncPacketFor(int address, uint8_t sequence) {
  Bytes packet(kSyncPacketSize, 0);
  PutRootLayer(&packet, 0x08);  // root vector: an extended packet
  PutPduLength(&packet, 16);
  PutPduLength(&packet, 38);
  packet[43] = 0x01;  // framing vector: synchronization
  packet[kSyncSequenceOffset] = sequence;
  PutShort(&packet, kSyncPacketAddressOffset, address);
  return packet;
}

bool IsSyncPacket(const Bytes& datagram) {
  // The size is checked first, which keeps the read at offset 21 inside the datagram.
  return datagram.size() == kSyncPacketSize && datagram[kRootVectorOffset + 3] == 0x08;
}

int SyncAddressOf(const Bytes& datagram) {
  return Short(datagram, IsSyncPacket(datagram) ? kSyncPacketAddressOffset : kSyncAddressOffset);
}

Bytes DiscoveryPacket(uint8_t cid, const std::string& name, int page, int lastPage, const std::vector<int>& universes) {
  Bytes packet(kDiscoveryListOffset + 2 * universes.size(), 0);
  PutRootLayer(&packet, 0x08);  // root vector: an extended packet
  // Overwrites the CID that PutRootLayer has just put there, so it cannot come earlier.
  std::fill(packet.begin() + kCidOffset, packet.begin() + kCidOffset + 16, cid);
  PutPduLength(&packet, 16);
  PutPduLength(&packet, 38);
  packet[43] = 0x02;  // framing vector: universe discovery
  memcpy(packet.data() + kSourceNameOffset, name.data(), std::min<size_t>(name.size(), kSourceNameLength));
  PutPduLength(&packet, 112);
  packet[117] = 0x01;  // discovery layer vector: a universe list
  packet[118] = static_cast<uint8_t>(page);
  packet[119] = static_cast<uint8_t>(lastPage);
  for (size_t i = 0; i < universes.size(); ++i)
    PutShort(&packet, kDiscoveryListOffset + 2 * static_cast<int>(i), universes[i]);
  return packet;
}

DiscoveryFields ReadDiscoveryFields(const Bytes& datagram) {
  DiscoveryFields fields;
  if (datagram.size() < static_cast<size_t>(kDiscoveryListOffset)) return fields;
  auto vector = [&](int at) {
    // The top octet is widened before its shift, since 0x80 or more would not fit a signed int at
    // bit 24.
    return static_cast<uint32_t>(datagram[at]) << 24 | datagram[at + 1] << 16 | datagram[at + 2] << 8 |
           datagram[at + 3];
  };
  fields.identified = memcmp(datagram.data() + kIdentifierOffset, kIdentifier, kIdentifierLength) == 0;
  fields.rootVector = vector(18);
  fields.framingVector = vector(40);
  fields.layerVector = vector(114);
  fields.rootLength = Short(datagram, 16);
  fields.framingLength = Short(datagram, 38);
  fields.layerLength = Short(datagram, 112);
  fields.cid.assign(datagram.begin() + kCidOffset, datagram.begin() + kCidOffset + 16);
  // A name of the full 64 octets has no terminator, so the search for one stops there.
  fields.name = std::string(reinterpret_cast<const char*>(&datagram[kSourceNameOffset]),
                            strnlen(reinterpret_cast<const char*>(&datagram[kSourceNameOffset]), kSourceNameLength));
  fields.page = datagram[118];
  fields.lastPage = datagram[119];
  // The list runs to the end of the datagram, whatever `layerLength` says; a lone octet at the end
  // is left out, so 123 octets give one universe.
  for (size_t at = kDiscoveryListOffset; at + 1 < datagram.size(); at += 2) {
    fields.universes.push_back(Short(datagram, static_cast<int>(at)));
  }
  return fields;
}
