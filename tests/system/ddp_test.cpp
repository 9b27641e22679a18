// DDP output: the packets a DDP controller gets, read by a stand-in that follows the
// published description of the protocol, and the frames it rebuilds from them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "artnet_packets.h"
#include "ddp_header.h"
#include "display.h"
#include "process.h"

namespace {
using namespace std::chrono_literals;

// Debian 12's tshark dissects AppleTalk's Datagram Delivery Protocol under the name "ddp",
// and nothing for the Distributed Display Protocol: the stand-in is the only reader here.
TEST(DdpPeers, TsharkHasNoDissectorForTheDisplayProtocol) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tshark";
  EXPECT_NE(std::system("tshark -G protocols 2>/dev/null | grep -qi 'distributed display'"), 0)
      << "a dissector now exists: check the packets with it too";
}

// A DDP controller: keeps the channel space its packets write, and at each PUSH takes a
// copy of what it would show. Anything a receiver would refuse is counted, not used.
class DdpStandIn {
 public:
  explicit DdpStandIn(size_t octets) : _space(octets) {}

  void Take(const Bytes& datagram) {
    std::lock_guard<std::mutex> lock(_mutex);
    ++_packets;
    if (datagram.size() < kHeaderLength) {
      ++_malformed;
      return;
    }
    DdpHeader header = HeaderOf(datagram.data());
    if ((header.flags & kVersionBits) != kVersion1 || (header.flags & kTimecode) != 0 || header.dataType != 0 ||
        header.destination != 1 || static_cast<size_t>(header.length) != datagram.size() - kHeaderLength ||
        header.offset + header.length > _space.size()) {
      ++_malformed;
      return;
    }
    if (header.sequence == 0 || (_lastSequence != 0 && header.sequence != _lastSequence % 15 + 1)) ++_sequenceBreaks;
    _lastSequence = header.sequence;
    std::copy(datagram.begin() + kHeaderLength, datagram.end(), _space.begin() + header.offset);
    if ((header.flags & kPush) != 0) _shows.push_back(_space);
  }

  long Packets() const { return _packets; }
  long Malformed() const { return _malformed; }
  long SequenceBreaks() const { return _sequenceBreaks; }
  const std::vector<Bytes>& Shows() const { return _shows; }

 private:
  std::mutex _mutex;
  Bytes _space;
  std::vector<Bytes> _shows;
  long _packets = 0;
  long _malformed = 0;
  long _sequenceBreaks = 0;
  int _lastSequence = 0;
};

std::string DdpSettings(int channelsPerUniverse, int maxData, const std::string& more = "") {
  return "<Protocol>DDP</Protocol><ChannelsPerUniverse>" + std::to_string(channelsPerUniverse) +
         "</ChannelsPerUniverse><DDPMaxData>" + std::to_string(maxData) + "</DDPMaxData>" + more;
}

// Every slot of every frame differs from the slot before it, from the same slot of the
// other universes and from the same slot of the frame before.
uint8_t PatternLevel(int universe, int frame, int slot) {
  return static_cast<uint8_t>(frame * 31 + universe * 7 + slot);
}

// What a DDP controller shows for frame `frame` of the pattern: each universe in the
// order listed at its offset, as many slots as it has up to its share of the space.
Bytes ExpectedSpace(const std::vector<int>& universes, int channelsPerUniverse, int slots, int frame) {
  Bytes space(universes.size() * static_cast<size_t>(channelsPerUniverse));
  for (size_t i = 0; i < universes.size(); ++i) {
    for (int slot = 1; slot <= std::min(slots, channelsPerUniverse); ++slot) {
      space[i * static_cast<size_t>(channelsPerUniverse) + static_cast<size_t>(slot - 1)] =
          PatternLevel(universes[i], frame, slot);
    }
  }
  return space;
}

struct WholeCase {
  const char* name;
  int channelsPerUniverse;
  int slots;  // that the sequencer sends per universe
  int maxData;
  std::vector<int> universes;
  std::string pacing = "<MaxBurst>-1</MaxBurst>";
  bool artNet = false;  // the sequencer sends ArtDmx and ArtSync
};

