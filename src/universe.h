// One object per universe number: the hand-off of frames from intake to the senders.
//
// Lock order. The table's group lock, when it is taken, comes before any universe lock. A
// universe's _storeMutex may be held while its _sendMutex is taken, never the other way round. No thread takes a
// _storeMutex or a controller's wake-up lock while it holds a _sendMutex, and no universe lock is held while a wake-up
// lock is taken.
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <mutex>

class Packet;
class PendingSet;
class SourceMerge;
class StoreSignal;
class Wakeup;
class WireForm;

// Who consumes a universe's frames: the controller that named it first.
struct UniverseOwner {
  int id = 0;                // named in the trace line of a store
  bool traced = false;       // the owner is the traced controller: its stores are traced
  Wakeup* wakeup = nullptr;  // rung once the send slot has been filled
};

class Universe {
 public:
  // Universe number `universe`, traced itself when `traced`; its stores are counted in
  // `stores`, which must outlive it.
  Universe(int universe, bool traced, const UniverseOwner& owner, StoreSignal* stores);
  Universe(const Universe&) = delete;
  Universe& operator=(const Universe&) = delete;
  ~Universe();

  // Keeps the universe's mark of a frame not yet moved in `pending` too, at `position`.
  // Called before any store.
  void JoinPendingSet(PendingSet* pending, int position);

  int UniverseNo() const { return _universe; }
  long InCount() const { return _inCount.load(std::memory_order_relaxed); }
  long OutCount() const { return _outCount.load(std::memory_order_relaxed); }
  bool Trace() const { return _trace; }
  int OwnerId() const { return _owner.id; }
  // When a datagram was last stored here, on the monotonic clock; 0 before the first.
  int64_t LastStoredMillis() const { return _lastStoredMillis.load(std::memory_order_relaxed); }

  void Store(const Packet* packet);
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
  // Moves a frame stored since the last move into the send slot and rings the owner; a held
  // universe keeps it until it is released.
  void BufferData();
  // A controller that synchronizes its universes holds them for the whole of a pass, so
  // that the pass sends them as they were when it began. Under the table's group lock.
  void Hold() { _holds.fetch_add(1, std::memory_order_relaxed); }
  void Release() { _holds.fetch_sub(1, std::memory_order_relaxed); }
  // Whether a frame has been stored that no pass has moved yet.
  bool HasNewData() const { return _newData.load(std::memory_order_acquire); }
  // Whether the send slot holds a frame that may be handed out: once a terminated stream's
  // packet has gone out, nothing is until a new frame is moved.
  bool IsReady();
  bool IsChanged() const;
  // Milliseconds since the last hand-out; the largest value before the first, which is
  // overdue by any interval.
  int64_t MillisSinceSent() const;
  // Whether anything was ever handed out: before that there is nothing to re-send.
  bool HasBeenSent() const { return OutCount() > 0; }
  // Whether the last hand-out ended its sender's stream, with no frame moved since: it is
  // not to be sent again.
  bool Silenced() const { return _silenced.load(std::memory_order_acquire); }
  // One hand-out: records the send slot as sent and steps the sequence number, then
  // prepares the outgoing copy (trimmed against the previous hand-out, adjusted, in
  // `form`) in a packet that belongs to the calling thread. Returns that copy's bytes and
  // writes their count to *length; they stay valid until the same thread's next hand-out,
  // and nobody frees them. Returns null, with *length untouched, when there is nothing to
  // hand out.
  const unsigned char* GetPacket(const WireForm& form, int* length);

 private:
  void Sent();
  void IncrementSequenceNumber();
  // Marks the receive slot as holding a frame not yet moved, or not; under _storeMutex.
  void MarkNew(bool isNew);

  static constexpr int64_t kNeverSent = -1;

  std::mutex _storeMutex;
  std::mutex _sendMutex;
  int _universe;
  bool _trace;
  UniverseOwner _owner;
  StoreSignal* _stores;
  Packet* _lastSentPacket = nullptr;
  Packet* _e131Packet = nullptr;
  Packet* _receivedPacket = nullptr;
  std::atomic<int64_t> _lastSentMillis{kNeverSent};
  std::unique_ptr<SourceMerge> _merge;
  PendingSet* _pending = nullptr;  // where the universe's table keeps _newData by place; null outside one
  std::atomic<long> _inCount{0};
  std::atomic<long> _outCount{0};
  std::atomic<int64_t> _lastStoredMillis{0};
  std::atomic<long> _alternateCount{0};
  std::atomic<long> _terminatedCount{0};
  std::bitset<256> _alternateReported;  // intake thread only: start codes already reported
  int _position = 0;                    // the universe's place in _pending
  std::atomic<int> _holds{0};           // written and read under the table's group lock
  // Whether the send slot holds a frame whose data differs from the last hand-out's (false
  // while it is empty). Written under _sendMutex when either changes, rather than worked
  // out on every visit of every sender.
  std::atomic<bool> _changed{false};
  std::atomic<bool> _newData{false};  // written under _storeMutex; read without it to skip an idle universe
  // The last hand-out ended its sender's stream and no frame has been moved since. Written
  // under _sendMutex.
  std::atomic<bool> _silenced{false};
  unsigned char _sequenceNumber = 0;  // guarded by _sendMutex: one counter for every sender
};
