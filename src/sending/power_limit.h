// A controller's power budget: the estimate of what the newest frames of its universes draw,
// and the scale of every level that keeps it within the budget.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "level_map.h"
#include "packet.h"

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

// When a controller's receivers take up what it sends.
enum class Showing {
  kEachDatagram,  // every datagram as it arrives
  kWholePass,     // a whole pass at once: at its synchronization packet, or a DDP frame at its PUSH
};

class PowerLimit {
 public:
  // One outlet per target of the controller, in their order (null for a target that could
  // not be made), and the map its hand-outs leave through, whose scale this sets. Of each
  // universe the first `slotsThatLeave` slots reach its receiver.
  PowerLimit(int maxMilliamps, int perChannelHundredths, int slotsThatLeave, Showing showing,
             const std::vector<Outlet*>& outlets, LevelMap* levels);

  // At the start of a pass: the newest frame of every target is looked at where it changed,
  // and the scale follows the estimate, up or down. Returns whether any level now leaves
  // otherwise: every target is then to be sent again, whole. Sending thread only.
  bool Refresh(int64_t nowMillis);
  // Before target `index` is handed out: its newest frame is looked at when it changed, and
  // the scale lowered when the estimate no longer fits. Where each datagram shows as it
  // arrives, it is lowered too when this frame, beside what the other receivers still show
  // at the scale they were sent with, would draw more than the budget. It is raised only by
  // the next pass's Refresh, which has seen every frame. Returns as Refresh does.
  bool Check(size_t index, int64_t nowMillis);
  // After target `index` was handed out at the scale Check left: its receiver now shows it.
  void Sent(size_t index);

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
  // What one target's receiver shows, and what its newest frame would change of that. A frame
  // of something other than levels (per-slot priorities, text) leaves the levels shown as
  // they were, and so does a shorter frame the slots past its end, at the scale they left
  // with: sending it again at another scale changes only the slots it carries.
  struct Entry {
    Outlet* outlet;
    uint64_t seen = 0;  // the number of the outlet's frame last looked at
    int count = 0;      // the slots of levels the newest frame carries: 0 when it carries none
    int held = 0;       // the slots of levels given to the receiver, and the newest frame's
    std::array<unsigned char, E131::kMaxSlots> shaped{};  // their newest levels, before the scale
    // What the receiver shows of them: while `shownAtOneScale`, `shown` holds the shaped
    // levels that the last frame to give them all left with, each shown at `shownScale`;
    // otherwise, once a shorter one left, each as it is shown.
    bool shownAtOneScale = true;
    uint32_t shownScale = LevelMap::kScaleOne;
    std::array<unsigned char, E131::kMaxSlots> shown{};
    int64_t levels = 0;                                   // the shaped ones added up: the estimate's share
    int64_t fresh = 0;                                    // of those, the newest frame's: what the next hand-out scales
    int64_t kept = 0;      // what the receiver keeps showing past the newest frame's slots
    int64_t shownSum = 0;  // what it shows, added up
  };
  // Takes `entry` out of the sums, or back in.
  void Count(const Entry& entry, int64_t sign);
  bool Look(Entry* entry);
  bool Follow(bool mayRaise, int64_t nowMillis);
  bool FitBesideTheOthers(const Entry& entry, int64_t nowMillis);
  bool Move(uint32_t next, int64_t nowMillis);

  int _maxMilliamps;
  int _perChannelHundredths;
  int _slotsThatLeave;
  Showing _showing;
  LevelMap* _levels;
  std::vector<Entry> _entries;
  // The entries' levels, fresh levels, kept levels and shown levels, added up.
  int64_t _levelsSum = 0;
  int64_t _freshSum = 0;
  int64_t _keptSum = 0;
  int64_t _shownSum = 0;
  std::atomic<int64_t> _estimate{0};
  std::atomic<uint32_t> _shownScale{LevelMap::kScaleOne};
  mutable std::mutex _limitedMutex;  // the two below are read together
  int64_t _limitedSince = -1;        // when the scale last began to dim; -1 while it dims nothing
  int64_t _limitedBefore = 0;        // the time it dimmed before that
};
