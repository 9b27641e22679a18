// Reload requests.
#include "hangup.h"

#include <pthread.h>

#include <csignal>

// SIGHUP stays blocked, so a hangup is held pending until the listener's thread takes it with
// sigwait and runs the reload as ordinary code, not in a signal handler.
void HangupListener::BlockHangups() {
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hangup, nullptr);
}

HangupListener::HangupListener(std::function<void()> reload)
    : _reload(std::move(reload)), _thread(&HangupListener::Run, this) {
  pthread_setname_np(_thread.native_handle(), "reload");
}

// The thread is woken with a hangup of its own to see the flag.
HangupListener::~HangupListener() {
  // Set before the signal goes out: woken first, the thread could reload, wait again and leave the
  // join hanging.
  _stop.store(true, std::memory_order_relaxed);
  pthread_kill(_thread.native_handle(), SIGHUP);
  _thread.join();
}

void HangupListener::Run() {
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  for (;;) {
    int signal = 0;
    if (sigwait(&hangup, &signal) != 0) continue;
    // Tested before reloading, so a hangup still pending at shutdown ends the thread without a
    // reload.
    if (_stop.load(std::memory_order_relaxed)) return;
    _reload();
  }
}
