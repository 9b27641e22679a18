// Art-Net datagrams as a console sends them.
#include "artnet_packets.h"

#include <algorithm>
#include <cstring>

namespace {
// Builds Art-Net datagrams octet by octet and reads them back into plain fields. A builder makes a
// zero-filled buffer, has the header written into its first twelve octets, then sets fields at
// fixed offsets, so whatever it leaves alone goes out as 0. The readers check size, identifier and
// opcode before they touch a field, and on a mismatch return false with the caller's struct
// unchanged.
void PutHeader(Bytes* packet, int opcode, int version = 14) {
  memcpy(packet->data(), "Art-Net", 8);                // with its terminator
  (*packet)[8] = static_cast<uint8_t>(opcode & 0xFF);  // the OpCode goes low byte first
  (*packet)[9] = static_cast<uint8_t>(opcode >> 8);
  (*packet)[10] = static_cast<uint8_t>(version >> 8);
  (*packet)[11] = static_cast<uint8_t>(version & 0xFF);
}

// Cuts a fixed-width field at its first zero octet; a field filled to the end has none, and then
// comes back whole. The caller has checked that the field lies within the datagram.
std::string Text(const Bytes& datagram, int offset, int size) {
  std::string text(reinterpret_cast<const char*>(datagram.data()) + offset, static_cast<size_t>(size));
  return text.substr(0, text.find('\0'));
}
}  // namespace

// `slots` sizes the datagram while `length` is only written into the header, so the two may
// disagree: 10 slots with length 512 give 28 octets that claim 512.
Bytes ArtDmxWith(int portAddress, int slots, int length, int version) {
  Bytes packet(ArtWire::kDmxFirstSlot + static_cast<size_t>(slots), 0);
  PutHeader(&packet, 0x5000, version);
  // Port-Address 0x123 leaves as 0x23 here and 0x01 in the next octet.
  packet[14] = static_cast<uint8_t>(portAddress & 0xFF);  // SubUni
  packet[15] = static_cast<uint8_t>(portAddress >> 8);    // Net
  packet[16] = static_cast<uint8_t>(length >> 8);         // Length, high byte first
  packet[17] = static_cast<uint8_t>(length & 0xFF);
  return packet;
}

Bytes ArtDmxPacket(int portAddress, int slots, uint8_t level, uint8_t sequence) {
  Bytes packet = ArtDmxWith(portAddress, slots, slots);
  packet[12] = sequence;
  std::fill(packet.begin() + ArtWire::kDmxFirstSlot, packet.end(), level);
  return packet;
}

Bytes ArtPollPacket() {
  Bytes packet(14, 0);
  PutHeader(&packet, 0x2000);
  return packet;
}

Bytes ArtSyncPacket() {
  Bytes packet(14, 0);
  PutHeader(&packet, 0x5200);
  return packet;
}

Bytes ArtHeaderOnly(int opcode) {
  Bytes packet(12, 0);
  PutHeader(&packet, opcode);
  return packet;
}

bool ReadArtReply(const Bytes& datagram, ArtReply* reply) {
  // The size is compared first, so the reads after it stay inside the datagram. Opcode 0x2100
  // arrives as 0x00, 0x21.
  if (datagram.size() != ArtWire::kReplySize || memcmp(datagram.data(), "Art-Net", 8) != 0 || datagram[8] != 0x00 ||
      datagram[9] != 0x21) {
    return false;
  }
  memcpy(&reply->address, datagram.data() + 10, 4);
  reply->port = datagram[14] | datagram[15] << 8;
  reply->net = datagram[18];
  reply->subNet = datagram[19];
  reply->shortName = Text(datagram, 26, 18);
  reply->longName = Text(datagram, 44, 64);
  reply->nodeReport = Text(datagram, 108, 64);
  reply->ports = datagram[173];
  // A reply struct used again would otherwise keep the ports of the datagram before.
  reply->portAddresses.clear();
  for (int port = 0; port < 4; ++port) {
    if ((datagram[174 + port] & 0x80) == 0) continue;  // not an output
    // Net 1, sub-net 2 and low nibble 3 make 0x123, which is 291.
    reply->portAddresses.push_back(reply->net << 8 | reply->subNet << 4 | (datagram[190 + port] & 0x0F));
  }
  reply->style = datagram[200];
  reply->bindIndex = datagram[211];
  reply->status2 = datagram[212];
  return true;
}

Bytes ArtPollReplyPacket(const std::string& shortName, int net, int subNet, const std::vector<int>& outputs,
                         int bindIndex) {
  Bytes packet(ArtWire::kReplySize, 0);
  PutHeader(&packet, 0x2100);
  packet[10] = 127;  // its address, which a poller takes from the datagram instead
  packet[13] = 1;
  packet[14] = 0x36;  // 6454, low byte first
  packet[15] = 0x19;
  packet[18] = static_cast<uint8_t>(net);
  packet[19] = static_cast<uint8_t>(subNet);
  // At most 17 characters go into the 18-octet field, so a zero always ends the name.
  memcpy(packet.data() + 26, shortName.data(), std::min<size_t>(shortName.size(), 17));
  packet[173] = static_cast<uint8_t>(outputs.size());
  for (size_t port = 0; port < outputs.size() && port < 4; ++port) {
    packet[174 + port] = 0x80;  // outputs DMX512
    packet[190 + port] = static_cast<uint8_t>(outputs[port]);
  }
  packet[211] = static_cast<uint8_t>(bindIndex);
  return packet;
}

bool IsArtNet(const Bytes& datagram, int opcode) {
  return datagram.size() >= 12 && memcmp(datagram.data(), "Art-Net", 8) == 0 && datagram[8] == (opcode & 0xFF) &&
         datagram[9] == opcode >> 8;
}

bool ReadArtDmxFields(const Bytes& datagram, ArtDmxFields* fields) {
  if (!IsArtNet(datagram, 0x5000) || datagram.size() < ArtWire::kDmxFirstSlot) return false;
  fields->version = datagram[10] << 8 | datagram[11];
  fields->sequence = datagram[12];
  fields->physical = datagram[13];
  fields->portAddress = (datagram[15] & 0x7F) << 8 | datagram[14];
  fields->length = datagram[16] << 8 | datagram[17];
  // Takes all that follows the header, whatever the Length field says, so a caller can compare the
  // two.
  fields->data.assign(datagram.begin() + ArtWire::kDmxFirstSlot, datagram.end());
  return true;
}
