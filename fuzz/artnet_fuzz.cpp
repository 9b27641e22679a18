// Arbitrary bytes on the Art-Net port: read by the classifier alone, then through an intake
// that merges, holds for ArtSync, answers polls, hands poll replies to a node check and lists
// the sources of discovery pages, across inputs, so that the streams of senders, their holds
// and their losses, and the nodes' rounds, build up as a show's would.
// The first byte chooses the intake and the sender's last octet; the rest is the datagram.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>

#include "artnet_reader.h"
#include "intake.h"
#include "node_check.h"
#include "packet.h"
#include "universe_table.h"

namespace {
int64_t theNow = 0;
int64_t FuzzClock() { return theNow; }

struct Show {
  explicit Show(bool merging) {
    for (int number = 1; number <= 8; ++number) table.FindOrCreate(number, UniverseOwner{1});
    GlobalSettings settings;
    settings.artNet = true;
    settings.artNetUniverseOffset = 1;
    settings.artNetPriority = 100;
    settings.receiveSync = !merging;
    settings.mergeSources = merging;
    settings.sourceTimeoutMS = 100;
    settings.discovery = true;
    intake.Apply(settings, IntakeChanges{});
    intake.HandNodeRepliesTo([this](const unsigned char* data, int length, const sockaddr_in& from) {
      nodes.Take(data, length, from);
    });
    // Nodes at some of the senders' addresses, each sent universes 1 to 4.
    for (uint32_t host = 0; host < 8; ++host) {
      CheckedNode node;
      node.address = htonl(0xC6120000u | host);
      node.outputs = {{1, 0, true}, {2, 1, true}, {3, 2, true}, {4, 40, false}};
      nodes.Watch(node);
    }
  }
  UniverseTable table{-1};
  Intake intake{&table, {}, [](const unsigned char*, int, const sockaddr_in&) { return true; }, FuzzClock};
  NodeCheck nodes{[](const unsigned char*, int, const sockaddr_in&) { return true; }};
};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Universes and senders report on standard output; keep the fuzzer's console readable.
  if (freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Show holding(false);
  static Show merging(true);
  if (size < 1 || size > 1 + 1500) return 0;
  const unsigned char* bytes = data + 1;
  int length = static_cast<int>(size - 1);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(0xC6120000u | (data[0] >> 1));
  theNow += 37;

  ArtNetCounters counters;
  ArtNetReader reader(&counters);
  reader.Configure(data[0] & 1, 100);
  Packet store(nullptr, 0);
  Reading reading = reader.Read({bytes, length, 0, &source, &store});
  if (reading.kind == Reading::Kind::kFrame && (!store.Valid() || store.Size(false, false) > E131::kMaxPacketSize)) {
    __builtin_trap();
  }

  Show& show = (data[0] & 1) != 0 ? merging : holding;
  Packet held(nullptr, 0);
  Datagram datagram{bytes, length, htonl(0x7F000001), &source, &held};
  show.intake.Take(Input::kArtNet, &datagram, 1);
  // A round now and then, so that what the replies gathered is judged.
  if (theNow % 111 == 0) show.nodes.Conclude();
  if (theNow % 111 == 37) show.nodes.Poll();
  return 0;
}
