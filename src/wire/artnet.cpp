// Art-Net datagrams: reading the header and ArtDmx, writing ArtPollReply.
#include "artnet.h"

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
constexpr int kReplyStyleOffset = 200;
constexpr int kReplyBindAddressOffset = 207;
constexpr int kReplyBindIndexOffset = 211;
constexpr int kReplyStatus2Offset = 212;

constexpr unsigned char kOutputsDmx512 = 0x80;  // a port type: takes Art-Net in, DMX512 data
constexpr unsigned char kStyleNode = 0x00;
constexpr unsigned char kFifteenBitAddresses = 0x08;  // Status2: Art-Net 3 and 4 Port-Addresses

void WriteName(const char* name, int field, unsigned char* at) {
  size_t length = strnlen(name, static_cast<size_t>(field - 1));
  memcpy(at, name, length);
}
}  // namespace

ArtNetHeader ReadArtNetHeader(const unsigned char* data, int length) {
  if (length < kHeaderLength) return ArtNetHeader::kShort;
  if (memcmp(data, kId, kIdLength) != 0) return ArtNetHeader::kOtherId;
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
  memcpy(out, kId, kIdLength);
  out[kOpCodeOffset] = kOpPollReply & 0xFF;
  out[kOpCodeOffset + 1] = kOpPollReply >> 8;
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
