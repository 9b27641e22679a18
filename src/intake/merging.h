// The intake's side of merging senders: packets with levels go through their universe's
// merge, and senders that fall silent are dropped even while no datagram comes.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>

#include "source_merge.h"

class Packet;
class Universe;
class UniverseTable;

// What becomes of a universe's new frame.
using FrameStore = std::function<void(Universe* universe, Packet* frame)>;

class Merging {
 public:
  // Gives every universe of `universes` a merge whose senders are lost after
  // `timeoutMillis` of silence; the frames the merges make go to `store`, as sent by the
  // source `cid` (16 octets) named `name`, whichever sender won. Taken down, it takes the
  // merges away again.
  Merging(UniverseTable* universes, int64_t timeoutMillis, const unsigned char* cid, const char* name,
          FrameStore store);
  Merging(const Merging&) = delete;
  Merging& operator=(const Merging&) = delete;
  ~Merging();
  // Gives a merge to every universe that has none: those a reload listed.
  void Cover();

  // Takes a valid data packet with start code 0 for `universe`, heard at `nowMillis` from
  // `origin`, and hands on the universe's new frame when it has one. What `packet` holds
  // afterwards is no longer its datagram.
  void File(Universe* universe, Packet* packet, int64_t nowMillis, FrameOrigin origin = {});
  // Drops the senders silent for the timeout, once the first of them may be.
  void ExpireDue(int64_t nowMillis);
  // How long the intake may wait for a datagram before it looks for silent senders: 0
  // while there is no sender to lose, when it may wait for ever.
  int64_t WaitMillis() const { return _deadlineMillis == kNone ? 0 : _tickMillis; }

 private:
  static constexpr int64_t kNone = std::numeric_limits<int64_t>::max();

  // Hands on a merge's new frame as sent from the merged source.
  void Store(Universe* universe, Packet* frame);

  UniverseTable* _universes;
  FrameStore _store;
  unsigned char _cid[16];
  const char* _name;
  int64_t _timeoutMillis;
  int64_t _tickMillis;              // a tenth of the timeout: how late a loss may be seen
  int64_t _deadlineMillis = kNone;  // no sender falls silent before this
};
