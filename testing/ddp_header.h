// The DDP header as a display reads it, written from the protocol's published description
// rather than from the program's constants, so that a wrong field in the program cannot
// hide itself.
#pragma once

#include <cstddef>
#include <cstdint>

// The header as the description of DDP at 3waylabs.com/ddp lays it out ("Header" of its
// "Packet Format"), written here from that text rather than from the program's constants:
// byte 0 flags (VV x T S R Q P: version 1 is 01, T a timecode follows the header, P push),
// byte 1 sequence number in its low four bits (1 to 15, 0 for none), byte 2 data type,
// byte 3 destination (1: the default output device), bytes 4-7 data offset, bytes 8-9
// data length, both most significant first.
inline constexpr size_t kHeaderLength = 10;
inline constexpr uint8_t kVersionBits = 0xC0;
inline constexpr uint8_t kVersion1 = 0x40;
inline constexpr uint8_t kTimecode = 0x10;
inline constexpr uint8_t kPush = 0x01;

struct DdpHeader {
  uint8_t flags;
  int sequence;
  int dataType;
  int destination;
  uint32_t offset;
  int length;
};

// The header at the start of `packet`, at least kHeaderLength octets.
DdpHeader HeaderOf(const uint8_t* packet);
