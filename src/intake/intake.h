// The intake: each datagram that arrives is checked against the allow-list, classified by
// its protocol's classifier, and what carries levels is merged with the universe's other
// senders, held for its synchronization packet or stored. It owns those parts, its counters
// and the one list of timers that bounds its wait. Sockets stay outside: the listener hands
// it datagrams, and a test can too.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "allow_list.h"
#include "merging.h"
#include "reading.h"
#include "settings.h"
#include "sync_hold.h"
#include "timer_list.h"

class Universe;
class UniverseTable;

// Counted by the intake alone and read by the status page.
struct IntakeCounters {
  std::atomic<int64_t> received{0};    // every datagram the listening socket gave
  std::atomic<int64_t> invalid{0};     // not an E1.31 data packet
  std::atomic<int64_t> notData{0};     // E1.31, but not data: synchronization, discovery, other vectors
  std::atomic<int64_t> unexpected{0};  // for a universe that no controller names
  std::atomic<int64_t> refused{0};     // from a sender that AllowedSources leaves out
};

// The parts of the intake that a change of settings makes anew.
struct IntakeChanges {
  bool syncHold = true;   // ReceiveSync
  bool merging = true;    // MergeSources and what goes with it
  bool allowList = true;  // AllowedSources
};

class Intake {
 public:
  using Clock = int64_t (*)();

  // Files into the universes of `universes`. `groups` joins and leaves the groups of
  // synchronization addresses; `clock` is when datagrams are heard.
  Intake(UniverseTable* universes, SyncHold::Groups groups, Clock clock);
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // Takes up `settings`: the parts named in `changes` are made anew, as the settings ask,
  // and the others let go of what they hold for the universes numbered in `setAside`.
  // Under the membership lock held whole once the intake runs.
  void Apply(const GlobalSettings& settings, const IntakeChanges& changes, const std::vector<int>& setAside = {});

  // Whether the allow-list needs the senders' addresses: asked before each receive.
  bool AsksSources() const { return _asksSources.load(std::memory_order_relaxed); }

  // What a batch left for the listener to do.
  struct Batch {
    bool timers;         // some part keeps time: a receive that times out is expected
    int64_t waitMillis;  // how long the next receive may wait; 0: for ever
  };
  // Files `count` datagrams taken together, read by `classify`, under the membership lock;
  // then looks after the timers. With an allow-list, a datagram taken without its sender's
  // address (in a batch received before the list asked for them) is refused rather than let
  // through unchecked.
  Batch Take(Classifier classify, const Datagram* datagrams, int count);

  const IntakeCounters& Counters() const { return _counters; }
  // With ReceiveSync alone; null otherwise.
  const SyncCounts* Sync() const { return _syncHold == nullptr ? nullptr : &_syncCounts; }
  bool Filters() const { return _allowList != nullptr; }
  // Before the intake goes: leaves every group it joined.
  void LeaveGroups();

 private:
  void File(const Datagram& datagram, const Reading& reading, int64_t nowMillis);
  void FileFrame(Packet* packet, int64_t nowMillis);
  // A universe's new frame is stored, or with ReceiveSync held for its synchronization
  // packet; either way it is taken from `frame`, which is left holding an older one.
  void Store(Universe* universe, Packet* frame);
  void SetUpSyncHold(const GlobalSettings& settings);

  UniverseTable* _universes;
  SyncHold::Groups _groups;
  Clock _clock;
  bool _traced = false;  // a trace setting asks for the lines of datagrams passed over
  bool _ignoreAlternateStartCodes = false;
  IntakeCounters _counters;
  SyncCounts _syncCounts;
  std::unique_ptr<SyncHold> _syncHold;    // with ReceiveSync alone
  std::unique_ptr<Merging> _merging;      // with MergeSources alone
  std::unique_ptr<AllowList> _allowList;  // with AllowedSources alone
  std::atomic<bool> _asksSources{false};
  TimerList _timers;
};
