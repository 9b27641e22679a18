// Taking the show down, in the reverse of its start.
#include "take_down.h"

#include <cstdio>

#include "service.h"

// A stream that Veltrane only forwards is its sender's: only the sender may say that it
// ends, and a controller that also hears the sender itself would otherwise blank while the
// sender goes on. Its controllers see it fall silent and keep to their own loss behaviour.
void TakeDown(Show* show) {
  show->listeners.Join();
  for (const std::unique_ptr<Controller>& controller : show->controllers) {
    controller->Stop();
    controller->Complete();
  }
  for (size_t i = 0; i < show->controllers.size(); ++i) {
    if (!show->settings.mergeSources && !show->running.controllers[i].settings.sendMulticast) continue;
    show->controllers[i]->EndStreams([](int, int) { return false; });
  }
  if (show->memberships != nullptr) printf("Left %d multicast groups.\n", show->memberships->LeaveAll());
  show->statusPage.reset();
  NotifyStopping();
  puts("Stopped.");
}
