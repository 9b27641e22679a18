// The set of universes with a frame that no pass has moved yet.
#include "pending_set.h"

bool PendingSet::Add(Universe* universe, int* position) {
  int count = _count.load(std::memory_order_relaxed);
  if (count == kCapacity) return false;
  _members[count] = universe;
  _count.store(count + 1, std::memory_order_release);
  *position = count;
  return true;
}
