// The E1.31 classifier.
#include "e131_reader.h"

#include "e131_kind.h"
#include "packet.h"

Reading ReadE131(const Datagram& datagram) {
  E131Kind kind = ClassifyE131(datagram.data, datagram.length);
  if (kind == E131Kind::kSynchronization) {
    Reading reading{Reading::Kind::kSync};
    if (ReadSyncPacket(datagram.data, datagram.length, &reading.sync)) return reading;
  }
  if (kind == E131Kind::kDiscovery) return {Reading::Kind::kDiscovery};
  if (kind == E131Kind::kCutShort) return {Reading::Kind::kInvalid};
  // Synchronization without an address and vectors of other kinds carry no
  // levels: stored, they would take the place of the universe's frame.
  if (kind != E131Kind::kData && kind != E131Kind::kForeign) return {Reading::Kind::kNotData};
  Packet* packet = datagram.store;
  if (packet->Holds(datagram.data)) {
    packet->Received(datagram.length);
  } else {
    packet->Assign(datagram.data, datagram.length);
  }
  return {packet->Valid() ? Reading::Kind::kFrame : Reading::Kind::kInvalid};
}
