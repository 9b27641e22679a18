// Stop requests.
#include "stop_signals.h"

#include <pthread.h>

#include <csignal>
#include <utility>

namespace {
sigset_t StopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  return stops;
}

// The signal's own action, which ends the process.
void EndBy(int signal) {
  std::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
}
}  // namespace

void StopListener::BlockStops() {
  sigset_t stops = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

StopListener::StopListener(std::function<void(int signal)> stop)
    : _stop(std::move(stop)), _thread(&StopListener::Run, this) {
  pthread_setname_np(_thread.native_handle(), "stop");
}

// The thread is woken with a signal of its own to see the flag.
StopListener::~StopListener() {
  _ending.store(true, std::memory_order_relaxed);
  pthread_kill(_thread.native_handle(), SIGTERM);
  _thread.join();
}

void StopListener::Run() {
  sigset_t stops = StopSignals();
  bool stopping = false;
  for (;;) {
    int signal = 0;
    if (sigwait(&stops, &signal) != 0) continue;
    if (_ending.load(std::memory_order_relaxed)) return;
    if (stopping) EndBy(signal);
    stopping = true;
    _stop(signal);
  }
}
