// The intake's timers in one list.
#include "timer_list.h"

int64_t TimerList::Run(int64_t nowMillis) const {
  int64_t wanted = 0;
  for (const Timer& timer : _timers) {
    timer.expire(nowMillis);
    int64_t wait = timer.waitMillis();
    if (wait != 0 && (wanted == 0 || wait < wanted)) wanted = wait;
  }
  return wanted;
}
