// One object per universe number: registry, statistics, hand-off slots and own socket.
#include "universe.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <new>

#include "clock.h"
#include "controller.h"
#include "counter.h"
#include "packet.h"
#include "udp.h"

namespace {
constexpr int kClockSecondsMask = 0xfffff;
constexpr int kClockWrapMillis = 0x3e800000;  // 1,048,576 seconds in milliseconds
constexpr int kStatisticsPerRow = 3;

// An index by number beside the list, so that the intake loop and every sending thread
// find a universe without walking the list. It is filled as universes are created, which
// happens before any thread reads it. An entry made for another list, or a number outside
// the table, falls back to the walk.
constexpr int kIndexSize = 65536;
struct IndexEntry {
  const std::list<Universe*>* universes;
  Universe* universe;
};
IndexEntry universeIndex[kIndexSize];

Universe* FindUniverse(const std::list<Universe*>* universes, int universe) {
  if (universe >= 0 && universe < kIndexSize && universeIndex[universe].universes == universes) {
    return universeIndex[universe].universe;
  }
  auto found = std::find_if(universes->begin(), universes->end(),
                            [universe](const Universe* existing) { return existing->UniverseNo() == universe; });
  return found == universes->end() ? nullptr : *found;
}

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

// Where idle pacing threads wait for the next store. Never destroyed: threads may still be
// waiting on it while the process exits.
struct StoreSignal {
  std::mutex mutex;
  std::condition_variable condition;
};
StoreSignal& TheStoreSignal() {
  static auto* signal = new StoreSignal;
  return *signal;
}

void WakeStoreWaiters() {
  StoreSignal& signal = TheStoreSignal();
  { std::lock_guard<std::mutex> lock(signal.mutex); }
  signal.condition.notify_all();
}
}  // namespace

// Which universes of one list hold a frame that no pass has moved yet: a bit each, by place
// in the list, kept with the universes' own marks. Every pacing thread passes over every
// universe many times a second, so with thousands of them the pass reads a few words
// instead of visiting each. Members are added at start-up only, before any pass.
class PendingSet {
 public:
  // Gives `universe` the next place; false, with no place, when the set is full.
  bool Add(Universe* universe, int* position) {
    int count = _count.load(std::memory_order_relaxed);
    if (count == kCapacity) return false;
    _members[count] = universe;
    _count.store(count + 1, std::memory_order_release);
    *position = count;
    return true;
  }
  bool Full() const { return _count.load(std::memory_order_acquire) == kCapacity; }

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
  static constexpr int kCapacity = 65536;  // every universe number E1.31 can carry
  static constexpr int kWordBits = 64;
  std::atomic<uint64_t> _words[kCapacity / kWordBits]{};
  // Only the places given out are written or read, so the rest never takes memory.
  std::unique_ptr<Universe* []> _members { new Universe*[kCapacity] };
  std::atomic<int> _count{0};
};

std::atomic<unsigned long> Universe::_storeCount{0};
std::atomic<int> Universe::_storeWaiters{0};

// The waiter counts itself in before it looks at the store count, and a store counts
// itself before it looks at the waiters, both in one total order: either the waiter sees
// the new count, or the store sees the waiter and wakes it under the mutex, which the
// waiter holds from its last look until it sleeps.
void Universe::WaitForStoreAfter(unsigned long count) {
  StoreSignal& signal = TheStoreSignal();
  std::unique_lock<std::mutex> lock(signal.mutex);
  _storeWaiters.fetch_add(1, std::memory_order_seq_cst);
  signal.condition.wait(lock, [count] { return StoreCount() != count; });
  _storeWaiters.fetch_sub(1, std::memory_order_relaxed);
}

Universe::Universe(Controller* owner, int universe)
    : _controller(owner), _universe(universe), _trace(universe == owner->Options().traceUniverse) {
  if (!owner->Options().uniquePortPerOutput) return;
  const ControllerSettings& settings = owner->Settings();
  OpenUdpDestination(settings.ipAddressText, settings.port, settings.ttl, "", false, &_destination);
  PrintDestination(kAddressLineLabel, _destination, "");
}

Universe* Universe::CreateUniverse(Controller* owner, std::list<Universe*>* universes, int universe) {
  if (Universe* existing = FindUniverse(universes, universe)) return existing;
  auto* created = new (std::nothrow) Universe(owner, universe);
  if (created == nullptr) {
    printf("Error creating universe %d.\n", universe);
    return nullptr;
  }
  // The list's first universe holds its set of marks; a universe that finds no room in it
  // stays outside, and the list is then always walked whole.
  PendingSet* pending = universes->empty() ? new PendingSet : universes->front()->_pending;
  if (pending != nullptr && pending->Add(created, &created->_position)) created->_pending = pending;
  universes->push_back(created);
  if (universe >= 0 && universe < kIndexSize) universeIndex[universe] = {universes, created};
  printf("                       Universe %d created.\n", universe);
  return created;
}

Universe* Universe::GetUniverse(std::list<Universe*>* universes, int universe) {
  Universe* found = FindUniverse(universes, universe);
  if (found != nullptr) return found;
  printf("Attempt to get universe %d failed ... it does not exist.\n", universe);
  return nullptr;
}

void Universe::PrintUniverses(std::list<Universe*>* universes) {
  for (Universe* universe : *universes) printf("%d ", universe->UniverseNo());
}

