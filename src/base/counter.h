// Counters that one thread writes and any thread reads.
#pragma once

#include <atomic>
#include <type_traits>

// Adds to a counter that only the calling thread writes: a plain load and store, with no
// locked instruction on the data path, and still a whole value for any reader.
template <typename Integer>
inline void AddOwn(std::atomic<Integer>* counter, std::common_type_t<Integer> amount) {
  counter->store(counter->load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}
