// The DDP header as a display reads it.
#include "ddp_header.h"

DdpHeader HeaderOf(const uint8_t* packet) {
  return {packet[0],
          packet[1] & 0x0F,
          packet[2],
          packet[3],
          static_cast<uint32_t>(packet[4]) << 24 | static_cast<uint32_t>(packet[5]) << 16 |
              static_cast<uint32_t>(packet[6]) << 8 | packet[7],
          packet[8] << 8 | packet[9]};
}
