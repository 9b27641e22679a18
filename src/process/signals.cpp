// The signals Veltrane answers.
#include "signals.h"

#include <pthread.h>

#include <utility>

namespace {
sigset_t SetOf(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : signals) sigaddset(&set, signal);
  return set;
}

const sigset_t kHangups = SetOf({SIGHUP});
const sigset_t kStops = SetOf({SIGTERM, SIGINT});

// The signal's own action, which ends the process.
void EndBy(int signal) {
  std::signal(signal, SIG_DFL);
  sigset_t only = SetOf({signal});
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
}
}  // namespace

void BlockAnsweredSignals() {
  sigset_t answered = SetOf({SIGHUP, SIGTERM, SIGINT});
  pthread_sigmask(SIG_BLOCK, &answered, nullptr);
}

SignalListener::SignalListener(sigset_t signals, std::function<void(int signal)> take, const char* name)
    : _signals(signals), _take(std::move(take)), _thread(&SignalListener::Run, this) {
  pthread_setname_np(_thread.native_handle(), name);
}

// The thread is woken with a signal of its own set to see the flag (not SIGTERM, which is
// for ending a process).
SignalListener::~SignalListener() {
  _ending.store(true, std::memory_order_relaxed);
  for (int signal : {SIGHUP, SIGINT}) {
    if (sigismember(&_signals, signal) == 1) {
      pthread_kill(_thread.native_handle(), signal);
      break;
    }
  }
  _thread.join();
}

void SignalListener::Run() {
  for (;;) {
    int signal = 0;
    if (sigwait(&_signals, &signal) != 0) continue;
    if (_ending.load(std::memory_order_relaxed)) return;
    _take(signal);
  }
}

HangupListener::HangupListener(std::function<void()> reload)
    : _listener(
          kHangups, [reload = std::move(reload)](int) { reload(); }, "reload") {}

StopListener::StopListener(std::function<void(int signal)> stop)
    : _listener(
          kStops,
          [this, stop = std::move(stop)](int signal) {
            if (_stopping) EndBy(signal);
            _stopping = true;
            stop(signal);
          },
          "stop") {}
