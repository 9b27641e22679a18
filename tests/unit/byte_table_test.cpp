// A table laid over runs of bytes, and their sums: every length, many starts within a line.
#include "byte_table.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <vector>

namespace {
// Every entry differs from its neighbours' and from its own index, so that a lane that read
// the wrong quarter, half or byte gives itself away.
LevelTable Shuffled() {
  LevelTable table{};
  std::iota(table.begin(), table.end(), 0);
  std::shuffle(table.begin(), table.end(), std::mt19937(3));
  return table;
}

// Runs of every length up to past two vector widths and the longest frame, at every offset
// up to a line, between guard bytes that must stay as they were.
TEST(ByteTable, MapsAndSumsEveryByteOfARunAndNothingBeyondIt) {
  constexpr int kGuard = 64;
  const LevelTable table = Shuffled();
  std::mt19937 random(9);
  std::vector<int> lengths(140);
  std::iota(lengths.begin(), lengths.end(), 0);
  lengths.insert(lengths.end(), {255, 256, 511, 512});
  for (int length : lengths) {
    for (int offset = 0; offset < 64; offset += length % 7 + 1) {
      std::vector<unsigned char> buffer(kGuard + offset + length + kGuard);
      for (unsigned char& byte : buffer) byte = static_cast<unsigned char>(random());
      unsigned char* run = buffer.data() + kGuard + offset;
      std::vector<unsigned char> expected = buffer;
      uint32_t sum = 0;
      uint32_t mappedSum = 0;
      for (int i = 0; i < length; ++i) {
        expected[kGuard + offset + i] = table[run[i]];
        sum += run[i];
        mappedSum += table[run[i]];
      }
      EXPECT_EQ(SumBytes(run, length), sum) << length << " at " << offset;
      EXPECT_EQ(SumMapped(table, run, length), mappedSum) << length << " at " << offset;
      MapBytes(table, run, length);
      EXPECT_EQ(buffer, expected) << length << " at " << offset;
    }
  }
}
}  // namespace
