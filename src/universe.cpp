// One object per universe number: statistics and the hand-off slots.
#include "universe.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>

#include "clock.h"
#include "console.h"
#include "counter.h"
#include "merge.h"
#include "packet.h"
#include "pending_set.h"
#include "signals.h"
#include "wire_form.h"

namespace {
// Replaces the packet in `slot` with a copy of `source`, reusing the slot's stores.
// Returns false, with the slot empty, when no copy could be made.
bool CopyInto(Packet** slot, const Packet* source) {
  if (*slot != nullptr) {
    (*slot)->CopyFrom(source);
  } else {
    *slot = new (std::nothrow) Packet(source);
  }
  if (*slot != nullptr && (*slot)->HasStores()) return true;
  delete *slot;
  *slot = nullptr;
  return false;
}
}  // namespace

Universe::Universe(int universe, bool traced, const UniverseOwner& owner, StoreSignal* stores)
    : _universe(universe), _trace(traced), _owner(owner), _stores(stores) {}

Universe::~Universe() {
  delete _lastSentPacket;
  delete _e131Packet;
  delete _receivedPacket;
}

void Universe::JoinPendingSet(PendingSet* pending, int position) {
  _pending = pending;
  _position = position;
}

void Universe::Store(const Packet* packet) {
  std::lock_guard<std::mutex> lock(_storeMutex);
  AddOwn(&_inCount, 1);  // every writer holds _storeMutex
  if (packet->Terminated()) AddOwn(&_terminatedCount, 1);
  _lastStoredMillis.store(MonotonicMillis(), std::memory_order_relaxed);
  STAMPED_TRACE_LINE(_trace || _owner.traced, "Packet Controller %d Universe %d. Storing.", _owner.id, _universe);
  DEBUG_LINE("Storing packet for universe %d.", _universe);
  MarkNew(true);
  if (!CopyInto(&_receivedPacket, packet)) puts("Error storing packet.");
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

// The send slot is filled while the receive slot is still locked: two pacing threads that
// move the same universe therefore fill it in the order in which they took the frames,
// and an older frame can never overwrite a newer one.
//
// A universe with nothing new is passed over without taking its lock: a frame stored
// meanwhile is found next pass.
void Universe::BufferData() {
  if (!_newData.load(std::memory_order_acquire) || _holds.load(std::memory_order_relaxed) > 0) return;
  {
    std::lock_guard<std::mutex> storeLock(_storeMutex);
    if (!_newData.load(std::memory_order_relaxed) || _receivedPacket == nullptr) return;
    std::lock_guard<std::mutex> sendLock(_sendMutex);
    // Left marked new when no copy could be made: a pass after the next store tries again.
    if (!CopyInto(&_e131Packet, _receivedPacket)) return;
    // A sender's last packet goes out even when its data matches the frame before: often
    // it has none, and it tells the controller that the stream has ended.
    _changed.store(_lastSentPacket == nullptr || _e131Packet->Terminated() || !_e131Packet->IsSame(_lastSentPacket),
                   std::memory_order_release);
    _silenced.store(false, std::memory_order_release);
    MarkNew(false);
  }
  if (_owner.wakeup != nullptr) _owner.wakeup->Ring();
}

void Universe::MarkNew(bool isNew) {
  if (_newData.load(std::memory_order_relaxed) == isNew) return;
  _newData.store(isNew, std::memory_order_release);
  if (_pending != nullptr) _pending->Mark(_position, isNew);
}

bool Universe::IsReady() {
  std::lock_guard<std::mutex> lock(_sendMutex);
  return _e131Packet != nullptr && !_silenced.load(std::memory_order_relaxed);
}

// Read without the lock: a change that lands just after is followed by a ring of the
// owner's doorbell, whose next burst sees it.
bool Universe::IsChanged() const { return _changed.load(std::memory_order_acquire); }

int64_t Universe::MillisSinceSent() const {
  int64_t sent = _lastSentMillis.load(std::memory_order_relaxed);
  if (sent == kNeverSent) return std::numeric_limits<int64_t>::max();
  return MonotonicMillis() - sent;
}

const unsigned char* Universe::GetPacket(const WireForm& form, int* length) {
  // Each sending thread prepares its hand-outs in a packet of its own, reused every time.
  thread_local Packet outgoing(nullptr, 0);
  unsigned char sequence = 0;
  {
    std::lock_guard<std::mutex> lock(_sendMutex);
    if (_e131Packet == nullptr) {
      puts("Odd ... _e131Packet should never be nullptr");
      return nullptr;
    }
    outgoing.CopyFrom(_e131Packet);
    if (!outgoing.HasStores()) return nullptr;
    // Only a trimmed hand-out uses the count, and finding it scans the whole frame.
    if (form.Trims() && _lastSentPacket != nullptr) {
      outgoing.SetTrailingSame(outgoing.CountIdenticalTrailingBytes(_lastSentPacket));
    } else {
      outgoing.SetTrailingSame(0);
    }
    Sent();
    // Stepped under the lock so that controllers sharing the universe number their
    // hand-outs from the one counter, in the order in which they were recorded.
    IncrementSequenceNumber();
    sequence = _sequenceNumber;
  }
  outgoing.SetSequenceNo(sequence);
  return form.Finish(&outgoing, length);
}

void Universe::Sent() {
  _changed.store(!CopyInto(&_lastSentPacket, _e131Packet), std::memory_order_release);
  // Re-sending the end of a stream would keep announcing it, with new sequence numbers,
  // until the sender comes back.
  _silenced.store(_e131Packet->Terminated(), std::memory_order_release);
  _lastSentMillis.store(MonotonicMillis(), std::memory_order_relaxed);
  _outCount.fetch_add(1, std::memory_order_relaxed);
}

void Universe::IncrementSequenceNumber() { _sequenceNumber = static_cast<unsigned char>(_sequenceNumber + 1); }
