// The intake's side of synchronization.
#include "sync_hold.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "clock.h"
#include "counter.h"
#include "e131_sync.h"
#include "packet.h"
#include "universe.h"
#include "universe_table.h"

// Decides for each frame whether it is stored at once or kept in its universe's slot until a
// synchronization packet comes. File makes the choice; Take and TakeArtSync lead through Heard to
// Release, which stores what waits, and ExpireDue ends silent streams through Lose. Between calls,
// a universe is in an address's held list exactly while its slot carries that address's key, and
// _heldCount counts such slots, so list, slot and count have to change together.
SyncHold::SyncHold(UniverseTable* universes, SyncCounts* counts, Groups groups)
    : _universes(universes), _groups(std::move(groups)), _counts(*counts) {
  _universes->GroupMoves();
}

// What it held is dropped: the next frame of each universe replaces it.
SyncHold::~SyncHold() { _counts.held.store(0, std::memory_order_relaxed); }

// A stream's end is not a frame to show with others, and once the packets of an address
// stop, data waits for them to resume only when it asks to: without Force_Synchronization.
bool SyncHold::Holds(const Address& address, const Packet& frame) {
  if (frame.Terminated()) return false;
  if (address.active) return true;
  return address.lost && (frame.Options() & E131::kForceSynchronization) == 0;
}

void SyncHold::Name(Universe* universe, int number) {
  // Looked up only while some data names an address: most shows name none.
  if (number == 0 && _named.empty()) return;
  auto named = _named.find(universe);
  int before = named == _named.end() ? 0 : named->second;
  if (before == number) return;
  // The old name goes first, so that its group can make room: with 64 joined, a universe that
  // alone named 5 leaves it, and 7 is joined as the 64th.
  Unname(before);
  if (number == 0) {
    _named.erase(named);
    return;
  }
  if (named == _named.end()) {
    _named.emplace(universe, number);
  } else {
    named->second = number;
  }
  Address& address = _addresses[number];
  // Counted even when no group is joined, so that the decrement in Unname has its match. Only the
  // first universe to name an address tries the join; after a failure it is tried again once the
  // count has been back to 0.
  if (address.namedBy++ > 0 || !_groups.join) return;
  if (_groupsJoined >= kGroupLimit) {
    if (MayPrint(MonotonicMillis())) {
      printf("**** Synchronization address %d: its group is not joined, as %d are already.\n", number, kGroupLimit);
    }
    return;
  }
  address.joined = _groups.join(number);
  if (address.joined) ++_groupsJoined;
}

void SyncHold::Unname(int number) {
  if (number == 0) return;
  Address& address = _addresses[number];
  if (--address.namedBy > 0 || !address.joined) return;
  address.joined = false;
  --_groupsJoined;
  if (_groups.leave) _groups.leave(number);
}

void SyncHold::LeaveGroups() {
  for (auto& [number, address] : _addresses) {
    if (!address.joined) continue;
    // Cleared so that a later Unname does not leave the group a second time; the namedBy counts
    // stay as they are.
    address.joined = false;
    // Only synchronization addresses, which fit an int, have groups.
    if (_groups.leave) _groups.leave(static_cast<int>(number));
  }
  _groupsJoined = 0;
}

void SyncHold::File(Universe* universe, Packet* frame, uint32_t artNetSender) {
  Key key = frame->SyncAddress();
  Address* address = nullptr;
  if (artNetSender != 0) {
    // An Art-Net frame names no synchronization address, so whatever the universe named before is
    // given up.
    Name(universe, 0);
    // The sum is above 2^32, so a sender's key never meets a synchronization address. It is only
    // looked up below: data alone makes no entry for a sender, its ArtSync does.
    key = kArtNetKeys + artNetSender;
    auto found = _artNetSenders == 0 ? _addresses.end() : _addresses.find(key);
    if (found != _addresses.end()) address = &found->second;
  } else {
    Name(universe, static_cast<int>(key));
    if (key != 0) address = &_addresses[key];
  }
  if (address != nullptr && Holds(*address, *frame)) {
    Hold(universe, frame, key, address);
    return;
  }
  // Looked up only while something is held: most shows hold nothing most of the time.
  if (_heldCount > 0) {
    auto found = _held.find(universe);
    // The held frame is older than this one: left in its slot, it would overwrite the newer levels
    // at the next release.
    if (found != _held.end() && found->second.address != 0) Forget(universe, &found->second);
  }
  universe->Store(frame);
}

void SyncHold::Hold(Universe* universe, Packet* frame, Key key, Address* address) {
  Held& held = _held[universe];
  // A second frame for the same address only takes over the slot, so a universe is listed once.
  // When the address changes, the universe leaves the old list first, and the count goes, say,
  // from 3 to 2 and back to 3.
  if (held.address != key) {
    if (held.address != 0) Forget(universe, &held);
    address->held.push_back(universe);
    held.address = key;
    _counts.held.store(++_heldCount, std::memory_order_relaxed);
  }
  if (held.frame == nullptr) held.frame = std::make_unique<Packet>(nullptr, 0);
  held.frame->Swap(frame);
}

void SyncHold::Forget(Universe* universe, Held* held) {
  std::vector<Universe*>& list = _addresses[held->address].held;
  // The universe must be in the list, since erasing at end() is undefined; a slot whose address is
  // not 0 guarantees it. The packet stays in the slot for reuse.
  list.erase(std::find(list.begin(), list.end(), universe));
  held->address = 0;
  _counts.held.store(--_heldCount, std::memory_order_relaxed);
}

