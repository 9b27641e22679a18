// The signals between threads.
#include "signals.h"

#include <chrono>

#include "clock.h"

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
  { std::lock_guard<std::mutex> lock(_mutex); }
  _condition.notify_all();
}

void Wakeup::Ring() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _rung = true;
  }
  _condition.notify_one();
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
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _stopped = true;
  }
  _condition.notify_all();
}

bool StopFlag::SleepFor(int64_t millis) {
  std::unique_lock<std::mutex> lock(_mutex);
  return !_condition.wait_for(lock, std::chrono::milliseconds(ClampWaitMillis(millis)), [this] { return Stopped(); });
}

void StopFlag::Stop() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _stopped.store(true, std::memory_order_relaxed);
  }
  _condition.notify_all();
}

void StartGate::Open() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _open = true;
  }
  _condition.notify_all();
}

bool StartGate::Wait(const StopFlag& stop) {
  std::unique_lock<std::mutex> lock(_mutex);
  _condition.wait(lock, [&] { return _open || stop.Stopped(); });
  return _open;
}

void StartGate::WakeAll() {
  { std::lock_guard<std::mutex> lock(_mutex); }
  _condition.notify_all();
}
