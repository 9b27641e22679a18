// The one clock of the program: monotonic milliseconds, for every wait, keep-alive and
// age, and the one place where a wait is cut to a length that every caller can handle.
#pragma once

#include <algorithm>
#include <cstdint>
#include <ctime>

// Milliseconds on the monotonic clock: it never jumps when the wall clock is set. Read per
// datagram, so it is inline.
inline int64_t MonotonicMillis() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The same clock in microseconds, as the service manager counts it.
inline int64_t MonotonicMicros() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Longer waits are cut to this, so that no deadline overflows and every loop that waits
// comes round at least once an hour; a loop that wakes early simply waits again.
constexpr int64_t kLongestWaitMillis = int64_t{3600} * 1000;

// `millis` cut to 0 to kLongestWaitMillis.
constexpr int64_t ClampWaitMillis(int64_t millis) { return std::clamp<int64_t>(millis, 0, kLongestWaitMillis); }
