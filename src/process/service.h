// Running under a service manager: readiness, a status line and the watchdog, told through
// sd_notify, and the heartbeats by which every loop shows that it still comes round.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "wakeups.h"

// How long a loop may be busy between two heartbeats before it counts as stuck, on top of
// the wait it announced.
constexpr int64_t kHeartbeatMarginMillis = 2000;
// A wait with no end: blocked in a receive, or on a condition without a time-out.
constexpr int64_t kWaitsForever = -1;

// What the watchdog reads of one loop.
struct HeartbeatReading {
  int64_t stampMillis;  // when the loop last came round
  int64_t waitMillis;   // how long it said it might be away then, or kWaitsForever
};

// The indices of the loops that have been away for longer than they said they might be,
// plus `marginMillis`. A loop that waits forever is never stuck while it waits.
std::vector<size_t> StuckLoops(const std::vector<HeartbeatReading>& readings, int64_t nowMillis, int64_t marginMillis);

// One loop's heartbeat. Beat costs a flag test unless a watchdog is running.
class Heartbeat {
 public:
  explicit Heartbeat(std::string name) : _name(std::move(name)) {}
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // The loop comes round now and may be away for up to `waitMillis` (or kWaitsForever)
  // before it comes round again.
  void Beat(int64_t waitMillis = 0) {
    if (!_watched.load(std::memory_order_relaxed)) return;
    Stamp(waitMillis);
  }
  void Stamp(int64_t waitMillis);
  HeartbeatReading Read() const;
  const std::string& Name() const { return _name; }
  // Whether a loop has it: released ones are handed out again rather than made anew.
  bool InUse() const { return _inUse; }
  void SetInUse(bool inUse) { _inUse = inUse; }

  // Turns the heartbeats on, once, before the watchdog first reads them.
  static void Watch() { _watched.store(true, std::memory_order_relaxed); }

 private:
  static std::atomic<bool> _watched;

  std::string _name;
  bool _inUse = true;  // under the registry's lock
  std::atomic<int64_t> _stampMillis{0};
  std::atomic<int64_t> _waitMillis{kWaitsForever};
};

// A heartbeat for the loop `name`, kept for the life of the process: one released under
// that name before is handed out again, so that controllers replaced reload after reload
// take no more of them. Starts out as if its loop waited for ever.
Heartbeat* NewHeartbeat(const std::string& name);
// Gives a heartbeat back once its loop has ended; the watchdog no longer looks at it.
void ReleaseHeartbeat(Heartbeat* heartbeat);

// Pings the service manager's watchdog from a thread of its own at half the interval it
// gave, while every heartbeat shows its loop coming round. Destroying it stops and joins
// the thread.
class Watchdog {
 public:
  explicit Watchdog(uint64_t intervalMicros);
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog();

 private:
  void Run(uint64_t intervalMicros);

  StopFlag _stop;
  std::thread _thread;  // last, so that it starts once the flag is there
};

// Tells the service manager, when there is one (NOTIFY_SOCKET is set), that the intake
// loop begins, with a status line; and when it asks for a watchdog (WATCHDOG_USEC),
// returns one. Call it before the loops start. Without NOTIFY_SOCKET it does nothing and
// returns null.
std::unique_ptr<Watchdog> NotifyServiceManager(int universes, int controllers);

// Tells the service manager, when there is one, that a reload begins, and then that it is
// over, with the status line of the show it left.
void NotifyReloading();
void NotifyReloaded(int universes, int controllers);
// The show is being taken down.
void NotifyStopping();
