// A controller's power budget.
#include "power_limit.h"

#include <algorithm>
#include <iterator>

#include "byte_table.h"
#include "outlet.h"

namespace {
// Hundredths of a milliamp per channel, over a full level: the unit draws are counted in.
constexpr int64_t kPerChannelDivisor = int64_t{100} * E131::kFullLevel;
// The margin below the largest scale that fits, and the least step up: 1/512 of it.
constexpr uint32_t kMarginShare = 512;

// The largest scale at which `draw` fits into `room`, both in that unit.
uint32_t ScaleWithin(int64_t draw, int64_t room) {
  // Nothing to scale fits whatever is left, even when what others show took it all.
  if (draw <= 0 || draw <= room) return LevelMap::kScaleOne;
  return static_cast<uint32_t>(std::max<int64_t>(room, 0) * LevelMap::kScaleOne / draw);
}
}  // namespace

uint32_t ScaleFor(int64_t levels, int maxMilliamps, int perChannelHundredths) {
  return ScaleWithin(levels * perChannelHundredths, maxMilliamps * kPerChannelDivisor);
}

uint32_t NextScale(uint32_t current, uint32_t fits, bool mayRaise) {
  if (fits >= LevelMap::kScaleOne) return mayRaise ? LevelMap::kScaleOne : current;
  uint32_t aim = fits - fits / kMarginShare;
  if (current > fits) return aim;
  if (mayRaise && aim > current + current / kMarginShare) return aim;
  return current;
}

PowerLimit::PowerLimit(int maxMilliamps, int perChannelHundredths, int slotsThatLeave, Showing showing,
                       const std::vector<Outlet*>& outlets, LevelMap* levels)
    : _maxMilliamps(maxMilliamps),
      _perChannelHundredths(perChannelHundredths),
      _slotsThatLeave(std::min(slotsThatLeave, E131::kMaxSlots)),
      _showing(showing),
      _levels(levels) {
  std::transform(outlets.begin(), outlets.end(), std::back_inserter(_entries),
                 [](Outlet* outlet) { return Entry{outlet}; });
}

void PowerLimit::Count(const Entry& entry, int64_t sign) {
  _levelsSum += sign * entry.levels;
  _freshSum += sign * entry.fresh;
  _keptSum += sign * entry.kept;
  _shownSum += sign * entry.shownSum;
}

bool PowerLimit::Look(Entry* entry) {
  if (entry->outlet == nullptr || entry->outlet->Moved() == entry->seen) return false;
  Count(*entry, -1);
  entry->count = 0;
  entry->seen = entry->outlet->ReadSlot([this, entry](const Packet& frame) {
    if (frame.StartCode() != 0) return;
    entry->count = std::min(frame.SlotCount(), _slotsThatLeave);
    _levels->Shape(frame.Slots(), entry->count, entry->shaped.data());
  });
  entry->held = std::max(entry->held, entry->count);
  entry->levels = SumBytes(entry->shaped.data(), entry->held);
  entry->fresh = entry->count == entry->held ? entry->levels : SumBytes(entry->shaped.data(), entry->count);
  int past = entry->held - entry->count;
  int64_t keptLevels = past == 0 ? 0 : SumBytes(entry->shown.data() + entry->count, past);
  entry->kept = entry->shownAtOneScale ? (keptLevels * entry->shownScale) >> 16 : keptLevels;
  Count(*entry, 1);
  return true;
}

bool PowerLimit::Refresh(int64_t nowMillis) {
  for (Entry& entry : _entries) Look(&entry);
  return Follow(true, nowMillis);
}

bool PowerLimit::Check(size_t index, int64_t nowMillis) {
  Entry& entry = _entries[index];
  bool changed = Look(&entry) && Follow(false, nowMillis);
  if (_showing == Showing::kEachDatagram) changed = FitBesideTheOthers(entry, nowMillis) || changed;
  return changed;
}

// A frame that gives every slot the receiver holds leaves them all at one scale, which is
// all there is to keep of them; only a shorter one leaves slots at the scales they had.
void PowerLimit::Sent(size_t index) {
  Entry& entry = _entries[index];
  if (entry.count == 0) return;
  Count(entry, -1);
  uint32_t scale = _levels->Scale();
  auto scaled = [](unsigned char level, uint32_t by) { return static_cast<unsigned char>((level * by) >> 16); };
  if (entry.count == entry.held) {
    std::copy_n(entry.shaped.begin(), entry.held, entry.shown.begin());
    entry.shownAtOneScale = true;
    entry.shownScale = scale;
    entry.shownSum = (entry.fresh * scale) >> 16;
  } else {
    if (entry.shownAtOneScale) {
      for (int slot = entry.count; slot < entry.held; ++slot) {
        entry.shown[slot] = scaled(entry.shown[slot], entry.shownScale);
      }
      entry.shownAtOneScale = false;
    }
    for (int slot = 0; slot < entry.count; ++slot) entry.shown[slot] = scaled(entry.shaped[slot], scale);
    entry.shownSum = entry.kept + SumBytes(entry.shown.data(), entry.count);
  }
  Count(entry, 1);
}

// Once every target has left at the scale, the receivers show the newest frames at it, and
// beside them what they keep at the scales it had.
bool PowerLimit::Follow(bool mayRaise, int64_t nowMillis) {
  _estimate.store(_levelsSum * _perChannelHundredths / kPerChannelDivisor, std::memory_order_relaxed);
  uint32_t fits = ScaleWithin(_freshSum * _perChannelHundredths,
                              _maxMilliamps * kPerChannelDivisor - _keptSum * _perChannelHundredths);
  return Move(NextScale(_levels->Scale(), fits, mayRaise), nowMillis);
}

// The other receivers show their frames at the scale those left with until they are sent
// again: a scale raised at a pass, or a frame darker than the one a receiver still shows,
// must not let this one leave brighter than what is left of the budget.
bool PowerLimit::FitBesideTheOthers(const Entry& entry, int64_t nowMillis) {
  if (entry.count == 0) return false;
  int64_t others = _shownSum - entry.shownSum + entry.kept;
  uint32_t fits = ScaleWithin(entry.fresh * _perChannelHundredths,
                              _maxMilliamps * kPerChannelDivisor - others * _perChannelHundredths);
  uint32_t current = _levels->Scale();
  return current > fits && Move(NextScale(current, fits, false), nowMillis);
}

bool PowerLimit::Move(uint32_t next, int64_t nowMillis) {
  uint32_t current = _levels->Scale();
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
