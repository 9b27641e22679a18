// The intake's side of merging senders.
#include "merging.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "merge.h"
#include "universe.h"
#include "universe_table.h"

namespace {
// Passes each packet through its universe's SourceMerge and hands any frame that comes out to
// _store. File does so as data arrives, ExpireDue as senders fall silent, and both maintain
// _deadlineMillis, before which no expiry is looked for. Cover must have given a universe its
// merge before File is called for it.
constexpr int64_t kFinestTickMillis = 10;
constexpr int64_t kCoarsestTickMillis = 100;
}  // namespace

// The tick is a tenth of the timeout, kept within 10 to 100 ms: 500 gives 50, 2500 gives 100. Old
// merges are dropped first, as Cover fills only empty places.
Merging::Merging(UniverseTable* universes, int64_t timeoutMillis, FrameStore store)
    : _universes(universes),
      _store(std::move(store)),
      _timeoutMillis(timeoutMillis),
      _tickMillis(std::clamp(timeoutMillis / 10, kFinestTickMillis, kCoarsestTickMillis)) {
  for (Universe* universe : universes->Universes()) universe->AttachMerge(nullptr);
  Cover();
}

Merging::~Merging() {
  for (Universe* universe : _universes->Universes()) universe->AttachMerge(nullptr);
}

void Merging::Cover() {
  for (Universe* universe : _universes->Universes()) {
    if (universe->Merge() == nullptr) {
      universe->AttachMerge(std::make_unique<SourceMerge>(universe->UniverseNo(), _timeoutMillis));
    }
  }
}

void Merging::File(Universe* universe, Packet* packet, int64_t nowMillis) {
  Packet* frame = universe->Merge()->Take(packet, nowMillis);
  if (frame != nullptr) _store(universe, frame);
  // A sender heard now falls silent no earlier than this.
  _deadlineMillis = std::min(_deadlineMillis, nowMillis + _timeoutMillis);
}

void Merging::ExpireDue(int64_t nowMillis) {
  if (nowMillis < _deadlineMillis) return;
  _deadlineMillis = kNone;
  for (Universe* universe : _universes->Universes()) {
    SourceMerge* merge = universe->Merge();
    Packet* frame = merge->Expire(nowMillis);
    if (frame != nullptr) _store(universe, frame);
    // The nearest expiry among the merges becomes the next deadline.
    _deadlineMillis = std::min(_deadlineMillis, merge->NextExpiry());
  }
}
