// The one clock of the program: monotonic milliseconds, for every wait, keep-alive and
// age, and the one place where a wait is cut to a length that every caller can handle.
#pragma once

#include <cstdint>

// Milliseconds on the monotonic clock: it never jumps when the wall clock is set.
int64_t MonotonicMillis();

// Longer waits are cut to this, so that no deadline overflows and every loop that waits
// comes round at least once an hour; a loop that wakes early simply waits again.
constexpr int64_t kLongestWaitMillis = int64_t{3600} * 1000;

// `millis` cut to 0 to kLongestWaitMillis.
int64_t ClampWaitMillis(int64_t millis);
