// Art-Net datagrams: the common header, ArtDmx read and written field by field, ArtSync
// and ArtPoll written, ArtPollReply written and read. Art-Net numbers its 15-bit Port-Addresses from 0 and sends OpCodes low byte
// first, every other multi-byte field high byte first except where noted.
#pragma once

#include <cstdint>

namespace ArtNet {
constexpr int kPort = 6454;  // 0x1936: every Art-Net datagram goes to it
constexpr unsigned char kId[8] = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
constexpr int kIdLength = 8;
constexpr int kOpCodeOffset = 8;    // low byte first
constexpr int kVersionOffset = 10;  // high byte first
constexpr int kHeaderLength = 12;   // identifier, OpCode and protocol version
constexpr int kLowestVersion = 14;  // what Art-Net 4 still speaks; older ones are not heard
constexpr int kVersion = 14;        // what we send
constexpr int kOpPoll = 0x2000;
constexpr int kOpPollReply = 0x2100;
constexpr int kOpDmx = 0x5000;
constexpr int kOpSync = 0x5200;

// ArtDmx.
constexpr int kDmxSequenceOffset = 12;  // 0: the sender numbers nothing
constexpr int kDmxSubUniOffset = 14;    // the low byte of the Port-Address: sub-net and universe
constexpr int kDmxNetOffset = 15;       // its high 7 bits
constexpr int kDmxLengthOffset = 16;    // high byte first
constexpr int kDmxDataOffset = 18;
constexpr int kMaxSlots = 512;
constexpr int kMaxPortAddress = 0x7FFF;
constexpr int kLastSequence = 255;  // numbered senders go 1 to 255 and round again, never 0

// ArtSync and ArtPoll, as we send them: the header and two octets.
constexpr int kSyncSize = 14;
constexpr int kPollSize = 14;

// ArtPollReply. One reply describes up to four ports that share their net and sub-net.
constexpr int kPollReplySize = 239;
constexpr int kPortsPerReply = 4;
constexpr int kMaxBindIndex = 255;    // one octet: no more replies than this from one node
constexpr int kShortNameLength = 18;  // with its terminator
constexpr int kLongNameLength = 64;
constexpr int kNodeReportLength = 64;
}  // namespace ArtNet

// What the 12-octet header of a datagram says it is.
enum class ArtNetHeader {
  kShort,       // too short for the header
  kOtherId,     // not Art-Net
  kOldVersion,  // a protocol version below 14, in a datagram that has one (a poll reply has none)
  kValid,
};
ArtNetHeader ReadArtNetHeader(const unsigned char* data, int length);
// The OpCode of a datagram whose header is valid.
int ArtNetOpCode(const unsigned char* data);

// The fields of an ArtDmx that a receiver takes.
struct ArtDmx {
  int sequence = 0;
  int portAddress = 0;
  int length = 0;  // octets of data, from kDmxDataOffset on
};
enum class ArtDmxRead {
  kTaken,
  kShort,      // too short for its own fields
  kBadLength,  // a Length of 0, above 512 or longer than the datagram
};
// Reads an ArtDmx whose header is valid into *dmx. Odd lengths are taken as sent.
ArtDmxRead ReadArtDmx(const unsigned char* data, int length, ArtDmx* dmx);

// What one ArtPollReply says.
struct PollReply {
  uint32_t address = 0;                        // the node's, network byte order
  int version = 0;                             // the firmware's, major in the high byte
  int net = 0;                                 // bits 14-8 of the ports' Port-Addresses
  int subNet = 0;                              // bits 7-4
  int ports = 0;                               // 1 to 4
  int universes[ArtNet::kPortsPerReply] = {};  // bits 3-0 of each port's Port-Address
  int bindIndex = 1;                           // 1 for the first reply of a node, then 2, 3 ...
  const char* shortName = "";
  const char* longName = "";
  const char* nodeReport = "";
};
// Writes `reply` into the kPollReplySize octets at `out`: output ports of DMX512, style
// node, 15-bit Port-Addresses. Names longer than their fields are cut.
void WritePollReply(const PollReply& reply, unsigned char* out);

// Writes the kDmxDataOffset octets of an ArtDmx header at `out`: numbered `sequence`, to
// `portAddress`, carrying `slots` octets (even, 2 to 512). Physical is 0.
void WriteArtDmxHeader(int sequence, int portAddress, int slots, unsigned char* out);
// Writes the kSyncSize octets of an ArtSync, or the kPollSize octets of an ArtPoll that asks
// for one reply now and none on later changes, at `out`.
void WriteArtSync(unsigned char* out);
void WriteArtPoll(unsigned char* out);

// What a poller reads of one ArtPollReply: the node's name and the Port-Addresses of the
// ports that take Art-Net in.
struct NodeReply {
  char shortName[ArtNet::kShortNameLength] = "";  // always terminated
  int outputs = 0;
  int portAddresses[ArtNet::kPortsPerReply] = {};
  int bindIndex = 1;
};
// Reads an ArtPollReply whose header is valid; false when it is too short for its ports.
bool ReadPollReply(const unsigned char* data, int length, NodeReply* reply);
