// Art-Net datagrams: reading and writing the header, ArtDmx and ArtPollReply; ArtSync and ArtPoll.
#include "artnet.h"

#include <algorithm>
#include <cstring>

using namespace ArtNet;

namespace {
// ArtPollReply, field by field.
constexpr int kReplyAddressOffset = 10;
constexpr int kReplyPortOffset = 14;  // low byte first
constexpr int kReplyVersionOffset = 16;
constexpr int kReplyNetOffset = 18;
constexpr int kReplySubNetOffset = 19;
constexpr int kReplyShortNameOffset = 26;
constexpr int kReplyLongNameOffset = 44;
constexpr int kReplyNodeReportOffset = 108;
constexpr int kReplyPortCountOffset = 172;  // high byte first; only the low one is used
constexpr int kReplyPortTypesOffset = 174;
constexpr int kReplySwOutOffset = 190;
constexpr int kReplyPortsEnd = kReplySwOutOffset + kPortsPerReply;  // a reply shorter than this names no port
constexpr int kReplyStyleOffset = 200;
constexpr int kReplyBindAddressOffset = 207;
constexpr int kReplyBindIndexOffset = 211;
constexpr int kReplyStatus2Offset = 212;

constexpr unsigned char kOutputsDmx512 = 0x80;  // a port type: takes Art-Net in, DMX512 data
constexpr unsigned char kStyleNode = 0x00;
constexpr unsigned char kFifteenBitAddresses = 0x08;  // Status2: Art-Net 3 and 4 Port-Addresses
constexpr int kPollFlagsOffset = 12;  // 0: reply to this poll only, never on a change

void WriteHeader(int opCode, unsigned char* out) {
  memcpy(out, kId, kIdLength);
  out[kOpCodeOffset] = static_cast<unsigned char>(opCode & 0xFF);
  out[kOpCodeOffset + 1] = static_cast<unsigned char>(opCode >> 8);
  out[kVersionOffset] = 0;
  out[kVersionOffset + 1] = kVersion;
}

void WriteName(const char* name, int field, unsigned char* at) {
  size_t length = strnlen(name, static_cast<size_t>(field - 1));
  memcpy(at, name, length);
}
}  // namespace

ArtNetHeader ReadArtNetHeader(const unsigned char* data, int length) {
  if (length < kHeaderLength) return ArtNetHeader::kShort;
  if (memcmp(data, kId, kIdLength) != 0) return ArtNetHeader::kOtherId;
  // A poll reply carries the node's address where other datagrams carry the version.
  if (ArtNetOpCode(data) == kOpPollReply) return ArtNetHeader::kValid;
  int version = data[kVersionOffset] << 8 | data[kVersionOffset + 1];
  return version < kLowestVersion ? ArtNetHeader::kOldVersion : ArtNetHeader::kValid;
}

int ArtNetOpCode(const unsigned char* data) { return data[kOpCodeOffset] | data[kOpCodeOffset + 1] << 8; }

ArtDmxRead ReadArtDmx(const unsigned char* data, int length, ArtDmx* dmx) {
  if (length < kDmxDataOffset) return ArtDmxRead::kShort;
  int slots = data[kDmxLengthOffset] << 8 | data[kDmxLengthOffset + 1];
  if (slots == 0 || slots > kMaxSlots || slots > length - kDmxDataOffset) return ArtDmxRead::kBadLength;
  dmx->sequence = data[kDmxSequenceOffset];
  dmx->portAddress = (data[kDmxNetOffset] & 0x7F) << 8 | data[kDmxSubUniOffset];
  dmx->length = slots;
  return ArtDmxRead::kTaken;
}

void WritePollReply(const PollReply& reply, unsigned char* out) {
  memset(out, 0, kPollReplySize);
  WriteHeader(kOpPollReply, out);
  // A reply has no protocol version where other datagrams have one: the address is there.
  memcpy(out + kReplyAddressOffset, &reply.address, 4);
  out[kReplyPortOffset] = kPort & 0xFF;
  out[kReplyPortOffset + 1] = kPort >> 8;
  out[kReplyVersionOffset] = static_cast<unsigned char>(reply.version >> 8);
  out[kReplyVersionOffset + 1] = static_cast<unsigned char>(reply.version);
  out[kReplyNetOffset] = static_cast<unsigned char>(reply.net & 0x7F);
  out[kReplySubNetOffset] = static_cast<unsigned char>(reply.subNet & 0x0F);
  WriteName(reply.shortName, kShortNameLength, out + kReplyShortNameOffset);
  WriteName(reply.longName, kLongNameLength, out + kReplyLongNameOffset);
  WriteName(reply.nodeReport, kNodeReportLength, out + kReplyNodeReportOffset);
  out[kReplyPortCountOffset + 1] = static_cast<unsigned char>(reply.ports);
  for (int port = 0; port < reply.ports && port < kPortsPerReply; ++port) {
    out[kReplyPortTypesOffset + port] = kOutputsDmx512;
    out[kReplySwOutOffset + port] = static_cast<unsigned char>(reply.universes[port] & 0x0F);
  }
  out[kReplyStyleOffset] = kStyleNode;
  memcpy(out + kReplyBindAddressOffset, &reply.address, 4);
  out[kReplyBindIndexOffset] = static_cast<unsigned char>(reply.bindIndex);
  out[kReplyStatus2Offset] = kFifteenBitAddresses;
}

void WriteArtDmxHeader(int sequence, int portAddress, int slots, unsigned char* out) {
  WriteHeader(kOpDmx, out);
  out[kDmxSequenceOffset] = static_cast<unsigned char>(sequence);
  out[kDmxSequenceOffset + 1] = 0;  // Physical: the input it came from, which we do not know
  out[kDmxSubUniOffset] = static_cast<unsigned char>(portAddress & 0xFF);
  out[kDmxNetOffset] = static_cast<unsigned char>(portAddress >> 8 & 0x7F);
  out[kDmxLengthOffset] = static_cast<unsigned char>(slots >> 8);
  out[kDmxLengthOffset + 1] = static_cast<unsigned char>(slots);
}

void WriteArtSync(unsigned char* out) {
  WriteHeader(kOpSync, out);
  out[kHeaderLength] = 0;  // Aux1 and Aux2
  out[kHeaderLength + 1] = 0;
}

void WriteArtPoll(unsigned char* out) {
  WriteHeader(kOpPoll, out);
  out[kPollFlagsOffset] = 0;
  out[kPollFlagsOffset + 1] = 0;  // DiagPriority: no diagnostics asked for
}

bool ReadPollReply(const unsigned char* data, int length, NodeReply* reply) {
  if (length < kReplyPortsEnd) return false;
  memcpy(reply->shortName, data + kReplyShortNameOffset, kShortNameLength - 1);
  reply->shortName[kShortNameLength - 1] = '\0';
  int ports = std::min(int{data[kReplyPortCountOffset + 1]}, kPortsPerReply);
  int high = (data[kReplyNetOffset] & 0x7F) << 8 | (data[kReplySubNetOffset] & 0x0F) << 4;
  reply->outputs = 0;
  for (int port = 0; port < ports; ++port) {
    if ((data[kReplyPortTypesOffset + port] & kOutputsDmx512) == 0) continue;
    reply->portAddresses[reply->outputs++] = high | (data[kReplySwOutOffset + port] & 0x0F);
  }
  reply->bindIndex = length > kReplyBindIndexOffset && data[kReplyBindIndexOffset] != 0 ? data[kReplyBindIndexOffset] : 1;
  return true;
}
