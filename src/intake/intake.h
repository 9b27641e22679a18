// The intake: each datagram that arrives is checked against the allow-list, classified by
// its protocol's classifier, and what carries levels is merged with the universe's other
// senders, held for its synchronization packet or stored; an ArtPoll is answered. It owns
// those parts, its counters and the one list of timers that bounds its wait. Sockets stay
// outside: the listeners hand it datagrams, one listener per protocol, and a test can too.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "allow_list.h"
#include "artnet_reader.h"
#include "merging.h"
#include "poll_replies.h"
#include "reading.h"
#include "settings.h"
#include "source_directory.h"
#include "sync_hold.h"
#include "timer_list.h"

class Universe;
class UniverseTable;

// Counted by the intake alone and read by the status page. Art-Net's own kinds are in
// ArtNetCounters.
struct IntakeCounters {
  std::atomic<int64_t> received{0};    // every datagram the listening sockets gave
  std::atomic<int64_t> invalid{0};     // on the E1.31 port, not an E1.31 data packet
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

// How long the intake waits, once a datagram has come, for more to take with it: a
// millisecond, which no frame notices beside a pass every `inputPacketGapMS`, and never
// more than a tenth of that gap; none without one.
int ReceiveWindowMicros(int inputPacketGapMS);

class Intake {
 public:
  using Clock = int64_t (*)();

  // Files into the universes of `universes`. `groups` joins and leaves the groups of
  // synchronization addresses; `replies` sends the answers to ArtPoll; `clock` is when
  // datagrams are heard.
  Intake(UniverseTable* universes, SyncHold::Groups groups, PollReplies::Send replies, Clock clock);
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // Takes up `settings`: the parts named in `changes` are made anew, as the settings ask,
  // and the others let go of what they hold for the universes numbered in `setAside`.
  // Under the membership lock held whole once the intake runs.
  void Apply(const GlobalSettings& settings, const IntakeChanges& changes, const std::vector<int>& setAside = {});

  // Hands every ArtPollReply heard on the Art-Net port to `take`, which counts them as its
  // own; set before the intake runs. Without it they count as other OpCodes.
  using NodeReplies = std::function<void(const unsigned char* data, int length, const sockaddr_in& from)>;
  void HandNodeRepliesTo(NodeReplies take) { _nodeReplies = std::move(take); }

  // Whether the allow-list needs the senders' addresses: asked before each receive.
  bool AsksSources() const { return _asksSources.load(std::memory_order_relaxed); }
  // The receive window (ReceiveWindowMicros) of the settings taken up last.
  int WindowMicros() const { return _windowMicros.load(std::memory_order_relaxed); }

  // What a batch left for the listener to do.
  struct Batch {
    bool timers;         // some part keeps time: a receive that times out is expected
    int64_t waitMillis;  // how long the next receive may wait; 0: for ever
  };
  // Files `count` datagrams of `input` taken together, under the membership lock; then
  // looks after the timers. With an allow-list, a datagram taken without its sender's
  // address (in a batch received before the list asked for them) is refused rather than
  // let through unchecked. The listeners of both protocols may call it at once: one batch
  // is filed at a time.
  Batch Take(Input input, const Datagram* datagrams, int count);
  // Frames that Veltrane makes itself may be filed, from threads of their own, by
  // TakeInternal: called before the receive loops start, so that they file one batch at a
  // time with them.
  void AcceptInternalSources();
  // Files `count` E1.31 data packets of a source inside Veltrane (InternalSource) as Take
  // files the network's, past the allow-list, which is for the network's senders; then
  // looks after the timers.
  void TakeInternal(const Datagram* datagrams, int count);

  const IntakeCounters& Counters() const { return _counters; }
  // With ArtNet alone; null otherwise.
  const ArtNetCounters* ArtNetCounts() const {
    return _artNetOn.load(std::memory_order_relaxed) ? &_artNetCounters : nullptr;
  }
  // With Discovery alone; null otherwise.
  const SourceDirectory* Directory() const { return _directory.get(); }
  // With ReceiveSync alone; null otherwise.
  const SyncCounts* Sync() const { return _syncHold == nullptr ? nullptr : &_syncCounts; }
  bool Filters() const { return _allowList != nullptr; }
  // Before the intake goes: leaves every group it joined.
  void LeaveGroups();

 private:
  void File(const Datagram& datagram, const Reading& reading, int64_t nowMillis);
  void FileFrame(const Datagram& datagram, FrameOrigin origin, int64_t nowMillis);
  void FileSync(const Datagram& datagram, const Reading& reading, int64_t nowMillis);
  void FileDiscovery(const Datagram& datagram);
  // A universe's new frame is stored, or with ReceiveSync held for its synchronization
  // packet, or for the ArtSync of `artNetSender` (0: none); either way it is taken from
  // `frame`, which is left holding an older one.
  void Store(Universe* universe, Packet* frame, uint32_t artNetSender = 0);
  void SetUpSyncHold(const GlobalSettings& settings);

  UniverseTable* _universes;
  SyncHold::Groups _groups;
  Clock _clock;
  bool _traced = false;  // a trace setting asks for the lines of datagrams passed over
  bool _ignoreAlternateStartCodes = false;
  // Set before the loops start, and the same on every reload since it waits for a restart;
  // atomic so that a loop may read it while a reload writes it.
  std::atomic<bool> _artNetOn{false};
  // Art-Net has a loop of its own, and so has each further socket of multicast memberships
  // and each internal source.
  std::atomic<bool> _severalLoops{false};
  std::atomic<bool> _internalSources{false};
  std::mutex _taking;  // held while a batch is filed, when several loops file
  IntakeCounters _counters;
  ArtNetCounters _artNetCounters;
  ArtNetReader _artNetReader{&_artNetCounters};
  PollReplies _pollReplies;
  NodeReplies _nodeReplies;
  SyncCounts _syncCounts;
  std::unique_ptr<SyncHold> _syncHold;    // with ReceiveSync alone
  std::unique_ptr<Merging> _merging;      // with MergeSources alone
  std::unique_ptr<AllowList> _allowList;  // with AllowedSources alone
  // With Discovery alone: made once, since a change of it waits for a restart.
  std::unique_ptr<SourceDirectory> _directory;
  std::atomic<bool> _asksSources{false};
  std::atomic<int> _windowMicros{0};
  TimerList _timers;
};
