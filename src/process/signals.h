// The signals Veltrane answers, each set taken by a thread of its own so that no other
// thread is ever interrupted by one: SIGHUP, as `systemctl reload` sends it, reloads;
// SIGTERM, as `systemctl stop` sends it, and SIGINT, as CTRL-C does, stop the show in order,
// and a second while that runs ends the process at once, as the signal would.
#pragma once

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

// Blocks the answered signals in the calling thread and so in every thread started from it
// afterwards: call it first thing, before any thread is started. A signal that comes before
// its listener starts then waits for it.
void BlockAnsweredSignals();

// A thread that takes the signals of one set, one after the other, and hands each to a
// callback of its own.
class SignalListener {
 public:
  SignalListener(sigset_t signals, std::function<void(int signal)> take, const char* name);
  SignalListener(const SignalListener&) = delete;
  SignalListener& operator=(const SignalListener&) = delete;
  // Waits for a callback under way to end.
  ~SignalListener();

 private:
  void Run();

  sigset_t _signals;
  std::function<void(int signal)> _take;
  std::atomic<bool> _ending{false};
  std::thread _thread;  // last, so that it starts once the rest is there
};

// Calls `reload` for each hangup; hangups that come while a reload runs are taken together
// by the next one.
class HangupListener {
 public:
  explicit HangupListener(std::function<void()> reload);

 private:
  SignalListener _listener;
};

// Calls `stop` with the first SIGTERM or SIGINT; a second ends the process.
class StopListener {
 public:
  explicit StopListener(std::function<void(int signal)> stop);

 private:
  bool _stopping = false;  // the listener's thread alone
  SignalListener _listener;
};
