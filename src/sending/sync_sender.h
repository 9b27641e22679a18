// A controller's side of synchronization: its outlets are held for the whole of a pass,
// so that the pass sends each of them as it was when the pass began, and once all that the
// pass sent has gone out, one synchronization packet (E1.31's, or an ArtSync) tells the
// controller to show it.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "e131_sync.h"
#include "packet.h"

class Outlet;
class UniverseTable;

class SyncSender {
 public:
  // Synchronizes `outlets` of universes of `table` on universe `address`, numbering its
  // packets on from `*sequence` (a number of its own when null), which must outlive it;
  // address kArtSync sends ArtSyncs, which have neither. From now on the table's pacing
  // passes run under its group lock.
  static constexpr int kArtSync = 0;
  SyncSender(int address, UniverseTable* table, std::vector<Outlet*> outlets, unsigned char* sequence = nullptr);
  SyncSender(const SyncSender&) = delete;
  SyncSender& operator=(const SyncSender&) = delete;
  ~SyncSender();

  int Address() const { return _address; }
  bool InPass() const { return _inPass; }
  // The target at which the pass began: once the burst loop comes back to it, the pass
  // has visited every target.
  size_t Start() const { return _start; }
  // Begins a pass at target `cursor`, holding the outlets.
  void Begin(size_t cursor);
  // A datagram of the pass went out; `datagram` is its full form.
  void NoteSent(const unsigned char* datagram);
  // The pass has visited every target: it owes a synchronization packet when it sent
  // anything, and ends at once when it sent nothing.
  void Conclude();
  bool Owed() const { return _owed; }
  // The owed synchronization packet, with the next sequence number and the CID of the
  // pass's last datagram, or the ArtSync; its octets stay valid until the next call. Ends
  // the pass.
  const unsigned char* Finish(int* length);
  // Ends a pass that its sender left unfinished, releasing the outlets: a successor takes
  // them over as they are.
  void Abandon() {
    if (_inPass) End();
  }
  // Synchronization packets handed out; read by any thread.
  int64_t Sent() const { return _sent.load(std::memory_order_relaxed); }

 private:
  // Releases the outlets, and lets the pacing threads move what they had to leave.
  void End();

  int _address;
  UniverseTable* _table;
  std::vector<Outlet*> _outlets;
  bool _inPass = false;
  bool _owed = false;
  size_t _start = 0;
  int _sentInPass = 0;
  unsigned char _ownSequence = 0;
  unsigned char* _sequence;  // the last sent
  unsigned char _cid[E131::kCidLength] = {};
  unsigned char _packet[E131Sync::kSize] = {};
  std::atomic<int64_t> _sent{0};  // written by the sending thread alone
};
