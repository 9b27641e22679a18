// A source of frames made inside Veltrane.
#include "internal_source.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "e131_data.h"
#include "intake.h"

// Turns levels into E1.31 data packets and files them with the intake on the caller's own thread.
// Send and End both go through File, which keeps each universe's last levels and sequence number,
// so that End can repeat them. The packet is built in one buffer that all the universes share, so
// calls must not overlap, even for different universes.
InternalSource::InternalSource(Intake* intake, const unsigned char* cid, std::string name, int priority)
    : _intake(intake), _name(std::move(name)), _priority(priority) {
  std::copy(cid, cid + E131::kCidLength, _cid.begin());
}

void InternalSource::Send(int universe, const unsigned char* slots, int count) {
  File(universe, slots, std::min(count, E131::kMaxSlots), false);
}

void InternalSource::End(int universe) {
  auto stream = _streams.find(universe);
  if (stream == _streams.end()) return;
  File(universe, stream->second.levels.data(), stream->second.count, true);
  // Erased only after File, which reads the levels from this very entry. A later Send begins a new
  // stream, its first packet numbered 1.
  _streams.erase(universe);
}

void InternalSource::File(int universe, const unsigned char* slots, int count, bool terminated) {
  Stream& stream = _streams[universe];
  // The copy is kept before the packet is written: `slots` may be the stream's own levels.
  std::memmove(stream.levels.data(), slots, static_cast<size_t>(count));
  stream.count = count;
  // Wraps from 255 to 0, each universe counting on its own.
  stream.sequence = static_cast<unsigned char>(stream.sequence + 1);
  WriteE131DataHeader({_cid.data(), _name.c_str(), _priority}, _packet);
  E131::WriteShort(_packet + E131::kUniverseOffset, universe);
  _packet[E131::kSequenceOffset] = stream.sequence;
  if (terminated) _packet[E131::kOptionsOffset] = E131::kStreamTerminated;
  std::memcpy(_packet + E131::kFirstSlotOffset, stream.levels.data(), static_cast<size_t>(count));
  int size = E131::kFirstSlotOffset + count;
  WriteE131Lengths(_packet, size);
  Datagram datagram{_packet, size, 0, nullptr, &_store};
  _intake->TakeInternal(&datagram, 1);
}
