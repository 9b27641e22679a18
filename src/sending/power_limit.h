// A controller's power budget: the estimate of what the newest frames of its universes draw,
// and the scale of every level that keeps it within the budget.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "level_map.h"

class Outlet;

// The largest scale, in parts of LevelMap::kScaleOne, at which frames whose levels add up to
// `levels` (as they leave before the scale) draw at most `maxMilliamps`, each channel drawing
// `perChannelHundredths` hundredths of a milliamp at full level; kScaleOne when they fit.
uint32_t ScaleFor(int64_t levels, int maxMilliamps, int perChannelHundredths);
// The scale to use next, from `current`, when `fits` (ScaleFor) is the largest that keeps the
// estimate within the budget: lowered at once when `current` is above it, raised only where
// `mayRaise`. Either way it lands a little below `fits`, and it is not raised for less than
// that: a show that flickers around the budget would otherwise send every universe anew at
// every change.
uint32_t NextScale(uint32_t current, uint32_t fits, bool mayRaise);

class PowerLimit {
 public:
  // One outlet per target of the controller, in their order (null for a target that could
  // not be made), and the map its hand-outs leave through, whose scale this sets.
  PowerLimit(int maxMilliamps, int perChannelHundredths, const std::vector<Outlet*>& outlets, LevelMap* levels);

  // At the start of a pass: the newest frame of every target is looked at where it changed,
  // and the scale follows the estimate, up or down. Returns whether any level now leaves
  // otherwise: every target is then to be sent again, whole. Sending thread only.
  bool Refresh(int64_t nowMillis);
  // Before target `index` is handed out: its newest frame is looked at when it changed, and
  // the scale lowered when the estimate no longer fits. It is raised only by the next pass's
  // Refresh, which has seen every frame. Returns as Refresh does.
  bool Check(size_t index, int64_t nowMillis);

  // Read from any thread.
  int BudgetMilliamps() const { return _maxMilliamps; }
  // What the newest frames draw before the scale.
  int64_t EstimateMilliamps() const { return _estimate.load(std::memory_order_relaxed); }
  // The scale, rounded down: 1000 only when it dims nothing.
  int64_t ScaleThousandths() const {
    return int64_t{_shownScale.load(std::memory_order_relaxed)} * 1000 / LevelMap::kScaleOne;
  }
  // How long the scale has dimmed the levels, all told, up to `nowMillis`.
  int64_t LimitedMillis(int64_t nowMillis) const;

 private:
  struct Entry {
    Outlet* outlet;
    uint64_t seen = 0;   // the number of the outlet's frame last looked at
    int64_t levels = 0;  // that frame's levels, added up
  };
  bool Look(Entry* entry);
  bool Follow(bool mayRaise, int64_t nowMillis);

  int _maxMilliamps;
  int _perChannelHundredths;
  LevelMap* _levels;
  std::vector<Entry> _entries;
  int64_t _total = 0;  // the entries' levels, added up
  std::atomic<int64_t> _estimate{0};
  std::atomic<uint32_t> _shownScale{LevelMap::kScaleOne};
  mutable std::mutex _limitedMutex;  // the two below are read together
  int64_t _limitedSince = -1;        // when the scale last began to dim; -1 while it dims nothing
  int64_t _limitedBefore = 0;        // the time it dimmed before that
};
