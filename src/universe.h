// One object per universe number: the hand-off of frames from intake to the senders.
//
// Lock order. A universe's _storeMutex may be held while its _sendMutex is taken, never
// the other way round. A controller's _mutex may be held while a universe's _sendMutex is
// taken; no thread takes a _storeMutex or a controller's _mutex while it holds a
// _sendMutex, and no universe lock is held while a controller's _mutex is taken.
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <list>
#include <mutex>

#include "udp.h"

class Controller;
class Packet;
class PendingSet;

class Universe {
 public:
  // A universe owned by `owner`: traced when it is the owner's trace universe, and, when
  // every universe sends through a socket of its own, sending to the owner's address.
  Universe(Controller* owner, int universe);
  Universe(const Universe&) = delete;
  Universe& operator=(const Universe&) = delete;

  // Registers universe number `universe` under `owner` unless the list has it already.
  // Returns the universe of that number, or null when it could not be created.
  static Universe* CreateUniverse(Controller* owner, std::list<Universe*>* universes, int universe);
  static Universe* GetUniverse(std::list<Universe*>* universes, int universe);
  static void PrintUniverses(std::list<Universe*>* universes);
  static void PrintUniversesStats(std::list<Universe*>* universes);

  int UniverseNo() const { return _universe; }
  long InCount() const { return _inCount.load(std::memory_order_relaxed); }
  long OutCount() const { return _outCount.load(std::memory_order_relaxed); }
  bool Trace() const { return _trace; }
  int OwnerId() const;
  // When a datagram was last stored here, on the monotonic clock; 0 before the first.
  int64_t LastStoredMillis() const { return _lastStoredMillis.load(std::memory_order_relaxed); }

  void Store(const Packet* packet, bool debug);
  // Counts a packet with start code `code` (not 0) that is not to become this universe's
  // frame, and reports the first of each code (each one with `debug`). Intake thread only.
  void DropAlternateStartCode(int code, bool debug);
  long AlternateCount() const { return _alternateCount.load(std::memory_order_relaxed); }
  void BufferData();
  // BufferData for every universe of `universes` that holds a frame not yet moved, in list
  // order; the others are passed over many at a time rather than visited one by one.
  static void BufferNewData(const std::list<Universe*>* universes);
  bool IsReady();
  bool IsChanged() const;
  int MillisSinceSent() const;
  // Whether anything was ever handed out: before that there is nothing to re-send.
  bool HasBeenSent() const { return OutCount() > 0; }
  // One hand-out: records the send slot as sent and steps the sequence number, then
  // prepares the outgoing copy (trimmed against the previous hand-out, adjusted, in the
  // chosen form) in a packet that belongs to the calling thread. Returns that copy's bytes
  // and writes their count to *length; they stay valid until the same thread's next
  // hand-out, and nobody frees them. Returns null, with *length untouched, when there is
  // nothing to hand out.
  const unsigned char* GetPacket(int* length, bool minimalHeader, bool trim, int brightness, int white);
  // A hand-out sent through this universe's own socket (and to the mirror), counted in the
  // calling sender's `counters`; returns its length.
  int Send(bool minimalHeader, bool trim, int brightness, int white, SendCounters* counters);

  // The millisecond clock: the low 20 bits of the seconds since the epoch, in milliseconds,
  // plus the milliseconds of the current second. It wraps every 1,048,576 seconds.
  static int getMilliCount();
  // Milliseconds from clock reading `from` to clock reading `to`, across one wrap.
  static int ElapsedMillis(int from, int to);

  static int CopyToIP(const char* address, bool uniquePortPerOutput, int port, int ttl);

  // How many packets have been stored into any universe so far. A pacing thread that sees
  // the same count as at the start of its previous pass knows there is nothing to move.
  static unsigned long StoreCount() { return _storeCount.load(std::memory_order_seq_cst); }
  // Blocks until StoreCount() differs from `count`, so that an idle pacing thread costs
  // nothing until there is something to move.
  static void WaitForStoreAfter(unsigned long count);

 private:
  void Sent();
  void IncrementSequenceNumber();
  // Marks the receive slot as holding a frame not yet moved, or not; under _storeMutex.
  void MarkNew(bool isNew);

  static std::atomic<unsigned long> _storeCount;
  // Pacing threads blocked in WaitForStoreAfter, so that a store wakes them only then.
  static std::atomic<int> _storeWaiters;

  std::mutex _storeMutex;
  std::mutex _sendMutex;
  UdpDestination _destination;  // opened only when every universe has a socket of its own
  Controller* _controller;
  int _universe;
  Packet* _lastSentPacket = nullptr;
  Packet* _e131Packet = nullptr;
  Packet* _receivedPacket = nullptr;
  // Whether the send slot holds a frame whose data differs from the last hand-out's (false
  // while it is empty). Written under _sendMutex when either changes, rather than worked
  // out on every visit of every sender.
  std::atomic<bool> _changed{false};
  std::atomic<int> _lastSentMillis{0};
  std::atomic<bool> _newData{false};  // written under _storeMutex; read without it to skip an idle universe
  PendingSet* _pending = nullptr;     // where the universe's list keeps _newData by place; null outside one
  int _position = 0;                  // the universe's place in that list
  bool _trace;
  std::atomic<long> _inCount{0};
  std::atomic<long> _outCount{0};
  std::atomic<int64_t> _lastStoredMillis{0};
  std::atomic<long> _alternateCount{0};
  std::bitset<256> _alternateReported;  // intake thread only: start codes already reported
  unsigned char _sequenceNumber = 0;    // guarded by _sendMutex: one counter for every sender
};
