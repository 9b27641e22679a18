// One way out of a universe: its send slot, its last hand-out and their bookkeeping.
#include "outlet.h"

#include <cstdio>
#include <limits>
#include <utility>

#include "clock.h"
#include "packet.h"
#include "wakeups.h"
#include "wire_form.h"

Outlet::~Outlet() {
  delete _lastSentPacket;
  delete _e131Packet;
}

void Outlet::Claim(Wakeup* wakeup) {
  if (_claimed) return;
  _claimed = true;
  _wakeup = wakeup;
}

bool Outlet::Take(const Packet* frame, uint64_t number) {
  // Left behind when no copy could be made: a pass after the next store tries again.
  return Fill(number, [this, frame] { return CopyInto(&_e131Packet, frame); });
}

bool Outlet::TakeByExchange(Packet** frame, uint64_t number) {
  return Fill(number, [this, frame] {
    std::swap(_e131Packet, *frame);
    return _e131Packet != nullptr;
  });
}

bool Outlet::CopySlotInto(Packet** into) {
  std::lock_guard<std::mutex> lock(_sendMutex);
  return _e131Packet != nullptr && CopyInto(into, _e131Packet);
}

template <typename Put>
bool Outlet::Fill(uint64_t number, Put put) {
  if (_moved.load(std::memory_order_relaxed) == number) return true;
  if (Held()) {
    PassOver();
    return false;
  }
  std::lock_guard<std::mutex> lock(_sendMutex);
  if (_slotSent) {
    std::swap(_e131Packet, _lastSentPacket);
    _slotSent = false;
  }
  bool filled = put();
  _full.store(filled, std::memory_order_release);
  if (!filled) return false;
  // A sender's last packet goes out even when its data matches the frame before: often
  // it has none, and it tells the controller that the stream has ended.
  _changed.store(_lastSentPacket == nullptr || _e131Packet->Terminated() || !_e131Packet->IsSame(_lastSentPacket),
                 std::memory_order_release);
  _silenced.store(false, std::memory_order_release);
  _passedOver.store(false, std::memory_order_relaxed);
  _filled.store(true, std::memory_order_release);
  _moved.store(number, std::memory_order_release);
  return true;
}

Wakeup* Outlet::TakeRing() {
  bool filled = _filled.load(std::memory_order_acquire) && _filled.exchange(false, std::memory_order_acq_rel);
  return filled ? _wakeup : nullptr;
}

bool Outlet::IsReady() const {
  return _full.load(std::memory_order_acquire) && !_silenced.load(std::memory_order_acquire);
}

const unsigned char* Outlet::GetPacket(const WireForm& form, int universe, Packet* outgoing, int* length, bool whole) {
  return Prepare(form, universe, false, whole, outgoing, length);
}

const unsigned char* Outlet::EndStream(const WireForm& form, int universe, Packet* outgoing, int* length) {
  return Prepare(form, universe, true, true, outgoing, length);
}

const unsigned char* Outlet::Prepare(const WireForm& form, int universe, bool ending, bool whole, Packet* outgoing,
                                     int* length) {
  if (outgoing == nullptr) return nullptr;
  unsigned char sequence = 0;
  {
    std::lock_guard<std::mutex> lock(_sendMutex);
    const Packet* source = ending ? LastSent() : _e131Packet;
    if (source == nullptr) {
      if (!ending) puts("Odd ... _e131Packet should never be nullptr");
      return nullptr;
    }
    outgoing->CopyFrom(source);
    if (!outgoing->HasStores()) return nullptr;
    // Only a trimmed hand-out uses the count, and finding it scans the whole frame.
    if (!whole && form.Trims() && LastSent() != nullptr) {
      outgoing->SetTrailingSame(outgoing->CountIdenticalTrailingBytes(LastSent()));
    } else {
      outgoing->SetTrailingSame(0);
    }
    if (ending) {
      outgoing->MarkTerminated();
    } else {
      Sent();
    }
    // Stepped under the lock so that controllers sharing the outlet number their
    // hand-outs from the one counter, in the order in which they were recorded.
    _sequenceNumber = static_cast<unsigned char>(_sequenceNumber + 1);
    sequence = _sequenceNumber;
  }
  outgoing->SetSequenceNo(sequence);
  if (universe != 0) outgoing->SetUniverse(universe);
  return form.Finish(outgoing, length);
}

void Outlet::Sent() {
  _slotSent = true;
  _changed.store(false, std::memory_order_release);
  // Re-sending the end of a stream would keep announcing it, with new sequence numbers,
  // until the sender comes back.
  _silenced.store(_e131Packet->Terminated(), std::memory_order_release);
  _lastSentMillis.store(MonotonicMillis(), std::memory_order_relaxed);
  _outCount.fetch_add(1, std::memory_order_relaxed);
}
