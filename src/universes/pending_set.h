// The set of universes that hold a frame no pass has moved yet.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

class Universe;

// Which universes of one table hold a frame that no pass has moved yet: a bit each, by
// place in the table, kept with the universes' own marks. Every pacing thread passes over
// every universe many times a second, so with thousands of them the pass reads a few words
// instead of visiting each. Members are added while no pass runs.
class PendingSet {
 public:
  static constexpr int kCapacity = 65536;  // every universe number E1.31 can carry

  // Gives `universe` the next place; false, with no place, when the set is full.
  bool Add(Universe* universe, int* position);
  bool Full() const { return _count.load(std::memory_order_acquire) == kCapacity; }
  // Twice for every datagram, so in line.
  void Mark(int position, bool isNew) {
    uint64_t bit = uint64_t{1} << (position % kWordBits);
    if (isNew) {
      _words[position / kWordBits].fetch_or(bit, std::memory_order_release);
    } else {
      _words[position / kWordBits].fetch_and(~bit, std::memory_order_relaxed);
    }
  }

  template <typename Visit>
  void ForEachMarked(Visit visit) const {
    int count = _count.load(std::memory_order_acquire);
    for (int word = 0; word * kWordBits < count; ++word) {
      for (uint64_t bits = _words[word].load(std::memory_order_acquire); bits != 0; bits &= bits - 1) {
        visit(_members[word * kWordBits + __builtin_ctzll(bits)]);
      }
    }
  }

 private:
  static constexpr int kWordBits = 64;
  std::atomic<uint64_t> _words[kCapacity / kWordBits]{};
  // Only the places given out are written or read, so the rest never takes memory.
  std::unique_ptr<Universe* []> _members { new Universe*[kCapacity] };
  std::atomic<int> _count{0};
};
