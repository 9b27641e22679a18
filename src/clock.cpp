// The one clock of the program, and the clamp on waits.
#include "clock.h"

#include <ctime>

int64_t MonotonicMillis() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t ClampWaitMillis(int64_t millis) {
  if (millis < 0) return 0;
  return millis > kLongestWaitMillis ? kLongestWaitMillis : millis;
}
