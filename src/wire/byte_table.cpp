// A table of 256 bytes laid over a run of bytes, and the sum of a run.
#include "byte_table.h"

#include <cstddef>
#include <iterator>
#include <numeric>

#if defined(__aarch64__)
#include <arm_neon.h>
#elif defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {
void MapEach(const LevelTable& table, unsigned char* bytes, int count) {
  for (int i = 0; i < count; ++i) bytes[i] = table[bytes[i]];
}

uint32_t SumEach(const unsigned char* bytes, int count) { return std::accumulate(bytes, bytes + count, uint32_t{0}); }

uint32_t SumEach(const LevelTable& table, const unsigned char* bytes, int count) {
  uint32_t sum = 0;
  for (int i = 0; i < count; ++i) sum += table[bytes[i]];
  return sum;
}

#if defined(__aarch64__)
// Four registers hold a quarter of the table. A look-up in the first quarter fills the lanes
// whose bytes fall in it; each later one, of the bytes less 64 more, fills the lanes that fall
// in its own quarter and leaves the others, whose index is then out of its range.
struct Quarters {
  uint8x16x4_t quarter[4];
};

Quarters Load(const LevelTable& table) {
  Quarters quarters;
  for (size_t q = 0; q < 4; ++q) {
    for (size_t r = 0; r < 4; ++r) quarters.quarter[q].val[r] = vld1q_u8(table.data() + q * 64 + r * 16);
  }
  return quarters;
}

uint8x16_t Look(const Quarters& quarters, uint8x16_t index) {
  const uint8x16_t step = vdupq_n_u8(64);
  uint8x16_t entries = vqtbl4q_u8(quarters.quarter[0], index);
  for (int q = 1; q < 4; ++q) {
    index = vsubq_u8(index, step);
    entries = vqtbx4q_u8(entries, quarters.quarter[q], index);
  }
  return entries;
}

constexpr int kLanes = 16;

void MapLanes(const LevelTable& table, unsigned char* bytes, int count) {
  Quarters quarters = Load(table);
  int i = 0;
  for (; i + kLanes <= count; i += kLanes) vst1q_u8(bytes + i, Look(quarters, vld1q_u8(bytes + i)));
  MapEach(table, bytes + i, count - i);
}

uint32_t SumLanes(const LevelTable& table, const unsigned char* bytes, int count) {
  Quarters quarters = Load(table);
  uint32x4_t sums = vdupq_n_u32(0);
  int i = 0;
  for (; i + kLanes <= count; i += kLanes) sums = vpadalq_u16(sums, vpaddlq_u8(Look(quarters, vld1q_u8(bytes + i))));
  return vaddvq_u32(sums) + SumEach(table, bytes + i, count - i);
}

uint32_t SumLanes(const unsigned char* bytes, int count) {
  uint32x4_t sums = vdupq_n_u32(0);
  int i = 0;
  for (; i + kLanes <= count; i += kLanes) sums = vpadalq_u16(sums, vpaddlq_u8(vld1q_u8(bytes + i)));
  return vaddvq_u32(sums) + SumEach(bytes + i, count - i);
}
#elif defined(__x86_64__)
// With AVX-512 VBMI one permute looks 64 bytes up in half the table; the top bit of each byte
// says which half holds its entry. A masked load and store take the run's last few bytes, so
// nothing beyond it is read or written.
#define VELTRANE_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))

constexpr int kLanes = 64;

struct Quarters {
  __m512i quarter[4];
};

VELTRANE_VBMI Quarters Load(const LevelTable& table) {
  Quarters quarters;
  for (size_t q = 0; q < 4; ++q) quarters.quarter[q] = _mm512_loadu_si512(table.data() + q * kLanes);
  return quarters;
}

VELTRANE_VBMI __m512i Look(const Quarters& quarters, __m512i index) {
  __m512i lower = _mm512_permutex2var_epi8(quarters.quarter[0], index, quarters.quarter[1]);
  __m512i upper = _mm512_permutex2var_epi8(quarters.quarter[2], index, quarters.quarter[3]);
  return _mm512_mask_blend_epi8(_mm512_movepi8_mask(index), lower, upper);
}

__mmask64 LanesFrom(int i, int count) {
  return count - i >= kLanes ? ~__mmask64{0} : (__mmask64{1} << (count - i)) - 1;
}

VELTRANE_VBMI void MapLanes(const LevelTable& table, unsigned char* bytes, int count) {
  Quarters quarters = Load(table);
  for (int i = 0; i < count; i += kLanes) {
    __mmask64 lanes = LanesFrom(i, count);
    _mm512_mask_storeu_epi8(bytes + i, lanes, Look(quarters, _mm512_maskz_loadu_epi8(lanes, bytes + i)));
  }
}

VELTRANE_VBMI uint32_t SumLanes(const LevelTable& table, const unsigned char* bytes, int count) {
  Quarters quarters = Load(table);
  __m512i sums = _mm512_setzero_si512();
  for (int i = 0; i < count; i += kLanes) {
    __mmask64 lanes = LanesFrom(i, count);
    __m512i entries = _mm512_maskz_mov_epi8(lanes, Look(quarters, _mm512_maskz_loadu_epi8(lanes, bytes + i)));
    sums = _mm512_add_epi64(sums, _mm512_sad_epu8(entries, _mm512_setzero_si512()));
  }
  // Added up here: GCC 12's own reduction reads a register it never set.
  uint64_t parts[kLanes / 8];
  _mm512_storeu_si512(parts, sums);
  return static_cast<uint32_t>(std::accumulate(std::begin(parts), std::end(parts), uint64_t{0}));
}

// Every x86-64 processor adds 16 bytes in one instruction.
uint32_t SumLanes(const unsigned char* bytes, int count) {
  constexpr int kBytes = 16;
  __m128i sums = _mm_setzero_si128();
  int i = 0;
  for (; i + kBytes <= count; i += kBytes) {
    __m128i run = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    sums = _mm_add_epi64(sums, _mm_sad_epu8(run, _mm_setzero_si128()));
  }
  uint64_t parts[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(parts), sums);
  return static_cast<uint32_t>(parts[0] + parts[1]) + SumEach(bytes + i, count - i);
}

// Asked once: the answer covers the system's support of the registers too.
bool HasLanes() {
  static const bool has = __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi");
  return has;
}
#endif
}  // namespace

#if defined(__aarch64__) || defined(__x86_64__)
uint32_t SumBytes(const unsigned char* bytes, int count) { return SumLanes(bytes, count); }
#else
uint32_t SumBytes(const unsigned char* bytes, int count) { return SumEach(bytes, count); }
#endif

#if defined(__aarch64__)
void MapBytes(const LevelTable& table, unsigned char* bytes, int count) { MapLanes(table, bytes, count); }
uint32_t SumMapped(const LevelTable& table, const unsigned char* bytes, int count) {
  return SumLanes(table, bytes, count);
}
#elif defined(__x86_64__)
void MapBytes(const LevelTable& table, unsigned char* bytes, int count) {
  if (HasLanes()) {
    MapLanes(table, bytes, count);
  } else {
    MapEach(table, bytes, count);
  }
}
uint32_t SumMapped(const LevelTable& table, const unsigned char* bytes, int count) {
  return HasLanes() ? SumLanes(table, bytes, count) : SumEach(table, bytes, count);
}
#else
void MapBytes(const LevelTable& table, unsigned char* bytes, int count) { MapEach(table, bytes, count); }
uint32_t SumMapped(const LevelTable& table, const unsigned char* bytes, int count) {
  return SumEach(table, bytes, count);
}
#endif
