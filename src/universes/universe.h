// One object per universe number: the hand-off of frames from intake to the senders.
//
// Lock order. The table's pass lock, held by the one pacing pass that runs, comes before
// its membership lock; no one waits for it, the other passes only try it. The table's
// membership lock, when it is held, comes before its group lock, and
// no thread that holds the group lock waits for the membership lock. The group lock, when it
// is taken, comes before any universe lock. A
// universe's _storeMutex may be held while the _sendMutex of one of its outlets is taken,
// never the other way round. No thread takes a _storeMutex or a controller's wake-up lock
// while it holds a _sendMutex, and no universe or outlet lock is held while a wake-up lock
// is taken. The Art-Net node check's lock, and a watch's after it, may be taken under the
// membership lock and under nothing else, and no other lock is taken while they are held.
// The same holds for discovery's source directory lock. A power budget's record of its
// dimmed time may be taken under any of these but the outlet and wake-up locks, and no lock
// is taken while it is held.
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class Outlet;
class Packet;
class PendingSet;
class RingList;
class SourceMerge;
class StoreSignal;
class Wakeup;

// Who consumes a universe's frames: a controller. The first that names the universe owns
// it; with fan-out every consumer has an outlet of its own.
struct UniverseOwner {
  int id = 0;                // named in the trace line of a store
  bool traced = false;       // the owner is the traced controller: its stores are traced
  Wakeup* wakeup = nullptr;  // rung once its send slot has been filled
  int key = 0;               // tells the controller apart from every other, and stays across reloads
};

class Universe {
 public:
  // Universe number `universe`, traced itself when `traced`; its stores are counted in
  // `stores`, which must outlive it. It has no outlet until one is asked for.
  Universe(int universe, bool traced, const UniverseOwner& owner, StoreSignal* stores);
  Universe(const Universe&) = delete;
  Universe& operator=(const Universe&) = delete;
  ~Universe();

  // The outlet through which `consumer` hands out this universe as universe `output`:
  // with `fanOut`, one of its own for each output number, found again when it asks once
  // more; without, the one outlet that every consumer shares. Null, with a line, when it
  // could not be made. Made before the threads start, or under the membership lock held
  // whole.
  Outlet* OutletFor(const UniverseOwner& consumer, int output, bool fanOut);
  const std::vector<std::unique_ptr<Outlet>>& Outlets() const { return _outlets; }

  // A reload lists the universe anew, under the membership lock held whole: Unclaim forgets
  // who asked for it and its outlets, the first owner to Claim it owns it, and the outlets
  // nobody asked for are then dropped. Returns whether it is claimed.
  void Unclaim(bool traced);
  void Claim(const UniverseOwner& owner);
  bool Claimed() const { return _claimed; }
  void DropUnclaimedOutlets();
  // Forgets the frame it holds once no controller lists it: should it be listed again, what
  // it sends is what comes in from then on, not levels from before.
  void SetAside();
  // Has the next pacing pass move the newest frame, if there is one, into the outlets that
  // have not taken it: those made since it came. Returns whether there is one; the caller
  // then wakes the pacing threads, once for every universe it offers.
  bool OfferNewest();

  // Keeps the universe's mark of a frame not yet moved in `pending` too, at `position`.
  // Called before any store.
  void JoinPendingSet(PendingSet* pending, int position);

  int UniverseNo() const { return _universe; }
  long InCount() const { return _inCount.load(std::memory_order_relaxed); }
  // Hand-outs through every outlet.
  long OutCount() const;
  bool Trace() const { return _trace.load(std::memory_order_relaxed); }
  int OwnerId() const { return _owner.id; }
  // When a datagram was last stored here, on the monotonic clock; 0 before the first.
  int64_t LastStoredMillis() const { return _lastStoredMillis.load(std::memory_order_relaxed); }

  // Takes `packet`'s datagram as the newest frame by exchanging it with the frame held
  // before, which the caller gets back in `packet` to reuse: a datagram is copied once, as
  // it is taken in, however many hands it passes through.
  void Store(Packet* packet);
  // Counts a packet with start code `code` (not 0) that is not to become this universe's
  // frame because of `setting`, and reports the first of each code (each one at the debug
  // level). Intake thread only.
  void DropAlternateStartCode(int code, const char* setting);
  // The merge of the universe's senders, when sources are merged: the intake stores what
  // it composes. Null otherwise.
  SourceMerge* Merge() const { return _merge.get(); }
  void AttachMerge(std::unique_ptr<SourceMerge> merge);
  long AlternateCount() const { return _alternateCount.load(std::memory_order_relaxed); }
  // Packets stored with the Stream_Terminated option.
  long TerminatedCount() const { return _terminatedCount.load(std::memory_order_relaxed); }
  // Moves a frame stored since the last move into the send slot of every outlet, and lists
  // their consumers in `rings` to be rung; a held outlet keeps what it has until it is
  // released.
  void MoveNewFrame(RingList* rings);

 private:
  // Marks the receive slot as holding a frame not yet moved, or not; under _storeMutex.
  void MarkNew(bool isNew);

  std::mutex _storeMutex;
  int _universe;
  std::atomic<bool> _trace;  // read by the senders as they go, changed by a reload
  UniverseOwner _owner;      // changed under the membership lock held whole
  bool _claimed = true;      // likewise; made for the owner that asked for it
  StoreSignal* _stores;
  Packet* _receivedPacket = nullptr;
  // The receive slot's frame went to the universe's only outlet by exchange: what the slot
  // holds now is no frame. Under _storeMutex.
  bool _receivedTaken = false;
  uint64_t _stored = 0;                           // frames stored, the number of the newest; under _storeMutex
  std::vector<std::unique_ptr<Outlet>> _outlets;  // changed under the membership lock held whole
  std::unique_ptr<SourceMerge> _merge;
  PendingSet* _pending = nullptr;  // where the universe's table keeps _newData by place; null outside one
  std::atomic<long> _inCount{0};
  std::atomic<long> _droppedOutCount{0};  // hand-outs through outlets since dropped
  std::atomic<int64_t> _lastStoredMillis{0};
  std::atomic<long> _alternateCount{0};
  std::atomic<long> _terminatedCount{0};
  std::bitset<256> _alternateReported;  // intake thread only: start codes already reported
  int _position = 0;                    // the universe's place in _pending
  // Some outlet has not taken the newest frame. Written under _storeMutex; read without it
  // to skip an idle universe.
  std::atomic<bool> _newData{false};
};
