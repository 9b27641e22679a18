// A table of 256 bytes laid over a run of bytes, and the sum of a run: the curve, the scale
// and the estimate of a shaped controller, which touch every slot of every frame it is sent.
// Where the processor can look up or add many bytes in one instruction, it does.
#pragma once

#include <array>
#include <cstdint>

using LevelTable = std::array<unsigned char, 256>;

// Replaces each of the `count` bytes at `bytes` by its entry in `table`.
void MapBytes(const LevelTable& table, unsigned char* bytes, int count);
// The sums of the `count` bytes at `bytes`, and of their entries in `table`, which 32 bits
// hold for any run shorter than 16 million bytes.
uint32_t SumBytes(const unsigned char* bytes, int count);
uint32_t SumMapped(const LevelTable& table, const unsigned char* bytes, int count);
