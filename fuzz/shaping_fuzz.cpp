// Arbitrary levels and settings through a controller's shaping: whatever the curve, dimming,
// white adjustment, budget, current per channel and the scale it starts from, what leaves
// never draws more than the budget once the scale has followed the estimate, and the
// estimate is of exactly the levels that leave before the scale.
// The first ten bytes choose the settings; the rest are the slots of up to four universes.
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "level_map.h"
#include "packet.h"
#include "packets.h"
#include "power_limit.h"

namespace {
constexpr size_t kControlBytes = 10;

int Between(int lowest, int highest, unsigned value) {
  return lowest + static_cast<int>(value % (highest - lowest + 1));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kControlBytes) return 0;
  int gamma = data[0] == 0 ? 0 : Between(100, 300, data[0]);
  int brightness = data[1];
  int white = data[2];
  int budget = Between(1, 1000000, data[3] | data[4] << 8 | data[5] << 16);
  int perChannel = Between(10, 10000, data[6] | data[7] << 8);
  uint32_t current = (data[8] | data[9] << 8) * 2u;  // from dark to just past full
  bool mayRaise = (data[9] & 0x80) != 0;

  std::vector<Packet*> frames;
  for (size_t at = kControlBytes; at < size && frames.size() < 4; at += E131::kMaxSlots) {
    size_t slots = std::min<size_t>(E131::kMaxSlots, size - at);
    Bytes bytes = E131Packet(1, static_cast<int>(slots), 0);
    memcpy(bytes.data() + E131::kFirstSlotOffset, data + at, slots);
    frames.push_back(new Packet(bytes.data(), static_cast<int>(bytes.size())));
  }
  LevelMap levels(gamma, brightness, white);
  int64_t total = 0;
  for (const Packet* frame : frames) total += levels.Sum(*frame);
  uint32_t fits = ScaleFor(total, budget, perChannel);
  uint32_t next = NextScale(current > LevelMap::kScaleOne ? LevelMap::kScaleOne : current, fits, mayRaise);
  if (next > fits) __builtin_trap();
  levels.SetScale(next);
  int64_t out = 0;
  for (Packet* frame : frames) {
    levels.Apply(frame);
    out += std::accumulate(frame->Slots(), frame->Slots() + frame->SlotCount(), int64_t{0});
    delete frame;
  }
  // In hundredths of a milliamp over a full level, as the budget is counted.
  if (out * perChannel > int64_t{budget} * 100 * E131::kFullLevel) __builtin_trap();
  return 0;
}
