// The intake's side of synchronization: data that names a synchronization address is held
// while that address's synchronization packets arrive, and every universe held for the
// address is stored, all together, when its next one comes. An Art-Net sender is a stream
// of its own: once its ArtSync comes, its data is held for the next one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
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
  // An Art-Net sender's, after this long without its ArtSync.
  static constexpr int64_t kArtSyncLossMillis = 4000;
  // No more Art-Net senders than this are followed at once: anyone can send ArtSync from
  // made-up addresses, and each one followed costs a stream.
  static constexpr size_t kArtSyncSenderLimit = 64;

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

  // Stores `frame`, a valid data packet for `universe`, or holds it for its address, or
  // for the ArtSync of the Art-Net sender `artNetSender` (network byte order; 0: the frame
  // is E1.31's). A newer frame of the universe always replaces one it holds. Either way
  // the frame is taken from `frame`, which is left holding an older one.
  void File(Universe* universe, Packet* frame, uint32_t artNetSender = 0);
  // Takes a synchronization packet heard at `nowMillis`.
  void Take(const SyncPacket& packet, int64_t nowMillis);
  // Takes an ArtSync from `sender` (network byte order) heard at `nowMillis`.
  void TakeArtSync(uint32_t sender, int64_t nowMillis);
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
  // Each stream has a key: a synchronization address from 1 to 65535 as itself, an Art-Net
  // sender's address above them.
  using Key = int64_t;
  static constexpr Key kArtNetKeys = Key{1} << 32;
  // A synchronization address that data or packets named, so no more of them than 65535,
  // or an Art-Net sender whose ArtSync came.
  struct Address {
    bool artNet = false;  // an Art-Net sender: no sequence, no group, and lost, data is stored as it comes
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
    Key address = 0;  // 0: nothing held
  };

  // Whether `frame` waits for a synchronization packet of `address`.
  static bool Holds(const Address& address, const Packet& frame);
  static int64_t LossMillis(const Address& address) { return address.artNet ? kArtSyncLossMillis : kLossMillis; }
  // The dotted address of the Art-Net sender keyed `key`.
  static std::string SenderText(Key key);
  // `universe`'s newest data names `address` (0: none), in place of what it named before.
  void Name(Universe* universe, int address);
  void Unname(int address);
  // Drops what `held`, the slot of `universe`, holds: a newer frame replaces it.
  void Forget(Universe* universe, Held* held);
  // Stores the frames held for `address` that `pick` picks, all together.
  void Release(Address* address, bool (*pick)(const Packet& frame));
  // Marks `address` heard at `nowMillis`, found when it was not active, and stores all it holds.
  void Heard(Key key, Address* address, int64_t nowMillis);
  // Marks `address` lost at `nowMillis`; false when it goes as well, as an Art-Net sender does.
  bool Lose(Key key, Address* address, int64_t nowMillis);
  // Holds `frame` for `universe` until `address`, keyed `key`, releases it.
  void Hold(Universe* universe, Packet* frame, Key key, Address* address);
  // Whether a found or lost line may be printed at `nowMillis`; says first how many were
  // held back since the last one.
  bool MayPrint(int64_t nowMillis);

  UniverseTable* _universes;
  Groups _groups;
  int _groupsJoined = 0;
  std::map<Key, Address> _addresses;
  size_t _artNetSenders = 0;                  // of the addresses, Art-Net senders
  std::unordered_map<Universe*, int> _named;  // the address each universe's newest data names, when one does
  std::unordered_map<Universe*, Held> _held;
  long _heldCount = 0;
  int64_t _deadlineMillis = kNone;  // no active stream is lost before this
  RateLimit _lines{kLinesPerMinute, int64_t{60} * 1000};
  SyncCounts& _counts;
};
