// Reload requests: SIGHUP, as `systemctl reload` sends it, taken by a thread of its own so
// that no other thread is ever interrupted by it.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

class HangupListener {
 public:
  // Blocks SIGHUP in the calling thread and so in every thread started from it afterwards:
  // call it first thing, before any thread is started. A hangup that comes before the
  // listener starts then waits for it.
  static void BlockHangups();

  // Calls `reload` for each hangup, one after the other, on the listener's thread. Hangups
  // that come while a reload runs are taken together by the next one.
  explicit HangupListener(std::function<void()> reload);
  HangupListener(const HangupListener&) = delete;
  HangupListener& operator=(const HangupListener&) = delete;
  // Waits for a reload under way to end.
  ~HangupListener();

 private:
  void Run();

  std::function<void()> _reload;
  std::atomic<bool> _stop{false};
  std::thread _thread;  // last, so that it starts once the rest is there
};