void Universe::PrintUniversesStats(std::list<Universe*>* universes) {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  printf("[%02d:%02d]\n", local.tm_hour, local.tm_min);
  int printed = 0;
  for (Universe* universe : *universes) {
    printf("%03d: %ld -> %ld\t", universe->UniverseNo(), universe->InCount(), universe->OutCount());
    if (++printed % kStatisticsPerRow == 0) putchar('\n');
  }
}

void Universe::Store(const Packet* packet, bool debug) {
  bool trace = _trace || _controller->Trace();
  std::lock_guard<std::mutex> lock(_storeMutex);
  AddOwn(&_inCount, 1);  // every writer holds _storeMutex
  _lastStoredMillis.store(MonotonicMillis(), std::memory_order_relaxed);
  if (trace) {
    printf("%ld Packet Controller %d Universe %d. Storing.\n", static_cast<long>(time(nullptr)), _controller->Id(),
           _universe);
  }
  if (debug) printf("Storing packet for universe %d.\n", _universe);
  MarkNew(true);
  if (!CopyInto(&_receivedPacket, packet)) puts("Error storing packet.");
  _storeCount.fetch_add(1, std::memory_order_seq_cst);
  if (_storeWaiters.load(std::memory_order_seq_cst) > 0) WakeStoreWaiters();
}

void Universe::DropAlternateStartCode(int code, bool debug) {
  AddOwn(&_alternateCount, 1);
  if (debug) printf("Dropping packet with start code 0x%02X for universe %d.\n", code, _universe);
  if (_alternateReported.test(code)) return;
  _alternateReported.set(code);
  printf("Universe %d: packets with start code 0x%02X are not forwarded (IgnoreAlternateStartCodes).\n", _universe,
         code);
}

// The send slot is filled while the receive slot is still locked: two pacing threads that
// move the same universe therefore fill it in the order in which they took the frames,
// and an older frame can never overwrite a newer one.
//
// Every pacing thread visits every universe on every pass, so a universe with nothing new
// is passed over without taking its lock: a frame stored meanwhile is found next pass.
void Universe::BufferData() {
  if (!_newData.load(std::memory_order_acquire)) return;
  {
    std::lock_guard<std::mutex> storeLock(_storeMutex);
    if (!_newData.load(std::memory_order_relaxed) || _receivedPacket == nullptr) return;
    std::lock_guard<std::mutex> sendLock(_sendMutex);
    // Left marked new when no copy could be made: a pass after the next store tries again.
    if (!CopyInto(&_e131Packet, _receivedPacket)) return;
    _changed.store(_lastSentPacket == nullptr || !_e131Packet->IsSame(_lastSentPacket), std::memory_order_release);
    MarkNew(false);
  }
  _controller->NoteNewData();
}

void Universe::MarkNew(bool isNew) {
  if (_newData.load(std::memory_order_relaxed) == isNew) return;
  _newData.store(isNew, std::memory_order_release);
  if (_pending != nullptr) _pending->Mark(_position, isNew);
}

void Universe::BufferNewData(const std::list<Universe*>* universes) {
  PendingSet* pending = universes->empty() ? nullptr : universes->front()->_pending;
  if (pending == nullptr || pending->Full()) {
    for (Universe* universe : *universes) universe->BufferData();
    return;
  }
  pending->ForEachMarked([](Universe* universe) { universe->BufferData(); });
}

bool Universe::IsReady() {
  std::lock_guard<std::mutex> lock(_sendMutex);
  return _e131Packet != nullptr;
}

// Read without the lock: a change that lands just after is followed by a wake-up of the
// owner's sender, whose next burst sees it.
bool Universe::IsChanged() const { return _changed.load(std::memory_order_acquire); }

int Universe::getMilliCount() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int>(now.tv_sec & kClockSecondsMask) * 1000 + static_cast<int>(now.tv_nsec / 1000000);
}

int Universe::ElapsedMillis(int from, int to) {
  int elapsed = to - from;
  if (elapsed < 0) elapsed += kClockWrapMillis;
  return elapsed;
}

int Universe::OwnerId() const { return _controller->Id(); }

int Universe::MillisSinceSent() const { return ElapsedMillis(_lastSentMillis.load(), getMilliCount()); }

const unsigned char* Universe::GetPacket(int* length, bool minimalHeader, bool trim, int brightness, int white) {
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
    if (trim && _lastSentPacket != nullptr) {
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
  if (brightness != E131::kFullLevel || white != E131::kFullLevel) outgoing.AdjustData(brightness, white);
  *length = outgoing.Size(minimalHeader, trim);
  return outgoing.Buffer(minimalHeader);
}

void Universe::Sent() {
  _changed.store(!CopyInto(&_lastSentPacket, _e131Packet), std::memory_order_release);
  _lastSentMillis.store(getMilliCount());
  _outCount.fetch_add(1, std::memory_order_relaxed);
}

void Universe::IncrementSequenceNumber() { _sequenceNumber = static_cast<unsigned char>(_sequenceNumber + 1); }

int Universe::Send(bool minimalHeader, bool trim, int brightness, int white, SendCounters* counters) {
  int length = 0;
  const unsigned char* buffer = GetPacket(&length, minimalHeader, trim, brightness, white);
  if (buffer == nullptr) return length;
  if (_trace) printf("%ld Universe sending to universe %d.\n", static_cast<long>(time(nullptr)), _universe);
  SendHandOut(_destination, buffer, length, "copy to", counters);
  return length;
}

int Universe::CopyToIP(const char* address, bool uniquePortPerOutput, int port, int ttl) {
  if (!uniquePortPerOutput) return 1;
  return OpenMirror(address, port, ttl, "") ? 1 : 0;
}
