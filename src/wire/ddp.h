// The Distributed Display Protocol as this program sends it: a 10-octet header without
// timecode, then up to 1440 octets of a controller's channel space. Multi-byte fields are
// most significant first.
#pragma once

namespace Ddp {
constexpr int kPort = 4048;
constexpr int kFlagsOffset = 0;
constexpr int kSequenceOffset = 1;     // 1 to 15 in the low four bits; 0 means "not used"
constexpr int kDataTypeOffset = 2;     // 0: undefined, as the usual peers expect for pixel data
constexpr int kDestinationOffset = 3;  // the controller's output device
constexpr int kDataOffsetOffset = 4;   // octet offset in the channel space, 4 octets
constexpr int kDataLengthOffset = 8;   // octets of data, 2 octets
constexpr int kHeaderLength = 10;
constexpr int kMaxData = 1440;
constexpr int kLargestPacket = kHeaderLength + kMaxData;

constexpr unsigned char kVersion1 = 0x40;
constexpr unsigned char kPush = 0x01;  // show everything received so far
constexpr unsigned char kDefaultOutput = 1;
constexpr int kLastSequence = 15;

// 170 RGB pixels: a pixel universe as sequencers usually lay them out.
constexpr int kDefaultChannelsPerUniverse = 510;
}  // namespace Ddp
