// A DDP controller's side of sending: its universes laid end to end in one channel space,
// the ranges that a pass changed, and the packets that carry them, the last of each frame
// with PUSH.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ddp.h"

class DdpSender {
 public:
  // `universes` universes of `channelsPerUniverse` octets each, sent at most `maxData`
  // octets to a packet, numbered on from `*sequence` (a number of its own when null),
  // which must outlive it.
  DdpSender(size_t universes, int channelsPerUniverse, int maxData, unsigned char* sequence = nullptr);

  // Copies the levels of a hand-out of the `index`-th universe (`datagram`, `length` octets,
  // in the full E1.31 form) into its range and marks them for the frame being gathered. A
  // frame is gathered in increasing `index`, and only while no packet of the last one is
  // pending. Data with another start code than 0 is not levels and leaves the space as it is.
  void Place(size_t index, const unsigned char* datagram, int length);
  // Places the `index`-th universe as a copy of the `first`-th (an earlier one), when the
  // frame being gathered placed that one: a universe listed twice fills both its ranges.
  void Repeat(size_t first, size_t index);
  // Whether packets of the frame are left to send.
  bool Pending() const { return !_runs.empty(); }
  // The frame's next packet, header and data; its bytes stay valid until the next call.
  const unsigned char* Next(int* length);

  // Where the packet last handed out begins in the channel space, and whether it ends
  // its frame; for the trace lines.
  uint32_t LastOffset() const { return _lastOffset; }
  bool LastPushed() const { return _lastPushed; }
  // Read by any thread.
  int64_t Packets() const { return _packets.load(std::memory_order_relaxed); }
  int64_t Pushes() const { return _pushes.load(std::memory_order_relaxed); }

 private:
  // Marks octets [begin, end) of the space for the frame being gathered.
  void Mark(uint32_t begin, uint32_t end);

  // Octets [begin, end) of the channel space.
  struct Run {
    uint32_t begin;
    uint32_t end;
  };

  uint32_t _channelsPerUniverse;
  int _maxData;
  std::vector<unsigned char> _space;
  std::vector<Run> _runs;     // the frame's changed ranges in order, adjacent ones joined
  std::vector<bool> _placed;  // by universe: placed in the frame being gathered
  size_t _run = 0;            // the run that the next packet comes from
  uint32_t _at = 0;           // where in the space the next packet begins
  unsigned char _ownSequence = 0;
  unsigned char* _sequence;  // the last sent
  uint32_t _lastOffset = 0;
  bool _lastPushed = false;
  unsigned char _packet[Ddp::kLargestPacket] = {};
  std::atomic<int64_t> _packets{0};  // written by the sending thread alone
  std::atomic<int64_t> _pushes{0};
};
