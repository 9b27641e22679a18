// Counters that one thread writes and any thread reads.
#pragma once

#include <atomic>

// Adds to a counter that only the calling thread writes: a plain load and store, with no
// locked instruction on the data path, and still a whole value for any reader.
inline void AddOwn(std::atomic<long>* counter, long amount) {
  counter->store(counter->load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}
