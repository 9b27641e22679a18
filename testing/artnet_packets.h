// Art-Net datagrams as a console sends them, and the fields of a poll reply as a poller
// reads them, from the protocol's own layout rather than the program's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "packets.h"

namespace ArtWire {
constexpr int kPort = 6454;
constexpr int kDmxFirstSlot = 18;
constexpr int kReplySize = 239;
}  // namespace ArtWire

// An ArtDmx for Port-Address `portAddress` (net, sub-net and universe) with `slots` slots at
// `level`, numbered `sequence` (0: unnumbered).
Bytes ArtDmxPacket(int portAddress, int slots, uint8_t level, uint8_t sequence = 0);
// An ArtDmx whose header says `version` and whose Length field says `length`, whatever
// follows.
Bytes ArtDmxWith(int portAddress, int slots, int length, int version = 14);
// An ArtPoll, an ArtSync, and a datagram of `opcode` with nothing more than the header.
Bytes ArtPollPacket();
Bytes ArtSyncPacket();
Bytes ArtHeaderOnly(int opcode);

// What a poller reads of one ArtPollReply.
struct ArtReply {
  uint32_t address = 0;  // network byte order
  int port = 0;
  int net = 0;
  int subNet = 0;
  int ports = 0;
  std::vector<int> portAddresses;  // of the ports it lists as outputs
  int bindIndex = 0;
  int style = -1;
  int status2 = 0;
  std::string shortName;
  std::string longName;
  std::string nodeReport;
};
// False when `datagram` is not an ArtPollReply of the full size.
bool ReadArtReply(const Bytes& datagram, ArtReply* reply);

// An ArtPollReply as a node sends it: its output ports at the low nibbles `outputs` under
// `net` and `subNet`.
Bytes ArtPollReplyPacket(const std::string& shortName, int net, int subNet, const std::vector<int>& outputs,
                         int bindIndex = 1);

// What a node reads of an ArtDmx.
struct ArtDmxFields {
  int version = 0;
  int sequence = 0;
  int physical = 0;
  int portAddress = 0;
  int length = 0;  // as its Length field says
  Bytes data;      // what follows the header
};
// False when `datagram` is not an ArtDmx.
bool ReadArtDmxFields(const Bytes& datagram, ArtDmxFields* fields);
// Whether `datagram` is an Art-Net datagram of `opcode`.
bool IsArtNet(const Bytes& datagram, int opcode);
