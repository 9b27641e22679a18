// The deadline of a request to the status page: a client that has not sent its request's
// headers whole within it loses its connection. A server's own time-out counts silence, so
// a client that trickles a byte now and then would hold its connection, and with a few
// more of them every connection the page has, for as long as it liked.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "wakeups.h"

class RequestDeadlines {
 public:
  static constexpr int64_t kDeadlineMillis = 5000;
  static constexpr int64_t kSweepEveryMillis = 500;

  RequestDeadlines() = default;
  // Ends its thread.
  ~RequestDeadlines();
  RequestDeadlines(const RequestDeadlines&) = delete;
  RequestDeadlines& operator=(const RequestDeadlines&) = delete;

  // Sweeps every kSweepEveryMillis, in a thread of its own, until it goes.
  void Start();

  // Connection `key`, on socket `socket`, began to wait for a request at `nowMillis`: when it
  // opened, or when its last request was answered.
  void Waiting(const void* key, int socket, int64_t nowMillis);
  // Its request's headers came whole: it is served.
  void Served(const void* key);
  // It closed; its socket may be another's from now on.
  void Closed(const void* key);
  // Shuts down the socket of each connection waiting for longer than the deadline at
  // `nowMillis`, which its server then closes; returns how many.
  int Sweep(int64_t nowMillis);

 private:
  struct Waiter {
    int socket;
    int64_t sinceMillis;  // -1 while its request is served
  };
  std::mutex _mutex;  // taken alone, by the server's thread and the sweeping one
  std::map<const void*, Waiter> _waiting;
  StopFlag _stop;
  std::thread _thread;
};
