// Arbitrary settings and frames through a controller's shaping and power budget, beside a
// model of each receiver as its protocol shows what it is sent: whatever the curve, dimming,
// white adjustment, budget and current per channel, whatever the frames (start codes,
// lengths, universes), the share of a DDP universe and when the sender steps, what the
// receivers show never draws more than the budget.
// The first ten bytes choose the settings; the rest are steps: a byte whose lowest bit is
// set stores a frame whose target, start code, length and a pattern of levels the bytes
// after it give, any other byte lets the sender step (one target of a round, or a whole
// pass).
#include <algorithm>
#include <cstdint>
#include <vector>

#include "budget_model.h"

namespace {
constexpr size_t kControlBytes = 10;
constexpr size_t kTargets = 4;

int Between(int lowest, int highest, unsigned value) {
  return lowest + static_cast<int>(value % (highest - lowest + 1));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kControlBytes) return 0;
  ModelShaping shaping{data[0] == 0 ? 0 : Between(100, 300, data[0]), data[1], data[2]};
  int budget = Between(1, 1000000, data[3] | data[4] << 8 | data[5] << 16);
  int perChannel = Between(10, 10000, data[6] | data[7] << 8);
  // E1.31 or Art-Net as each datagram comes, synchronized, or DDP with a share of its own.
  int protocol = data[8] % 3;
  Showing showing = protocol == 0 ? Showing::kEachDatagram : Showing::kWholePass;
  int slots = protocol == 2 ? Between(1, 512, data[9] | (data[8] & 0x80) << 1) : 512;
  BudgetModel model(kTargets, budget, perChannel, slots, showing, shaping);

  for (size_t at = kControlBytes; at < size;) {
    uint8_t step = data[at++];
    if ((step & 1) == 0) {
      model.Step();
      if (!model.WithinBudget()) __builtin_trap();
      continue;
    }
    if (size - at < 3) break;
    size_t target = (step >> 1) % kTargets;
    uint8_t startCode = (step & 0x80) != 0 ? data[at] : 0;
    int count = (data[at + 1] | (data[at + 2] & 1) << 8) % 513;
    size_t pattern = std::min<size_t>(1 + (data[at + 2] >> 1) % 8, size - at - 2);
    at += 2;  // the pattern begins with the byte that gave its length
    Bytes levels(static_cast<size_t>(count));
    for (size_t slot = 0; slot < levels.size(); ++slot) levels[slot] = data[at + slot % pattern];
    at += pattern;
    model.Store(target, startCode, levels);
  }
  model.Pass();
  if (!model.WithinBudget()) __builtin_trap();
  return 0;
}
