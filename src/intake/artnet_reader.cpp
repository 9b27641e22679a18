// The Art-Net classifier.
#include "artnet_reader.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "artnet.h"
#include "counter.h"
#include "e131_data.h"

namespace {
// A sender's CID is these twelve octets and its address: the same on every run, and
// unlike any CID an E1.31 sender draws at random.
constexpr unsigned char kCidStem[12] = {0x6a, 0x3f, 0x0e, 0x52, 0xc1, 0x94, 0x4b, 0x7d, 0x9e, 0x08, 0xf2, 0xa5};

Reading PassedOver(std::atomic<int64_t>* counter) {
  AddOwn(counter, 1);
  return {Reading::Kind::kPassedOver};
}
}  // namespace

void ArtNetReader::Configure(int universeOffset, int priority) {
  _universeOffset = universeOffset;
  _priority = priority;
  _prepared = false;
}

Reading ArtNetReader::Read(const Datagram& datagram) {
  switch (ReadArtNetHeader(datagram.data, datagram.length)) {
    case ArtNetHeader::kShort:
      return PassedOver(&_counters.shortHeader);
    case ArtNetHeader::kOtherId:
      return PassedOver(&_counters.otherId);
    case ArtNetHeader::kOldVersion:
      return PassedOver(&_counters.oldVersion);
    case ArtNetHeader::kValid:
      break;
  }
  switch (ArtNetOpCode(datagram.data)) {
    case ArtNet::kOpDmx:
      return ReadDmx(datagram);
    case ArtNet::kOpPoll:
      AddOwn(&_counters.polls, 1);
      return {Reading::Kind::kPoll};
    case ArtNet::kOpPollReply:
      return {Reading::Kind::kPollReply};
    case ArtNet::kOpSync:
      AddOwn(&_counters.syncs, 1);
      return {Reading::Kind::kSync, {}, {true, false}};
    default:
      // Renumbering, reprogramming, commands, firmware, RDM: none of them is taken from
      // whoever can reach the port.
      return PassedOver(&_counters.otherOpCodes);
  }
}

Reading ArtNetReader::ReadDmx(const Datagram& datagram) {
  ArtDmx dmx;
  switch (ReadArtDmx(datagram.data, datagram.length, &dmx)) {
    case ArtDmxRead::kShort:
      return PassedOver(&_counters.shortHeader);
    case ArtDmxRead::kBadLength:
      return PassedOver(&_counters.badLength);
    case ArtDmxRead::kTaken:
      break;
  }
  Packet* packet = datagram.store;
  unsigned char* room = packet->ReceiveRoom();
  if (room == nullptr) return {Reading::Kind::kInvalid};
  uint32_t sender = datagram.source == nullptr ? 0 : datagram.source->sin_addr.s_addr;
  if (!_prepared || sender != _preparedFor) Prepare(sender);
  // The slots move first: the layers are then written over the ArtDmx header, which the
  // store may hold.
  memmove(room + E131::kFirstSlotOffset, datagram.data + ArtNet::kDmxDataOffset, static_cast<size_t>(dmx.length));
  memcpy(room, _header, sizeof _header);
  room[E131::kSequenceOffset] = static_cast<unsigned char>(dmx.sequence);
  E131::WriteShort(room + E131::kUniverseOffset, dmx.portAddress + _universeOffset);
  int size = E131::kFirstSlotOffset + dmx.length;
  WriteE131Lengths(room, size);
  packet->Received(size);
  AddOwn(&_counters.dmx, 1);
  // Sequence 0 says that the sender numbers nothing: then every frame of it is new.
  return {Reading::Kind::kFrame, {}, {true, dmx.sequence != 0}};
}

void ArtNetReader::Prepare(uint32_t sender) {
  unsigned char cid[E131::kCidLength];
  memcpy(cid, kCidStem, sizeof kCidStem);
  memcpy(cid + sizeof kCidStem, &sender, sizeof sender);
  in_addr address{sender};
  char dotted[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address, dotted, sizeof dotted);
  char name[E131::kSourceNameLength];
  snprintf(name, sizeof name, "Art-Net %s", dotted);
  WriteE131DataHeader({cid, name, _priority}, _header);
  _preparedFor = sender;
  _prepared = true;
}
