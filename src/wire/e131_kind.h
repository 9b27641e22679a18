// What an E1.31 datagram is, read from its identifier and the vectors of its layers before
// anything of it is taken: only data packets carry levels.
#pragma once

#include <cstdint>

namespace E131 {
constexpr uint32_t kDataRootVector = 0x00000004;     // the root layer carries DMX data
constexpr uint32_t kDataFramingVector = 0x00000002;  // the framing layer carries DMP
constexpr int kDmpVectorOffset = 117;
constexpr unsigned char kDmpSetProperty = 0x02;           // the DMP layer sets the slots
constexpr uint32_t kDiscoveryFramingVector = 0x00000002;  // under the extended root vector
}  // namespace E131

enum class E131Kind {
  kForeign,   // not E1.31: too short for the identifier, or another one
  kCutShort,  // E1.31 cut short of its vectors, or with those of data cut short of its header
  kData,      // levels (or another start code's slots) for one universe
  kSynchronization,
  kDiscovery,  // a source's list of the universes it sends
  kOther,      // E1.31, but with vectors that carry nothing this program takes
};

// Reads the kind of the `length` octets at `data`. A datagram is of a kind only where it
// reaches the vectors that say so; a data packet must reach its start code;
// how a datagram of any kind is checked further is left to whoever takes it.
E131Kind ClassifyE131(const unsigned char* data, int length);
