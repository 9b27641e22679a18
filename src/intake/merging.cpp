// The intake's side of merging senders.
#include "merging.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "packet.h"
#include "source_merge.h"
#include "universe.h"
#include "universe_table.h"

namespace {
constexpr int64_t kFinestTickMillis = 10;
constexpr int64_t kCoarsestTickMillis = 100;
}  // namespace

Merging::Merging(UniverseTable* universes, int64_t timeoutMillis, const unsigned char* cid, const char* name,
                 FrameStore store)
    : _universes(universes),
      _store(std::move(store)),
      _name(name),
      _timeoutMillis(timeoutMillis),
      _tickMillis(std::clamp(timeoutMillis / 10, kFinestTickMillis, kCoarsestTickMillis)) {
  memcpy(_cid, cid, sizeof _cid);
  for (Universe* universe : universes->Universes()) universe->AttachMerge(nullptr);
  Cover();
}

// A receiver that follows E1.31's source rules would see the old winner's CID fall silent
// when the winner changes, and wait for it to time out before it took the new levels.
void Merging::Store(Universe* universe, Packet* frame) {
  frame->SetSource(_cid, _name);
  _store(universe, frame);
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

void Merging::File(Universe* universe, Packet* packet, int64_t nowMillis, FrameOrigin origin) {
  Packet* frame = universe->Merge()->Take(packet, nowMillis, origin);
  if (frame != nullptr) Store(universe, frame);
  // A sender heard now falls silent no earlier than this.
  _deadlineMillis = std::min(_deadlineMillis, nowMillis + _timeoutMillis);
}

void Merging::ExpireDue(int64_t nowMillis) {
  if (nowMillis < _deadlineMillis) return;
  _deadlineMillis = kNone;
  for (Universe* universe : _universes->Universes()) {
    SourceMerge* merge = universe->Merge();
    Packet* frame = merge->Expire(nowMillis);
    if (frame != nullptr) Store(universe, frame);
    _deadlineMillis = std::min(_deadlineMillis, merge->NextExpiry());
  }
}
