// Arbitrary bytes through everything a packet does: construction, validation, copies,
// trailing counts against another packet, sequence numbers, synchronization addresses, sizes
// and adjustments, through the reading of synchronization and discovery packets (and the
// list of sources they make), and as a hand-out laid into a DDP channel space and cut into
// DDP packets.
// The first three bytes choose brightness, white adjustment and the forms; the rest is the datagram.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ddp_sender.h"
#include "e131_discovery.h"
#include "e131_sync.h"
#include "packet.h"
#include "packets.h"
#include "source_directory.h"

namespace {
constexpr size_t kControlBytes = 3;

// Reads every byte that a sender would copy out, so the sanitizers see any overrun.
unsigned Checksum(const Packet& packet, bool minimalHeader, bool trim) {
  int size = packet.Size(minimalHeader, trim);
  const unsigned char* bytes = packet.Buffer(minimalHeader);
  unsigned sum = 0;
  for (int i = 0; i < size; ++i) sum += bytes[i];
  return sum;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The packet reports refused datagrams on standard output; keep the fuzzer's console readable.
  if (freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kControlBytes || size > kControlBytes + 1500) return 0;
  int brightness = data[0];
  int white = data[1];
  bool minimalHeader = (data[2] & 1) != 0;
  bool trim = (data[2] & 2) != 0;
  const unsigned char* datagram = data + kControlBytes;
  int length = static_cast<int>(size - kControlBytes);

  Packet packet(datagram, length);
  if (packet.Valid()) packet.Universe();
  packet.SequenceNo();
  SyncPacket sync;
  if (ReadSyncPacket(datagram, length, &sync) && (sync.address == 0 || sync.sequence > 255)) __builtin_trap();
  DiscoveryPage page;
  if (ReadDiscoveryPage(datagram, length, &page) && page.universes.size() > E131Discovery::kUniversesPerPage) {
    __builtin_trap();
  }
  // Pages from one source, whole or broken, gathered into its list.
  static SourceDirectory directory;
  directory.Take(datagram, length, 0);

  // A previous hand-out of the same length with the data reversed, and a full one.
  unsigned char reversed[1500];
  for (int i = 0; i < length; ++i) reversed[i] = datagram[length - 1 - i];
  Packet previous(reversed, length);
  Bytes full = E131Packet(1, E131::kMaxSlots, 0);
  Packet other(full.data(), static_cast<int>(full.size()));

  // Received in place over a full frame, the datagram reads as Assign made it, in both
  // forms and behind its end.
  Packet received(full.data(), static_cast<int>(full.size()));
  memcpy(received.ReceiveRoom(), datagram, static_cast<size_t>(std::min(length, E131::kMaxPacketSize)));
  received.Received(length);
  if (received.Size(false, false) != packet.Size(false, false)) __builtin_trap();
  if (packet.HasStores() && (memcmp(received.Buffer(false), packet.Buffer(false), E131::kMaxPacketSize) != 0 ||
                             memcmp(received.Buffer(true), packet.Buffer(true), E131::kMinimalMaxSize) != 0)) {
    __builtin_trap();
  }

  Packet copy(&packet);
  copy.SetTrailingSame(copy.CountIdenticalTrailingBytes(&previous));
  copy.CountIdenticalTrailingBytes(&other);
  copy.SetSequenceNo(data[2]);
  copy.SetSyncAddress(copy.SyncAddress() ^ data[0]);
  copy.IsSame(&previous);
  other.IsSame(&copy);
  volatile unsigned sink = Checksum(copy, minimalHeader, trim);
  copy.AdjustData(brightness, white);
  copy.AdjustData(255, white);
  sink = sink + Checksum(copy, minimalHeader, trim) + Checksum(copy, !minimalHeader, !trim);
  previous.CopyFrom(&copy);
  sink = sink + Checksum(previous, minimalHeader, trim);

  // The second of two universes' shares, each of 1 to 511 channels, in packets of 1 to 1276 octets.
  DdpSender ddp(2, 1 + data[0] * 2, 1 + data[1] * 5);
  ddp.Place(1, copy.Buffer(false), copy.Size(false, false));
  while (ddp.Pending()) {
    int octets = 0;
    const unsigned char* packet = ddp.Next(&octets);
    for (int i = 0; i < octets; ++i) sink = sink + packet[i];
  }
  (void)sink;
  return 0;
}
