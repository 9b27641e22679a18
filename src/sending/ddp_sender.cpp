// A DDP controller's side of sending.
#include "ddp_sender.h"

#include <algorithm>
#include <cstring>

#include "counter.h"
#include "packet.h"

// Gathers a frame's levels into one flat buffer, then cuts the changed ranges into packets. Place
// and Repeat write a universe's octets and pass the range to Mark, which builds the list of runs.
// Next walks that list through _run and _at, and its last packet empties it, so Pending turns
// false and the next frame can be gathered.
DdpSender::DdpSender(size_t universes, int channelsPerUniverse, int maxData, unsigned char* sequence)
    : _channelsPerUniverse(static_cast<uint32_t>(channelsPerUniverse)),
      _maxData(maxData),
      _space(universes * _channelsPerUniverse),
      _placed(universes),
      _sequence(sequence != nullptr ? sequence : &_ownSequence) {}

void DdpSender::Place(size_t index, const unsigned char* datagram, int length) {
  if (length <= E131::kFirstSlotOffset || datagram[E131::kStartCodeOffset] != 0) return;
  // A short datagram changes only the slots it carries: with 512 channels, 100 slots for index 2
  // mark [1024, 1124), and the rest keep their earlier levels.
  uint32_t slots = std::min(static_cast<uint32_t>(length - E131::kFirstSlotOffset), _channelsPerUniverse);
  auto begin = static_cast<uint32_t>(index) * _channelsPerUniverse;
  memcpy(_space.data() + begin, datagram + E131::kFirstSlotOffset, slots);
  _placed[index] = true;
  Mark(begin, begin + slots);
}

void DdpSender::Repeat(size_t first, size_t index) {
  // The source range counts only if this frame placed it; otherwise it holds an earlier frame's
  // levels.
  if (!_placed[first]) return;
  auto from = static_cast<uint32_t>(first) * _channelsPerUniverse;
  auto begin = static_cast<uint32_t>(index) * _channelsPerUniverse;
  memcpy(_space.data() + begin, _space.data() + from, _channelsPerUniverse);
  _placed[index] = true;
  Mark(begin, begin + _channelsPerUniverse);
}

void DdpSender::Mark(uint32_t begin, uint32_t end) {
  if (!_runs.empty() && _runs.back().end == begin) {
    _runs.back().end = end;
    return;
  }
  // Next moves _at only between packets, so the first run of a frame has to set its start here.
  if (_runs.empty()) _at = begin;
  _runs.push_back({begin, end});
}

const unsigned char* DdpSender::Next(int* length) {
  const Run& run = _runs[_run];
  auto octets = static_cast<int>(std::min<uint32_t>(run.end - _at, static_cast<uint32_t>(_maxData)));
  // Worked out before _at moves. With _maxData 1440, a sole run [0, 3000) leaves as 1440, 1440 and
  // 120 octets, and only the third is pushed.
  bool push = _run + 1 == _runs.size() && _at + static_cast<uint32_t>(octets) == run.end;
  // Cycles 1 to 15: receivers take 0 for "no sequence numbers".
  *_sequence = static_cast<unsigned char>(*_sequence % Ddp::kLastSequence + 1);
  _packet[Ddp::kFlagsOffset] = push ? Ddp::kVersion1 | Ddp::kPush : Ddp::kVersion1;
  _packet[Ddp::kSequenceOffset] = *_sequence;
  _packet[Ddp::kDataTypeOffset] = 0;
  _packet[Ddp::kDestinationOffset] = Ddp::kDefaultOutput;
  for (int octet = 0; octet < 4; ++octet) {
    _packet[Ddp::kDataOffsetOffset + octet] = static_cast<unsigned char>(_at >> (8 * (3 - octet)));
  }
  E131::WriteShort(_packet + Ddp::kDataLengthOffset, octets);
  memcpy(_packet + Ddp::kHeaderLength, _space.data() + _at, static_cast<size_t>(octets));
  _lastOffset = _at;
  _lastPushed = push;
  AddOwn(&_packets, 1);
  if (push) {
    AddOwn(&_pushes, 1);
    _runs.clear();
    std::fill(_placed.begin(), _placed.end(), false);
    _run = 0;
  } else {
    _at += static_cast<uint32_t>(octets);
    // Without a push, a finished run is never the last one, so the next index exists.
    if (_at == run.end) _at = _runs[++_run].begin;
  }
  *length = Ddp::kHeaderLength + octets;
  return _packet;
}
