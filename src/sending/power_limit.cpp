// A controller's power budget.
#include "power_limit.h"

#include <algorithm>
#include <iterator>

#include "outlet.h"
#include "packet.h"

namespace {
// Hundredths of a milliamp per channel, over a full level.
constexpr int64_t kPerChannelDivisor = int64_t{100} * E131::kFullLevel;
// The margin below the largest scale that fits, and the least step up: 1/512 of it.
constexpr uint32_t kMarginShare = 512;
}  // namespace

uint32_t ScaleFor(int64_t levels, int maxMilliamps, int perChannelHundredths) {
  int64_t draw = levels * perChannelHundredths;  // in parts of kPerChannelDivisor milliamps
  int64_t budget = maxMilliamps * kPerChannelDivisor;
  if (draw <= budget) return LevelMap::kScaleOne;
  return static_cast<uint32_t>(budget * LevelMap::kScaleOne / draw);
}

uint32_t NextScale(uint32_t current, uint32_t fits, bool mayRaise) {
  if (fits >= LevelMap::kScaleOne) return mayRaise ? LevelMap::kScaleOne : current;
  uint32_t aim = fits - fits / kMarginShare;
  if (current > fits) return aim;
  if (mayRaise && aim > current + current / kMarginShare) return aim;
  return current;
}

PowerLimit::PowerLimit(int maxMilliamps, int perChannelHundredths, const std::vector<Outlet*>& outlets,
                       LevelMap* levels)
    : _maxMilliamps(maxMilliamps), _perChannelHundredths(perChannelHundredths), _levels(levels) {
  std::transform(outlets.begin(), outlets.end(), std::back_inserter(_entries),
                 [](Outlet* outlet) { return Entry{outlet}; });
}

bool PowerLimit::Look(Entry* entry) {
  if (entry->outlet == nullptr || entry->outlet->Moved() == entry->seen) return false;
  int64_t levels = 0;
  entry->seen = entry->outlet->ReadSlot([this, &levels](const Packet& frame) { levels = _levels->Sum(frame); });
  _total += levels - entry->levels;
  entry->levels = levels;
  return true;
}

bool PowerLimit::Refresh(int64_t nowMillis) {
  for (Entry& entry : _entries) Look(&entry);
  return Follow(true, nowMillis);
}

bool PowerLimit::Check(size_t index, int64_t nowMillis) { return Look(&_entries[index]) && Follow(false, nowMillis); }

bool PowerLimit::Follow(bool mayRaise, int64_t nowMillis) {
  _estimate.store(_total * _perChannelHundredths / kPerChannelDivisor, std::memory_order_relaxed);
  uint32_t current = _levels->Scale();
  uint32_t next = NextScale(current, ScaleFor(_total, _maxMilliamps, _perChannelHundredths), mayRaise);
  if (next == current) return false;
  bool changed = _levels->SetScale(next);
  _shownScale.store(next, std::memory_order_relaxed);
  bool dims = next < LevelMap::kScaleOne;
  if (dims != (current < LevelMap::kScaleOne)) {
    std::lock_guard<std::mutex> lock(_limitedMutex);
    if (dims) {
      _limitedSince = nowMillis;
    } else {
      _limitedBefore += nowMillis - _limitedSince;
      _limitedSince = -1;
    }
  }
  return changed;
}

int64_t PowerLimit::LimitedMillis(int64_t nowMillis) const {
  std::lock_guard<std::mutex> lock(_limitedMutex);
  return _limitedBefore + (_limitedSince < 0 ? 0 : nowMillis - _limitedSince);
}
