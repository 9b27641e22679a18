// An Art-Net controller's side of sending.
#include "artnet_sender.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "artnet.h"
#include "counter.h"
#include "packet.h"

ArtNetSender::ArtNetSender(std::vector<int> portAddresses, const std::vector<unsigned char*>& sequences)
    : _portAddresses(std::move(portAddresses)), _ownSequences(_portAddresses.size()) {
  for (size_t i = 0; i < _portAddresses.size(); ++i) {
    _sequences.push_back(i < sequences.size() && sequences[i] != nullptr ? sequences[i] : &_ownSequences[i]);
  }
}

// The ArtDmx header ends where the E1.31 data begins, so the levels stay where they are.
// A frame without slots has no levels to send: padded to the shortest Length, it would set
// two channels to 0 that the sequencer never sent.
unsigned char* ArtNetSender::Rewrite(size_t output, unsigned char* datagram, int* length) {
  int slots = std::max(*length - E131::kFirstSlotOffset, 0);
  if (datagram[E131::kStartCodeOffset] != 0 || slots == 0) {
    AddOwn(&_notLevels, 1);
    return nullptr;
  }
  constexpr int kShortest = 2;  // receivers take no shorter Length
  int sent = std::max(slots + slots % 2, kShortest);
  memset(datagram + E131::kFirstSlotOffset + slots, 0, static_cast<size_t>(sent - slots));
  unsigned char* dmx = datagram + E131::kFirstSlotOffset - ArtNet::kDmxDataOffset;
  unsigned char& sequence = *_sequences[output];
  sequence = static_cast<unsigned char>(sequence % ArtNet::kLastSequence + 1);
  WriteArtDmxHeader(sequence, _portAddresses[output], sent, dmx);
  AddOwn(&_dmx, 1);
  *length = ArtNet::kDmxDataOffset + sent;
  return dmx;
}
