// The signals between threads: the count of stores that pacing threads wait on, the
// doorbell of a sending thread, the flag that stops a controller's threads, and the gate
// at which threads wait for start-up to finish.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

// Counts the stores into a table's universes and wakes the pacing threads that wait for
// the next one. A store costs a counter step and, only while somebody waits, a wake-up.
class StoreSignal {
 public:
  // How many packets have been stored so far. A pacing thread that sees the same count as
  // at the start of its previous pass knows there is nothing to move.
  unsigned long Count() const { return _count.load(std::memory_order_seq_cst); }
  void NoteStore();
  // Blocks until Count() differs from `count`, or `stop` is set and WakeAll called.
  void WaitForStoreAfter(unsigned long count, const std::atomic<bool>& stop);
  // Wakes every waiter, so that one whose stop flag is set returns.
  void WakeAll();

 private:
  std::atomic<unsigned long> _count{0};
  // Waiters blocked in WaitForStoreAfter, so that a store wakes them only then.
  std::atomic<int> _waiters{0};
  std::mutex _mutex;
  std::condition_variable _condition;
};

// A sending thread's doorbell: a universe rings it once its send slot has been filled, so
// that the thread runs a burst instead of waiting.
class Wakeup {
 public:
  void Ring();
  // Waits until the bell has rung since the last wait, for at most `timeoutMillis` (-1: no
  // limit; longer waits are cut to kLongestWaitMillis), or until Stop; returns whether it
  // had rung.
  bool Wait(int64_t timeoutMillis);
  void Stop();
  // What the debug lines name the wait by.
  uintptr_t Handle() { return reinterpret_cast<uintptr_t>(_condition.native_handle()); }

 private:
  std::mutex _mutex;
  std::condition_variable _condition;
  bool _rung = false;     // guarded by _mutex
  bool _stopped = false;  // likewise
};

// The doorbells whose send slots one pacing pass filled. Each is rung once, when the pass
// is over, so that a sending thread wakes to every frame the pass moved for it rather than
// to the first of them, and finds them all in one burst.
class RingList {
 public:
  // Null is passed over; a doorbell already listed is listed once.
  void Add(Wakeup* wakeup) {
    if (wakeup != nullptr && (_wakeups.empty() || _wakeups.back() != wakeup)) _wakeups.push_back(wakeup);
  }
  void RingAll();

 private:
  std::vector<Wakeup*> _wakeups;  // consecutive repeats left out; the rest on RingAll
};

// Tells a controller's threads to end. Their pauses sleep on it, so that a stop does not
// wait for a pause to run out.
class StopFlag {
 public:
  bool Stopped() const { return _stopped.load(std::memory_order_relaxed); }
  const std::atomic<bool>& Flag() const { return _stopped; }
  // Sleeps for `millis` (cut to kLongestWaitMillis); false when stopped meanwhile.
  bool SleepFor(int64_t millis);
  void Stop();

 private:
  std::atomic<bool> _stopped{false};
  std::mutex _mutex;
  std::condition_variable _condition;
};

// Threads print their start lines and then wait here, so that none runs its loop while
// start-up is still building and printing. Start-up opens it once, when the intake begins.
class StartGate {
 public:
  void Open();
  // Waits until the gate is open or `stop` is set; true when it is open.
  bool Wait(const StopFlag& stop);
  // Wakes the waiters, so that one whose flag is set returns.
  void WakeAll();

 private:
  std::mutex _mutex;
  std::condition_variable _condition;
  bool _open = false;  // guarded by _mutex
};
