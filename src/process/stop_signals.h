// Stop requests: SIGTERM, as `systemctl stop` sends it, and SIGINT, as CTRL-C does, taken by
// a thread of its own. The first stops the show in order; a second, while that runs, ends
// the process at once, as the signal would without a listener.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

class StopListener {
 public:
  // Blocks SIGTERM and SIGINT in the calling thread and so in every thread started from it
  // afterwards: call it first thing, before any thread is started. A stop that comes before
  // the listener starts then waits for it.
  static void BlockStops();

  // Calls `stop` with the first signal, on the listener's thread.
  explicit StopListener(std::function<void(int signal)> stop);
  StopListener(const StopListener&) = delete;
  StopListener& operator=(const StopListener&) = delete;
  ~StopListener();

 private:
  void Run();

  std::function<void(int signal)> _stop;
  std::atomic<bool> _ending{false};
  std::thread _thread;  // last, so that it starts once the rest is there
};
