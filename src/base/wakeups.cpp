// The signals between threads.
#include "wakeups.h"

#include <algorithm>
#include <chrono>

#include "clock.h"

namespace {
// Changes what the waiters of `condition` look at (`change` runs under `mutex`), then wakes
// them: a waiter that has just looked is either asleep already or sees the change.
template <typename Change>
void ChangeAndWake(std::mutex& mutex, std::condition_variable& condition, Change change, bool all = true) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    change();
  }
  if (all) {
    condition.notify_all();
  } else {
    condition.notify_one();
  }
}
}  // namespace

// The waiter counts itself in before it looks at the count, and a store counts itself
// before it looks at the waiters, both in one total order: either the waiter sees the new
// count, or the store sees the waiter and wakes it under the mutex, which the waiter holds
// from its last look until it sleeps.
void StoreSignal::NoteStore() {
  _count.fetch_add(1, std::memory_order_seq_cst);
  if (_waiters.load(std::memory_order_seq_cst) > 0) WakeAll();
}

void StoreSignal::WaitForStoreAfter(unsigned long count, const std::atomic<bool>& stop) {
  std::unique_lock<std::mutex> lock(_mutex);
  _waiters.fetch_add(1, std::memory_order_seq_cst);
  _condition.wait(lock, [&] { return Count() != count || stop.load(std::memory_order_relaxed); });
  _waiters.fetch_sub(1, std::memory_order_relaxed);
}

void StoreSignal::WakeAll() {
  ChangeAndWake(_mutex, _condition, [] {});
}

// Only the sending thread waits here.
void Wakeup::Ring() {
  ChangeAndWake(
      _mutex, _condition, [this] { _rung = true; }, false);
}

void RingList::RingAll() {
  std::sort(_wakeups.begin(), _wakeups.end());
  _wakeups.erase(std::unique(_wakeups.begin(), _wakeups.end()), _wakeups.end());
  for (Wakeup* wakeup : _wakeups) wakeup->Ring();
  _wakeups.clear();
}

// A universe that got new data while the burst was running has rung under _mutex, so a
// frame that arrived after its universe was visited is not left waiting here.
bool Wakeup::Wait(int64_t timeoutMillis) {
  std::unique_lock<std::mutex> lock(_mutex);
  auto done = [this] { return _rung || _stopped; };
  if (timeoutMillis >= 0) {
    _condition.wait_for(lock, std::chrono::milliseconds(ClampWaitMillis(timeoutMillis)), done);
  } else {
    _condition.wait(lock, done);
  }
  bool rung = _rung;
  _rung = false;
  return rung;
}

void Wakeup::Stop() {
  ChangeAndWake(_mutex, _condition, [this] { _stopped = true; });
}

bool StopFlag::SleepFor(int64_t millis) {
  std::unique_lock<std::mutex> lock(_mutex);
  return !_condition.wait_for(lock, std::chrono::milliseconds(ClampWaitMillis(millis)), [this] { return Stopped(); });
}

void StopFlag::Stop() {
  ChangeAndWake(_mutex, _condition, [this] { _stopped.store(true, std::memory_order_relaxed); });
}

void StartGate::Open() {
  ChangeAndWake(_mutex, _condition, [this] { _open = true; });
}

bool StartGate::Wait(const StopFlag& stop) {
  std::unique_lock<std::mutex> lock(_mutex);
  _condition.wait(lock, [&] { return _open || stop.Stopped(); });
  return _open;
}

void StartGate::WakeAll() {
  ChangeAndWake(_mutex, _condition, [] {});
}
