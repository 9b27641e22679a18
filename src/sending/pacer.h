// A controller's pacing loop: a pass over the table every gap, moving new frames into their
// outlets, and a wait for the next store while nothing was stored since the last pass.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "service.h"
#include "wakeups.h"

class UniverseTable;

class Pacer {
 public:
  // How the loop sleeps `millis` between passes: false once `stop` stopped meanwhile. The
  // one it has unless given another sleeps on the stop flag; a test's keeps its own time.
  using Sleep = std::function<bool(StopFlag& stop, int64_t millis)>;

  // `name` is what the watchdog calls its loop.
  Pacer(UniverseTable* table, int gapMillis, const std::string& name, Sleep sleep = {});
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;
  ~Pacer() { ReleaseHeartbeat(_beat); }

  // The sleep between passes, changed while it runs.
  void SetGap(int millis) { _gapMillis.store(millis, std::memory_order_relaxed); }
  // Passes until `stop` is stopped.
  void Run(StopFlag& stop);
  // Once the loop has ended: it is never stuck.
  void Ended() { _beat->Stamp(kWaitsForever); }

 private:
  UniverseTable* _table;
  std::atomic<int> _gapMillis;
  Sleep _sleep;
  Heartbeat* _beat;
};
