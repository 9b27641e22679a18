// One way out of a universe: the send side that one consumer of its frames hands out
// from. A universe has one for every consumer with fan-out, and one that all of them share
// without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>

class Packet;
class Wakeup;
class WireForm;

class Outlet {
 public:
  // Rings `wakeup` (may be null) once its send slot has been filled. With fan-out it is
  // found by `consumer`, which names one controller across reloads, and by `output`, the
  // number its hand-outs leave as.
  Outlet(int consumer, Wakeup* wakeup, int output) : _consumer(consumer), _wakeup(wakeup), _output(output) {}
  Outlet(const Outlet&) = delete;
  Outlet& operator=(const Outlet&) = delete;
  ~Outlet();

  // What tells one consumer's outlet from another's.
  int Consumer() const { return _consumer; }
  int Output() const { return _output; }

  // Whether a controller has asked for the outlet since its universe was last relisted:
  // one that nobody asked for is dropped. The first to ask is the one rung from then on,
  // which lets a controller's successor take over its outlets, frames, clocks and sequence
  // numbers as they stand. Under the table's membership lock, held whole.
  bool Claimed() const { return _claimed; }
  void Unclaim() { _claimed = false; }
  void Claim(Wakeup* wakeup);

  // Fills the send slot with `frame`, the universe's frame number `number`, unless it holds
  // that one already. Returns whether it does now: false while it is held, or when no copy
  // could be made. Under the universe's store lock.
  bool Take(const Packet* frame, uint64_t number);
  // As Take, but the frame moves in by exchanging packets with `*frame`, which is left
  // holding what the send slot held before (perhaps nothing): for the only outlet of a
  // universe, which then needs no copy of its own.
  bool TakeByExchange(Packet** frame, uint64_t number);
  // Copies the frame in the send slot into `*into` (made when null), to give a universe
  // back the frame an exchange took; false when there is none or no copy could be made.
  bool CopySlotInto(Packet** into);
  // The consumer to ring if Take filled the send slot since this was last asked, or null.
  // Under no universe or outlet lock.
  Wakeup* TakeRing();

  // A controller that synchronizes its universes holds them for the whole of a pass, so
  // that the pass sends them as they were when it began. Under the table's group lock.
  void Hold() { _holds.fetch_add(1, std::memory_order_relaxed); }
  void Release() { _holds.fetch_sub(1, std::memory_order_relaxed); }
  bool Held() const { return _holds.load(std::memory_order_relaxed) > 0; }
  // A move passed over a held outlet, which now waits for the pass after its release.
  void PassOver() { _passedOver.store(true, std::memory_order_relaxed); }
  bool PassedOver() const { return _passedOver.load(std::memory_order_relaxed); }

  long OutCount() const { return _outCount.load(std::memory_order_relaxed); }
  // Whether the send slot holds a frame that may be handed out: once a terminated stream's
  // packet has gone out, nothing is until a new frame is moved.
  // Read without the lock: a change that lands just after is followed by a ring of the
  // consumer's doorbell, whose next burst sees it.
  bool IsReady() const;
  bool IsChanged() const { return _changed.load(std::memory_order_acquire); }
  // Milliseconds from the last hand-out to `nowMillis`, on the monotonic clock; the largest
  // value before the first, which is overdue by any interval.
  int64_t MillisSinceSent(int64_t nowMillis) const {
    int64_t sent = _lastSentMillis.load(std::memory_order_relaxed);
    return sent == kNeverSent ? std::numeric_limits<int64_t>::max() : nowMillis - sent;
  }
  // Whether anything was ever handed out: before that there is nothing to re-send.
  bool HasBeenSent() const { return OutCount() > 0; }
  // Whether the last hand-out ended its sender's stream, with no frame moved since: it is
  // not to be sent again.
  bool Silenced() const { return _silenced.load(std::memory_order_acquire); }
  // One hand-out: records the send slot as sent and steps the sequence number, then
  // prepares the outgoing copy (numbered `universe` when that is not 0, trimmed against the
  // previous hand-out unless `whole`, adjusted, in `form`) in `outgoing`, which belongs to
  // the caller. Returns that copy's bytes, which lie in `outgoing`, and writes their count
  // to *length. Returns null, with *length untouched, when there is nothing to hand out or
  // `outgoing` is null.
  const unsigned char* GetPacket(const WireForm& form, int universe, Packet* outgoing, int* length, bool whole = false);
  // The universe's number of the frame in the send slot (0 before the first): a reader that
  // keeps it knows when there is a new one to look at. Read without the lock.
  uint64_t Moved() const { return _moved.load(std::memory_order_acquire); }
  // Runs `read` on the frame in the send slot (when it holds one) under the send lock, and
  // returns its number.
  template <typename Read>
  uint64_t ReadSlot(Read read) {
    std::lock_guard<std::mutex> lock(_sendMutex);
    if (_e131Packet != nullptr) read(*_e131Packet);
    return _moved.load(std::memory_order_relaxed);
  }
  // The last hand-out again, marked as the end of the stream and numbered on from it, to
  // tell a controller that no more of this universe comes: as GetPacket, but untrimmed and
  // not counted as a hand-out. Null when nothing was ever handed out.
  const unsigned char* EndStream(const WireForm& form, int universe, Packet* outgoing, int* length);

 private:
  // Take's bookkeeping around `put`, which puts the frame into the send slot under the
  // lock and returns whether it did.
  template <typename Put>
  bool Fill(uint64_t number, Put put);
  const unsigned char* Prepare(const WireForm& form, int universe, bool ending, bool whole, Packet* outgoing,
                               int* length);
  void Sent();

  static constexpr int64_t kNeverSent = -1;

  std::mutex _sendMutex;
  int _consumer;
  Wakeup* _wakeup;  // changed under the membership lock held whole, read under it held at all
  int _output;
  bool _claimed = true;  // made for the controller that asked for it
  // What the last hand-out sent: the send slot itself while it has sent the frame it holds
  // (a hand-out then only says so), or else the frame that the slot held before, which
  // Take moves here by exchanging the two packets rather than copying.
  const Packet* LastSent() const { return _slotSent ? _e131Packet : _lastSentPacket; }

  Packet* _lastSentPacket = nullptr;  // the record of the last hand-out, unless _slotSent
  Packet* _e131Packet = nullptr;
  bool _slotSent = false;  // under _sendMutex
  // The universe's number of the frame in the send slot: written under its store lock and
  // _sendMutex, read under either, or by Moved.
  std::atomic<uint64_t> _moved{0};
  std::atomic<int64_t> _lastSentMillis{kNeverSent};
  std::atomic<long> _outCount{0};
  std::atomic<int> _holds{0};  // written and read under the table's group lock
  std::atomic<bool> _passedOver{false};
  std::atomic<bool> _filled{false};  // filled since the consumer was last rung
  std::atomic<bool> _full{false};    // the send slot holds a frame; written under _sendMutex
  // Whether the send slot holds a frame whose data differs from the last hand-out's (false
  // while it is empty). Written under _sendMutex when either changes, rather than worked
  // out on every visit of every sender.
  std::atomic<bool> _changed{false};
  // The last hand-out ended its sender's stream and no frame has been moved since. Written
  // under _sendMutex.
  std::atomic<bool> _silenced{false};
  unsigned char _sequenceNumber = 0;  // guarded by _sendMutex: one counter for every sender that shares the outlet
};