void PrintTo(const WholeCase& c, std::ostream* out) { *out << c.name; }

class DdpFrames : public ::testing::TestWithParam<WholeCase> {};

// The sequencer synchronizes its frames, so that each set of universes is stored in one
// step; at each PUSH the stand-in must then show one frame of the sequencer's, whole, and
// at the end the last one.
TEST_P(DdpFrames, EveryPushShowsOneWholeFrame) {
  const WholeCase& c = GetParam();
  constexpr int kFrames = 30;
  constexpr int kSyncAddress = 7;
  Receiver controller;
  DdpStandIn standIn(c.universes.size() * static_cast<size_t>(c.channelsPerUniverse));
  int artNetPort = c.artNet ? FreePort() : 0;
  Running running(
      "<ReceiveSync>true</ReceiveSync><InputPacketGapMS>5</InputPacketGapMS>" +
          (c.artNet ? "<ArtNet>true</ArtNet><ArtNetUniverseOffset>1</ArtNetUniverseOffset><ArtNetPort>" +
                          std::to_string(artNetPort) + "</ArtNetPort>"
                    : std::string()),
      {ControllerXml(1, controller.Port(), c.universes, DdpSettings(c.channelsPerUniverse, c.maxData, c.pacing))});
  ASSERT_TRUE(running.started) << running.relay.Output();
  // Found before the first frame, the stream holds every frame until its next packet.
  if (c.artNet) {
    SendTo(artNetPort, ArtSyncPacket());
    ASSERT_TRUE(running.relay.WaitFor("Art-Net sender 127.0.0.1: ArtSync found")) << running.relay.Output();
  } else {
    running.Send(SyncPacketFor(kSyncAddress, 0));
    ASSERT_TRUE(running.relay.WaitFor("Synchronization address 7: found")) << running.relay.Output();
  }
  {
    Watching watching(&controller, [&standIn](const Bytes& datagram, int64_t) { standIn.Take(datagram); });
    SyncedShow show{c.universes, kFrames, 40, kSyncAddress};
    show.slots = c.slots;
    show.level = PatternLevel;
    show.artNetPort = artNetPort;
    SendSyncedShow(running.port, show);
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(standIn.Malformed(), 0);
  EXPECT_EQ(standIn.SequenceBreaks(), 0);
  const std::vector<Bytes>& shows = standIn.Shows();
  ASSERT_GE(shows.size(), 10u) << standIn.Packets() << " packets\n" << running.relay.Output();
  int frame = 1;
  for (size_t i = 0; i < shows.size(); ++i) {
    while (frame <= kFrames && shows[i] != ExpectedSpace(c.universes, c.channelsPerUniverse, c.slots, frame)) {
      ++frame;
    }
    ASSERT_LE(frame, kFrames) << "PUSH " << i << " of " << shows.size() << " shows no frame, or one out of order";
  }
  EXPECT_EQ(frame, kFrames) << "the last PUSH shows frame " << frame;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, DdpFrames,
    ::testing::Values(WholeCase{"PixelUniversesInWholePackets", 510, 510, 1440, {12, 3, 7, 5}},
                      WholeCase{"FullUniverses", 512, 512, 1440, {1, 2, 3, 4}},
                      // 599 octets a packet, in bursts of two with pauses between them.
                      WholeCase{"HinksPixSizedPackets",
                                510,
                                510,
                                599,
                                {1, 2, 3, 4},
                                "<MaxBurst>2</MaxBurst><MinMillisBetweenPackets>2</MinMillisBetweenPackets>"},
                      // Each universe fills a packet exactly, and three fill the largest packet exactly: the
                      // last packet of a frame still carries PUSH.
                      WholeCase{"UniverseFillsAPacket", 510, 510, 510, {1, 2, 3, 4}},
                      WholeCase{"FramesFillWholePackets", 480, 480, 1440, {1, 2, 3}},
                      WholeCase{"OneOctetAPacket", 510, 510, 1, {1, 2}},
                      // Slots past a universe's share are not sent; a universe with fewer slots leaves the rest
                      // of its share as it was, never written here.
                      WholeCase{"SequencerSendsMoreSlotsThanTheShare", 510, 512, 1440, {1, 2, 3}},
                      WholeCase{"SequencerSendsFewerSlotsThanTheShare", 512, 500, 1440, {1, 2, 3}},
                      WholeCase{"ArtNetInput", 510, 510, 1440, {12, 3, 7, 5}, "<MaxBurst>-1</MaxBurst>", true}),
    [](const auto& info) { return info.param.name; });

// When each packet arrived, in milliseconds from the first, and its header.
struct DdpArrival {
  double millis;
  DdpHeader header;
};

// Packets until `pushes` of them carried PUSH, or `packets` came, or one took longer than
// `timeoutMs`.
std::vector<DdpArrival> ReceiveFrames(Receiver* controller, int pushes, int timeoutMs = 3000, size_t packets = 100000) {
  std::vector<DdpArrival> arrivals;
  std::chrono::nanoseconds first{};
  while (pushes > 0 && arrivals.size() < packets) {
    Bytes data;
    std::chrono::nanoseconds arrived{};
    if (!controller->Receive(&data, timeoutMs, nullptr, nullptr, &arrived)) break;
    if (arrivals.empty()) first = arrived;
    arrivals.push_back({std::chrono::duration<double, std::milli>(arrived - first).count(), HeaderOf(data.data())});
    if ((data[0] & kPush) != 0) --pushes;
  }
  return arrivals;
}

class DdpBursts : public ::testing::TestWithParam<std::string> {};

// Unfiltered, every pass sends the four universes again: four packets of 520 octets, two to
// a burst, then the pause.
TEST_P(DdpBursts, CountDdpPacketsAndTheirOctets) {
  Receiver controller;
  Running running("",
                  {ControllerXml(1, controller.Port(), {1, 2, 3, 4},
                                 DdpSettings(510, 510,
                                             GetParam() + "<FilterUnchangedPackets>false</FilterUnchangedPackets>"
                                                          "<MinMillisBetweenPackets>300</MinMillisBetweenPackets>"))});
  ASSERT_TRUE(running.started) << running.relay.Output();
  for (int universe = 1; universe <= 4; ++universe) running.Send(E131Packet(universe, 510, 9));
  std::this_thread::sleep_for(1s);
  controller.ReceiveAll(150);  // up to a pause, with every universe stored
  std::vector<DdpArrival> arrivals = ReceiveFrames(&controller, 2, 3000, 4);
  ASSERT_EQ(arrivals.size(), 4u) << running.relay.Output();
  EXPECT_LT(arrivals[1].millis - arrivals[0].millis, 150);
  EXPECT_GE(arrivals[2].millis - arrivals[1].millis, 250);
  EXPECT_LT(arrivals[3].millis - arrivals[2].millis, 150);
}

INSTANTIATE_TEST_SUITE_P(Limits, DdpBursts,
                         ::testing::Values("<MaxBurst>2</MaxBurst>",
                                           "<MaxBurst>-1</MaxBurst><BurstByteLimit>1000</BurstByteLimit>"));

// An unchanged universe is not sent again until its re-send falls due, and then alone,
// with PUSH.
TEST(DdpKeepAlive, FilteredUniversesComeBackAloneWhenOverdue) {
  Receiver controller;
  Running running(
      "<InputPacketGapMS>5</InputPacketGapMS>",
      {ControllerXml(1, controller.Port(), {1, 2},
                     DdpSettings(510, 1440, "<MaximumMillisBetweenSends>1500</MaximumMillisBetweenSends>"))});
  ASSERT_TRUE(running.started) << running.relay.Output();
  running.Send(E131Packet(1, 510, 1));
  running.Send(E131Packet(2, 510, 1));
  std::vector<DdpArrival> first = ReceiveFrames(&controller, 1);
  ASSERT_FALSE(first.empty()) << running.relay.Output();
  if (first.back().header.offset == 0 && first.back().header.length == 510) {
    first = ReceiveFrames(&controller, 1);  // the pass ran between the two stores
    ASSERT_FALSE(first.empty());
  }
  // Universe 2 changes, universe 1 comes again as it was.
  std::this_thread::sleep_for(300ms);
  running.Send(E131Packet(2, 510, 2));
  running.Send(E131Packet(1, 510, 1));
  std::vector<DdpArrival> changed = ReceiveFrames(&controller, 1, 1000);
  ASSERT_EQ(changed.size(), 1u) << running.relay.Output();
  EXPECT_EQ(changed[0].header.offset, 510u);
  EXPECT_EQ(changed[0].header.length, 510);
  // Universe 1 was last sent about 300 ms before universe 2: it falls overdue first, alone.
  std::vector<DdpArrival> kept = ReceiveFrames(&controller, 1, 3000);
  ASSERT_EQ(kept.size(), 1u) << running.relay.Output();
  EXPECT_EQ(kept[0].header.offset, 0u);
  EXPECT_EQ(kept[0].header.length, 510);
  EXPECT_EQ(kept[0].header.flags, kVersion1 | kPush);
}

// A universe listed twice fills both of its ranges, in every frame and in every re-send.
TEST(DdpKeepAlive, AUniverseListedTwiceFillsBothRanges) {
  Receiver controller;
  DdpStandIn standIn(3 * 8);
  Running running("<InputPacketGapMS>5</InputPacketGapMS>",
                  {ControllerXml(1, controller.Port(), {1, 2, 1},
                                 DdpSettings(8, 1440, "<MaximumMillisBetweenSends>300</MaximumMillisBetweenSends>"))});
  ASSERT_TRUE(running.started) << running.relay.Output();
  running.Send(E131Packet(1, 8, 5));
  running.Send(E131Packet(2, 8, 6));
  for (auto until = std::chrono::steady_clock::now() + 1500ms; std::chrono::steady_clock::now() < until;) {
    Bytes data;
    if (controller.Receive(&data, 100)) standIn.Take(data);
  }
  Bytes expected(8, 5);
  expected.insert(expected.end(), 8, 6);
  expected.insert(expected.end(), 8, 5);
  ASSERT_GE(standIn.Shows().size(), 3u) << "the frame and its re-sends";
  EXPECT_EQ(standIn.Shows().back(), expected);
  EXPECT_EQ(standIn.Malformed(), 0);
}

// One show to a DDP controller and an E1.31 controller, with every E1.31 universe on a
// socket of its own: each controller gets its own protocol, and DDP leaves by one socket.
TEST(DdpShow, DdpAndE131ControllersSideBySide) {
  Receiver ddp;
  Receiver e131;
  Running running(
      "<UniquePortPerOutput>true</UniquePortPerOutput>",
      {ControllerXml(1, ddp.Port(), {1, 2}, DdpSettings(510, 1440)), ControllerXml(2, e131.Port(), {3, 4})});
  ASSERT_TRUE(running.started) << running.relay.Output();
  EXPECT_NE(running.relay.Output().find("Unique port per output: DDP leaves by one socket per controller."),
            std::string::npos);
  for (int universe = 1; universe <= 4; ++universe) running.Send(E131Packet(universe, 510, 5));

  std::set<int> ddpPorts;
  long ddpOctets = 0;
  while (ddpOctets < 2 * 510) {
    Bytes data;
    int port = 0;
    ASSERT_TRUE(ddp.Receive(&data, 3000, nullptr, &port)) << running.relay.Output();
    ddpPorts.insert(port);
    DdpHeader header = HeaderOf(data.data());
    ASSERT_EQ(header.flags & kVersionBits, kVersion1);
    ddpOctets += header.length;
  }
  EXPECT_EQ(ddpOctets, 2 * 510) << "both universes, once";
  EXPECT_EQ(ddpPorts.size(), 1u);

  std::set<int> universes;
  std::set<int> e131Ports;
  for (int i = 0; i < 2; ++i) {
    Bytes data;
    int port = 0;
    ASSERT_TRUE(e131.Receive(&data, 3000, nullptr, &port)) << running.relay.Output();
    universes.insert(UniverseOf(data));
    e131Ports.insert(port);
  }
  EXPECT_EQ(universes, (std::set<int>{3, 4}));
  EXPECT_EQ(e131Ports.size(), 2u) << "a socket per E1.31 universe";
}
}  // namespace