void SyncHold::SetAside(const std::vector<int>& numbers) {
  auto setAside = [&numbers](const Universe* universe) {
    return std::find(numbers.begin(), numbers.end(), universe->UniverseNo()) != numbers.end();
  };
  for (auto& [universe, held] : _held) {
    // Forget empties the slot but leaves it in _held, so the loop's iterators stay valid.
    if (held.address != 0 && setAside(universe)) Forget(universe, &held);
  }
  for (auto named = _named.begin(); named != _named.end();) {
    if (setAside(named->first)) {
      Unname(named->second);
      named = _named.erase(named);
    } else {
      ++named;
    }
  }
}

void SyncHold::Take(const SyncPacket& packet, int64_t nowMillis) {
  Address& address = _addresses[packet.address];
  // Order counts only while the stream is active: one that comes back after a loss may start from
  // any number.
  if (address.active && E131::IsOldSequence(packet.sequence, address.sequence)) {
    AddOwn(&_counts.outOfOrder, 1);
    return;
  }
  address.sequence = packet.sequence;
  Heard(packet.address, &address, nowMillis);
}

void SyncHold::TakeArtSync(uint32_t sender, int64_t nowMillis) {
  Key key = kArtNetKeys + sender;
  auto found = _addresses.find(key);
  if (found == _addresses.end()) {
    if (_artNetSenders >= kArtSyncSenderLimit) {
      if (MayPrint(nowMillis)) {
        printf("**** Art-Net sender %s: its ArtSync is not followed, as %zu senders' are already.\n",
               SenderText(key).c_str(), kArtSyncSenderLimit);
      }
      return;
    }
    found = _addresses.emplace(key, Address{}).first;
    found->second.artNet = true;
    ++_artNetSenders;
  }
  Heard(key, &found->second, nowMillis);
}

void SyncHold::Heard(Key key, Address* address, int64_t nowMillis) {
  AddOwn(&_counts.received, 1);
  address->heardMillis = nowMillis;
  if (!address->active) {
    address->active = true;
    address->lost = false;
    bool print = MayPrint(nowMillis);
    if (print && address->artNet) {
      printf("Art-Net sender %s: ArtSync found ... its ArtDmx is held for its next ArtSync.\n",
             SenderText(key).c_str());
    } else if (print) {
      printf("Synchronization address %d: found ... data that names it is held for its synchronization packets.\n",
             static_cast<int>(key));
    }
  }
  // The deadline only moves earlier here. Heard at 1000 and again at 1500, an E1.31 stream keeps
  // the deadline 3500; ExpireDue then finds 2000 ms of silence and moves it to 4000.
  _deadlineMillis = std::min(_deadlineMillis, nowMillis + LossMillis(*address));
  Release(address, [](const Packet&) { return true; });
}

void SyncHold::ExpireDue(int64_t nowMillis) {
  if (nowMillis < _deadlineMillis) return;
  _deadlineMillis = kNone;
  for (auto entry = _addresses.begin(); entry != _addresses.end();) {
    Address& address = entry->second;
    int64_t lossMillis = LossMillis(address);
    if (address.active && nowMillis - address.heardMillis < lossMillis) {
      _deadlineMillis = std::min(_deadlineMillis, address.heardMillis + lossMillis);
    } else if (address.active && !Lose(entry->first, &address, nowMillis)) {
      entry = _addresses.erase(entry);
      continue;
    }
    ++entry;
  }
}

bool SyncHold::Lose(Key key, Address* address, int64_t nowMillis) {
  address->active = false;
  address->lost = true;
  bool print = MayPrint(nowMillis);
  if (address->artNet) {
    if (print) {
      printf("Art-Net sender %s: lost, no ArtSync for %" PRId64 " ms ... its ArtDmx is stored as it comes.\n",
             SenderText(key).c_str(), kArtSyncLossMillis);
    }
    // Nothing names a sender's stream: once it holds nothing, it can go.
    Release(address, [](const Packet&) { return true; });
    // The release above emptied the list, so no slot still carries the key of the entry that
    // ExpireDue is about to erase.
    --_artNetSenders;
    return false;
  }
  if (print) {
    printf("Synchronization address %d: lost, no synchronization packet for %" PRId64
           " ms ... data with Force_Synchronization is stored as it comes, other data waits for the packets to "
           "resume.\n",
           static_cast<int>(key), kLossMillis);
  }
  // Frames without the option stay held, and Holds goes on holding newer ones while the address is
  // lost; its next packet releases them all through Heard.
  Release(address, [](const Packet& frame) { return (frame.Options() & E131::kForceSynchronization) != 0; });
  return true;
}

std::string SyncHold::SenderText(Key key) {
  in_addr address{static_cast<in_addr_t>(key - kArtNetKeys)};
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

bool SyncHold::MayPrint(int64_t nowMillis) {
  if (!_lines.Allow(nowMillis)) return false;
  if (long heldBack = _lines.TakeHeldBack()) {
    printf("**** %ld lines of synchronization addresses found or lost were held back meanwhile.\n", heldBack);
  }
  return true;
}

// Under the group lock, so that no pacing pass moves part of the set.
void SyncHold::Release(Address* address, bool (*pick)(const Packet& frame)) {
  if (address->held.empty()) return;
  std::vector<Universe*> kept;
  _universes->Together([&] {
    for (Universe* universe : address->held) {
      Held& held = _held[universe];
      if (!pick(*held.frame)) {
        kept.push_back(universe);
        continue;
      }
      universe->Store(held.frame.get());
      // Forget would erase from the list this loop walks, so the slot is emptied by hand and the
      // list replaced after the loop.
      held.address = 0;
      --_heldCount;
      AddOwn(&_counts.released, 1);
    }
  });
  address->held.swap(kept);
  _counts.held.store(_heldCount, std::memory_order_relaxed);
}
