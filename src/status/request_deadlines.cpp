// The deadline of a request to the status page.
#include "request_deadlines.h"

#include <pthread.h>
#include <sys/socket.h>

#include "clock.h"

RequestDeadlines::~RequestDeadlines() {
  _stop.Stop();
  if (_thread.joinable()) _thread.join();
}

void RequestDeadlines::Start() {
  _thread = std::thread([this] {
    while (_stop.SleepFor(kSweepEveryMillis)) Sweep(MonotonicMillis());
  });
  pthread_setname_np(_thread.native_handle(), "page deadline");
}

void RequestDeadlines::Waiting(const void* key, int socket, int64_t nowMillis) {
  std::lock_guard<std::mutex> lock(_mutex);
  _waiting[key] = {socket, nowMillis};
}

void RequestDeadlines::Served(const void* key) {
  std::lock_guard<std::mutex> lock(_mutex);
  auto found = _waiting.find(key);
  if (found != _waiting.end()) found->second.sinceMillis = -1;
}

void RequestDeadlines::Closed(const void* key) {
  std::lock_guard<std::mutex> lock(_mutex);
  _waiting.erase(key);
}

// The server closes a socket only after it has said so, under the same lock: one found here
// is still the connection's.
int RequestDeadlines::Sweep(int64_t nowMillis) {
  std::lock_guard<std::mutex> lock(_mutex);
  int ended = 0;
  for (auto& [key, waiter] : _waiting) {
    if (waiter.sinceMillis < 0 || nowMillis - waiter.sinceMillis <= kDeadlineMillis) continue;
    shutdown(waiter.socket, SHUT_RDWR);
    waiter.sinceMillis = -1;
    ++ended;
  }
  return ended;
}
