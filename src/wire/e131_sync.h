// E1.31 synchronization packets: 49 octets that tell receivers to show, at once, every
// universe they hold for one synchronization address.
#pragma once

#include <cstdint>

#include "packet.h"

namespace E131Sync {
constexpr int kSize = 49;
constexpr uint32_t kRootVector = 0x00000008;     // the root layer carries an extended packet
constexpr uint32_t kFramingVector = 0x00000001;  // the extended packet is a synchronization
constexpr int kPreambleSize = 0x0010;
constexpr int kSequenceOffset = 44;  // 8 bits, a sequence of the address's own
constexpr int kAddressOffset = 45;   // the synchronization universe, most significant byte first
constexpr int kReservedOffset = 47;  // two octets, sent as zero
}  // namespace E131Sync

struct SyncPacket {
  int sequence = 0;
  int address = 0;
};

// Reads a synchronization packet from the `length` octets at `data`: the identifier, both
// vectors and a non-zero address (receivers ignore address 0), in at least 49 octets.
// False, with *packet untouched, for anything else.
bool ReadSyncPacket(const unsigned char* data, int length, SyncPacket* packet);

// Writes a synchronization packet from the sender `cid` (16 octets) into the 49 octets at
// `out`.
void WriteSyncPacket(const unsigned char* cid, unsigned char sequence, int address, unsigned char* out);
