// The intake's side of synchronization: data that names a synchronization address is held
// while that address's synchronization packets arrive, and every universe held for the
// address is stored, all together, when its next one comes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "console.h"

class Packet;
class Universe;
class UniverseTable;
struct SyncPacket;

// Counted by the intake thread and read by the status page.
struct SyncCounts {
  std::atomic<int64_t> received{0};    // synchronization packets taken
  std::atomic<int64_t> outOfOrder{0};  // older than the last of their address, not taken
  std::atomic<int64_t> held{0};        // universes held at the moment
  std::atomic<int64_t> released{0};    // frames stored when their synchronization packet came
};

class SyncHold {
 public:
  // A synchronization stream is lost after this long without one of its packets.
  static constexpr int64_t kLossMillis = 2500;

  // Where the packets of a synchronization address come from: its group is joined while the
  // newest data of some universe names the address, and left when none does any more.
  // Either may be empty; `join` says whether it joined.
  struct Groups {
    std::function<bool(int address)> join;
    std::function<void(int address)> leave;
  };
  // No more groups than this are joined for synchronization addresses: any sender can name
  // as many as it likes, and each group costs a membership.
  static constexpr int kGroupLimit = 64;

  // Holds data for universes of `universes`, counting in `counts`, which outlive it.
  SyncHold(UniverseTable* universes, SyncCounts* counts, Groups groups);
  SyncHold(const SyncHold&) = delete;
  SyncHold& operator=(const SyncHold&) = delete;
  ~SyncHold();

  // Stores `frame`, a valid data packet for `universe`, or holds it for its address. A
  // newer frame of the universe always replaces one it holds. Either way the frame is
  // taken from `frame`, which is left holding an older one.
  void File(Universe* universe, Packet* frame);
  // Takes a synchronization packet heard at `nowMillis`.
  void Take(const SyncPacket& packet, int64_t nowMillis);
  // Drops what it holds for the universes numbered in `numbers`, which no controller lists
  // any more: listed again, they send only what arrives afterwards. What their data named
  // is no longer named by them.
  void SetAside(const std::vector<int>& numbers);
  // Leaves every group it joined, before it goes.
  void LeaveGroups();
  // Marks the streams silent for kLossMillis as lost.
  void ExpireDue(int64_t nowMillis);
  // How long the intake may wait for a datagram before it looks for lost streams: 0
  // while none is active, when it may wait for ever.
  int64_t WaitMillis() const { return _deadlineMillis == kNone ? 0 : kTickMillis; }

 private:
  static constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
  static constexpr int64_t kTickMillis = 100;  // how late a loss may be seen
  // Any sender can name new addresses, each worth a found and a lost line: a budget keeps
  // a flood of them from filling the log.
  static constexpr int kLinesPerMinute = 20;
  // A synchronization address that data or packets named: 1 to 65535, so no more of them.
  struct Address {
    bool active = false;  // its packets arrive
    bool lost = false;    // they did, and stopped
    int namedBy = 0;      // universes whose newest data names it
    bool joined = false;  // its group is joined
    int sequence = 0;
    int64_t heardMillis = 0;
    std::vector<Universe*> held;
  };
  // A universe's held frame. The packet stays when nothing is held, to be reused.
  struct Held {
    std::unique_ptr<Packet> frame;
    int address = 0;  // 0: nothing held
  };

  // Whether `frame` waits for a synchronization packet of `address`.
  static bool Holds(const Address& address, const Packet& frame);
  // `universe`'s newest data names `address` (0: none), in place of what it named before.
  void Name(Universe* universe, int address);
  void Unname(int address);
  // Drops what `held`, the slot of `universe`, holds: a newer frame replaces it.
  void Forget(Universe* universe, Held* held);
  // Stores the frames held for `address` that `pick` picks, all together.
  void Release(Address* address, bool (*pick)(const Packet& frame));
  // Whether a found or lost line may be printed at `nowMillis`; says first how many were
  // held back since the last one.
  bool MayPrint(int64_t nowMillis);

  UniverseTable* _universes;
  Groups _groups;
  int _groupsJoined = 0;
  std::map<int, Address> _addresses;
  std::unordered_map<Universe*, int> _named;  // the address each universe's newest data names, when one does
  std::unordered_map<Universe*, Held> _held;
  long _heldCount = 0;
  int64_t _deadlineMillis = kNone;  // no active stream is lost before this
  RateLimit _lines{kLinesPerMinute, int64_t{60} * 1000};
  SyncCounts& _counts;
};
