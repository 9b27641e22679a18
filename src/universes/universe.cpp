// One object per universe number: its receive slot, its counts, and the move of each frame into its outlets.
#include "universe.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <new>
#include <numeric>

#include "clock.h"
#include "console.h"
#include "counter.h"
#include "outlet.h"
#include "packet.h"
#include "pending_set.h"
#include "source_merge.h"
#include "wakeups.h"

Universe::Universe(int universe, bool traced, const UniverseOwner& owner, StoreSignal* stores)
    : _universe(universe), _trace(traced), _owner(owner), _stores(stores) {}

Universe::~Universe() { delete _receivedPacket; }

Outlet* Universe::OutletFor(const UniverseOwner& consumer, int output, bool fanOut) {
  auto found = std::find_if(_outlets.begin(), _outlets.end(), [&](const std::unique_ptr<Outlet>& outlet) {
    return !fanOut || (outlet->Consumer() == consumer.key && outlet->Output() == output);
  });
  if (found != _outlets.end()) {
    (*found)->Claim(consumer.wakeup);
    return found->get();
  }
  std::unique_ptr<Outlet> made(new (std::nothrow) Outlet(consumer.key, consumer.wakeup, output));
  if (made == nullptr) {
    printf("Error creating universe %d for controller %d.\n", _universe, consumer.id);
    return nullptr;
  }
  _outlets.push_back(std::move(made));
  return _outlets.back().get();
}

// The outlet that took the newest frame by exchange may be dropped, and outlets made for
// other consumers need the frame too: the receive slot gets it back first.
void Universe::Unclaim(bool traced) {
  {
    std::lock_guard<std::mutex> lock(_storeMutex);
    if (_receivedTaken && !_outlets.empty()) _receivedTaken = !_outlets.front()->CopySlotInto(&_receivedPacket);
  }
  _trace.store(traced, std::memory_order_relaxed);
  _claimed = false;
  for (const auto& outlet : _outlets) outlet->Unclaim();
}

void Universe::Claim(const UniverseOwner& owner) {
  if (_claimed) return;
  _claimed = true;
  _owner = owner;
}

void Universe::DropUnclaimedOutlets() {
  for (const auto& outlet : _outlets) {
    if (!outlet->Claimed()) AddOwn(&_droppedOutCount, outlet->OutCount());
  }
  _outlets.erase(std::remove_if(_outlets.begin(), _outlets.end(),
                                [](const std::unique_ptr<Outlet>& outlet) { return !outlet->Claimed(); }),
                 _outlets.end());
}

void Universe::SetAside() {
  std::lock_guard<std::mutex> lock(_storeMutex);
  delete _receivedPacket;
  _receivedPacket = nullptr;
  _receivedTaken = false;
  MarkNew(false);
}

bool Universe::OfferNewest() {
  std::lock_guard<std::mutex> lock(_storeMutex);
  if (_receivedPacket == nullptr || _receivedTaken) return false;
  MarkNew(true);
  return true;
}

long Universe::OutCount() const {
  return std::accumulate(_outlets.begin(), _outlets.end(), _droppedOutCount.load(std::memory_order_relaxed),
                         [](long count, const std::unique_ptr<Outlet>& outlet) { return count + outlet->OutCount(); });
}

void Universe::JoinPendingSet(PendingSet* pending, int position) {
  _pending = pending;
  _position = position;
}

void Universe::Store(Packet* packet) {
  std::lock_guard<std::mutex> lock(_storeMutex);
  AddOwn(&_inCount, 1);  // every writer holds _storeMutex
  if (packet->Terminated()) AddOwn(&_terminatedCount, 1);
  _lastStoredMillis.store(MonotonicMillis(), std::memory_order_relaxed);
  STAMPED_TRACE_LINE(_trace || _owner.traced, "Packet Controller %d Universe %d. Storing.", _owner.id, _universe);
  DEBUG_LINE("Storing packet for universe %d.", _universe);
  MarkNew(true);
  ++_stored;
  if (_receivedPacket == nullptr) _receivedPacket = new (std::nothrow) Packet(nullptr, 0);
  if (_receivedPacket != nullptr) {
    _receivedPacket->Swap(packet);
    _receivedTaken = false;
  } else {
    puts("Error storing packet.");
  }
  _stores->NoteStore();
}

void Universe::AttachMerge(std::unique_ptr<SourceMerge> merge) { _merge = std::move(merge); }

void Universe::DropAlternateStartCode(int code, const char* setting) {
  AddOwn(&_alternateCount, 1);
  DEBUG_LINE("Dropping packet with start code 0x%02X for universe %d.", code, _universe);
  if (_alternateReported.test(code)) return;
  _alternateReported.set(code);
  printf("Universe %d: packets with start code 0x%02X are not forwarded (%s).\n", _universe, code, setting);
}

// The send slots are filled while the receive slot is still locked: two pacing threads
// that move the same universe therefore fill them in the order in which they took the
// frames, and an older frame can never overwrite a newer one.
//
// A universe with nothing new, or whose outlets are all held, is passed over without taking
// its lock: a frame stored meanwhile, or left for a held outlet, is found by a later pass.
void Universe::MoveNewFrame(RingList* rings) {
  if (!_newData.load(std::memory_order_acquire)) return;
  if (std::all_of(_outlets.begin(), _outlets.end(),
                  [](const std::unique_ptr<Outlet>& outlet) { return outlet->Held(); })) {
    for (const auto& outlet : _outlets) outlet->PassOver();
    return;
  }
  {
    std::lock_guard<std::mutex> storeLock(_storeMutex);
    if (!_newData.load(std::memory_order_relaxed) || _receivedPacket == nullptr || _receivedTaken) return;
    bool left = false;
    if (_outlets.size() == 1) {
      // Nothing else reads the frame before the next store replaces it: the outlet takes
      // the packet itself rather than a copy.
      _receivedTaken = _outlets.front()->TakeByExchange(&_receivedPacket, _stored);
      left = !_receivedTaken;
    } else {
      for (const auto& outlet : _outlets) {
        if (!outlet->Take(_receivedPacket, _stored)) left = true;
      }
    }
    MarkNew(left);
  }
  for (const auto& outlet : _outlets) rings->Add(outlet->TakeRing());
}

void Universe::MarkNew(bool isNew) {
  if (_newData.load(std::memory_order_relaxed) == isNew) return;
  _newData.store(isNew, std::memory_order_release);
  if (_pending != nullptr) _pending->Mark(_position, isNew);
}
