// A source of frames made inside Veltrane (a test pattern, a show played back): a sender of
// the intake like any other, under a CID, name and priority of its own, so that merging,
// priorities, synchronization, shaping and pacing treat its frames as they treat the
// sequencer's.
#pragma once

#include <array>
#include <map>
#include <string>

#include "packet.h"

class Intake;

class InternalSource {
 public:
  // Files into `intake`, which must have accepted internal sources, under `cid`
  // (E131::kCidLength octets), `name` (at most 63 octets) and `priority` (0 to 200).
  InternalSource(Intake* intake, const unsigned char* cid, std::string name, int priority);
  InternalSource(const InternalSource&) = delete;
  InternalSource& operator=(const InternalSource&) = delete;

  // Files `count` slots (at most 512) of levels for `universe` as the source's next data
  // packet of it. From one thread at a time.
  void Send(int universe, const unsigned char* slots, int count);
  // Files the end of its stream of `universe`: its last levels again, marked
  // Stream_Terminated. Nothing when it never sent the universe.
  void End(int universe);

 private:
  void File(int universe, const unsigned char* slots, int count, bool terminated);

  Intake* _intake;
  std::array<unsigned char, E131::kCidLength> _cid{};
  std::string _name;
  int _priority;
  struct Stream {
    unsigned char sequence = 0;  // the last sent
    std::array<unsigned char, E131::kMaxSlots> levels{};
    int count = 0;
  };
  std::map<int, Stream> _streams;  // by universe
  unsigned char _packet[E131::kMaxPacketSize] = {};
  Packet _store{nullptr, 0};  // what the intake takes a frame from by exchange
};
