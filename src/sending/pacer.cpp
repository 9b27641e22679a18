// A controller's pacing loop.
#include "pacer.h"

#include <utility>

#include "universe_table.h"

Pacer::Pacer(UniverseTable* table, int gapMillis, const std::string& name, Sleep sleep)
    : _table(table),
      _gapMillis(gapMillis),
      _sleep(sleep ? std::move(sleep) : Sleep([](StopFlag& stop, int64_t millis) { return stop.SleepFor(millis); })),
      _beat(NewHeartbeat(name)) {}

void Pacer::Run(StopFlag& stop) {
  StoreSignal& stores = _table->Stores();
  unsigned long walkedAt = 0;  // nothing is stored before the first count
  while (!stop.Stopped()) {
    if (stores.Count() != walkedAt) walkedAt = _table->MoveNewFrames();
    int gap = _gapMillis.load(std::memory_order_relaxed);
    _beat->Beat(gap);
    if (!_sleep(stop, gap)) break;
    // With nothing stored since the pass, sleeping gap after gap would only find nothing
    // again: wait for the next store instead. A pass is then at least a gap after the last
    // one, as before, and the frame that ends the wait is moved at once.
    if (stores.Count() == walkedAt) {
      _beat->Beat(kWaitsForever);
      stores.WaitForStoreAfter(walkedAt, stop.Flag());
    }
  }
}
