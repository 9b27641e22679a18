// Running under a service manager: readiness, a status line and the watchdog.
#include "service.h"

#include <pthread.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "clock.h"

std::atomic<bool> Heartbeat::_watched{false};

namespace {
// Every heartbeat handed out: a deque, so that they stay where they are as it grows. Its
// lock is held while one is handed out or given back, and while the watchdog reads them.
std::deque<Heartbeat>& Heartbeats() {
  static auto* heartbeats = new std::deque<Heartbeat>;
  return *heartbeats;
}

std::mutex& HeartbeatsMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
}  // namespace

Watchdog::Watchdog(uint64_t intervalMicros) : _thread(&Watchdog::Run, this, intervalMicros) {
  pthread_setname_np(_thread.native_handle(), "watchdog");
}

Watchdog::~Watchdog() {
  _stop.Stop();
  _thread.join();
}

// Pings at half the interval the manager gave, while every loop comes round; a stuck loop
// is named once, and the pings stay off until it comes round again.
void Watchdog::Run(uint64_t intervalMicros) {
  int64_t periodMillis = std::max<int64_t>(1, static_cast<int64_t>(intervalMicros / 2000));
  std::vector<bool> reported;
  while (!_stop.Stopped()) {
    std::vector<size_t> stuck;
    {
      std::lock_guard<std::mutex> lock(HeartbeatsMutex());
      std::vector<HeartbeatReading> readings(Heartbeats().size());
      std::transform(Heartbeats().begin(), Heartbeats().end(), readings.begin(),
                     [](const Heartbeat& heartbeat) { return heartbeat.Read(); });
      int64_t now = MonotonicMillis();
      stuck = StuckLoops(readings, now, kHeartbeatMarginMillis);
      reported.resize(readings.size(), false);
      std::vector<bool> stuckNow(readings.size(), false);
      for (size_t index : stuck) {
        stuckNow[index] = true;
        if (!reported[index]) {
          printf("**** %s has not come round for %" PRId64 " ms: watchdog pings stopped.\n",
                 Heartbeats()[index].Name().c_str(), now - readings[index].stampMillis);
        }
      }
      reported = stuckNow;
    }
    if (stuck.empty()) sd_notify(0, "WATCHDOG=1");
    _stop.SleepFor(periodMillis);
  }
}

std::vector<size_t> StuckLoops(const std::vector<HeartbeatReading>& readings, int64_t nowMillis, int64_t marginMillis) {
  std::vector<size_t> stuck;
  for (size_t index = 0; index < readings.size(); ++index) {
    const HeartbeatReading& reading = readings[index];
    if (reading.waitMillis == kWaitsForever) continue;
    // Compared as how far past its wait the loop is, so that no sum of a wait and the
    // margin can overflow however long the announced wait.
    int64_t away = nowMillis - reading.stampMillis;
    if (away > reading.waitMillis && away - reading.waitMillis > marginMillis) stuck.push_back(index);
  }
  return stuck;
}

// The stamp is stored before the wait, and read after it: a reader that sees the new wait
// also sees the new stamp, so a loop that stops waiting forever is never judged by the
// stamp it left when it began to wait.
void Heartbeat::Stamp(int64_t waitMillis) {
  _stampMillis.store(MonotonicMillis(), std::memory_order_relaxed);
  _waitMillis.store(waitMillis, std::memory_order_release);
}

HeartbeatReading Heartbeat::Read() const {
  int64_t wait = _waitMillis.load(std::memory_order_acquire);
  return {_stampMillis.load(std::memory_order_relaxed), wait};
}

Heartbeat* NewHeartbeat(const std::string& name) {
  std::lock_guard<std::mutex> lock(HeartbeatsMutex());
  auto released = std::find_if(Heartbeats().begin(), Heartbeats().end(), [&name](const Heartbeat& heartbeat) {
    return !heartbeat.InUse() && heartbeat.Name() == name;
  });
  if (released == Heartbeats().end()) return &Heartbeats().emplace_back(name);
  released->SetInUse(true);
  return &*released;
}

void ReleaseHeartbeat(Heartbeat* heartbeat) {
  std::lock_guard<std::mutex> lock(HeartbeatsMutex());
  heartbeat->Stamp(kWaitsForever);
  heartbeat->SetInUse(false);
}

namespace {
void NotifyReady(int universes, int controllers) {
  sd_notifyf(0, "READY=1\nSTATUS=Forwarding %d universes to %d controllers", universes, controllers);
}
}  // namespace

// The manager matches the reload to the signal that asked for it by the time it was sent.
void NotifyReloading() {
  if (getenv("NOTIFY_SOCKET") == nullptr) return;
  sd_notifyf(0, "RELOADING=1\nMONOTONIC_USEC=%" PRId64 "\nSTATUS=Reloading the configuration", MonotonicMicros());
}

void NotifyReloaded(int universes, int controllers) {
  if (getenv("NOTIFY_SOCKET") != nullptr) NotifyReady(universes, controllers);
}

void NotifyStopping() {
  if (getenv("NOTIFY_SOCKET") != nullptr) sd_notify(0, "STOPPING=1\nSTATUS=Stopping");
}

std::unique_ptr<Watchdog> NotifyServiceManager(int universes, int controllers) {
  if (getenv("NOTIFY_SOCKET") == nullptr) return nullptr;
  NotifyReady(universes, controllers);
  uint64_t intervalMicros = 0;
  if (sd_watchdog_enabled(0, &intervalMicros) <= 0 || intervalMicros == 0) return nullptr;
  // Called before the start gate opens, which makes the flag visible to every loop before
  // its first beat; each starts out due within the margin, as the gate is about to open.
  std::lock_guard<std::mutex> lock(HeartbeatsMutex());
  for (Heartbeat& heartbeat : Heartbeats()) {
    if (heartbeat.InUse()) heartbeat.Stamp(0);
  }
  Heartbeat::Watch();
  return std::make_unique<Watchdog>(intervalMicros);
}
