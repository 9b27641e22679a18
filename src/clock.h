// The monotonic millisecond clock of heartbeats and arrival times.
#pragma once

#include <cstdint>
#include <ctime>

// The coarse clock is read without a system call, at a few milliseconds' resolution: fine
// enough for limits of seconds and ages shown to people, and cheap enough per datagram.
inline int64_t MonotonicMillis() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
