// Art-Net output seen from the node's side: the ArtDmx and ArtSync a node gets, read by
// stand-ins that follow the protocol's description, by tshark's dissector and by OLA as a
// node; pacing, filtering and the keep-alive in ArtDmx; a show that mixes protocols; a
// stand-in node that shows only at ArtSync; and the poll that checks a node's numbering.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "artnet_packets.h"
#include "capture.h"
#include "ddp_header.h"
#include "display.h"
#include "http.h"
#include "namespaces.h"
#include "ola.h"
#include "process.h"

using namespace Wire;

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string ArtNetSettings(const std::string& more = "") { return "<Protocol>Art-Net</Protocol>" + more; }

// The next ArtDmx at `node`, passing over anything else; false after `timeoutMs`.
bool NextDmx(Receiver* node, ArtDmxFields* fields, int timeoutMs = 3000) {
  for (auto until = Clock::now() + std::chrono::milliseconds(timeoutMs); Clock::now() < until;) {
    Bytes data;
    if (node->Receive(&data, 200) && ReadArtDmxFields(data, fields)) return true;
  }
  return false;
}

// Every universe's Port-Address, its padded Length, its levels (dimmed) and its numbering,
// from frames sent in E1.31 through the real program.
TEST(ArtNetOut, EachUniverseLeavesAsTheArtDmxOfItsPortAddress) {
  struct Expected {
    int universe;
    int slots;
    int portAddress;
    int length;
  };
  const std::vector<Expected> expected = {
      {1, 512, 0, 512}, {2, 171, 1, 172}, {290, 1, 289, 2}, {3, 510, 0x7FFF, 510}, {4, 7, 2 << 8 | 3 << 4 | 4, 8}};
  Receiver node;
  Running running("<ArtNetUniverseOffset>1</ArtNetUniverseOffset>",
                  {ControllerXml(1, node.Port(), {},
                                 ArtNetSettings("<Brightness>128</Brightness><MaxBurst>-1</MaxBurst>"
                                                "<Universes><Universe>1</Universe><Universe>2</Universe>"
                                                "<Universe>290</Universe><Universe As=\"32767\">3</Universe>"
                                                "<Universe As=\"564\">4</Universe></Universes>"))});
  ASSERT_TRUE(running.started) << running.relay.Output();
  for (int round = 1; round <= 2; ++round) {
    uint8_t level = static_cast<uint8_t>(100 * round);
    for (const Expected& e : expected) running.Send(E131Packet(e.universe, e.slots, level));
    std::map<int, ArtDmxFields> got;
    ArtDmxFields fields;
    while (got.size() < expected.size() && NextDmx(&node, &fields)) got[fields.portAddress] = fields;
    ASSERT_EQ(got.size(), expected.size()) << running.relay.Output();
    for (const Expected& e : expected) {
      SCOPED_TRACE("universe " + std::to_string(e.universe));
      const ArtDmxFields& f = got[e.portAddress];
      EXPECT_EQ(f.version, 14);
      EXPECT_EQ(f.physical, 0);
      EXPECT_EQ(f.sequence, round) << "each Port-Address numbers its own";
      EXPECT_EQ(f.length, e.length);
      ASSERT_EQ(f.data.size(), static_cast<size_t>(e.length));
      EXPECT_EQ(f.data[0], level / 2) << "dimmed";
      EXPECT_EQ(f.data[e.length - 1], e.length == e.slots ? level / 2 : 0) << "the padding is 0";
    }
  }
}

// Sent without filtering, a universe goes out pass after pass: its numbers run 1 to 255,
// then 1 again, and never 0.
TEST(ArtNetOut, SequenceRunsOneToTwoFiftyFiveAndRoundAgain) {
  Receiver node;
  Running running("", {ControllerXml(1, node.Port(), {1},
                                     ArtNetSettings("<FilterUnchangedPackets>false</FilterUnchangedPackets>"
                                                    "<MinMillisBetweenPackets>1</MinMillisBetweenPackets>"))});
  ASSERT_TRUE(running.started) << running.relay.Output();
  running.Send(E131Packet(1, 16, 5));
  std::vector<int> sequences;
  ArtDmxFields fields;
  while (sequences.size() < 600 && NextDmx(&node, &fields)) sequences.push_back(fields.sequence);
  ASSERT_EQ(sequences.size(), 600u) << running.relay.Output();
  int wraps = 0;
  for (size_t i = 1; i < sequences.size(); ++i) {
    ASSERT_NE(sequences[i], 0);
    ASSERT_EQ(sequences[i], sequences[i - 1] % 255 + 1) << "at " << i;
    wraps += sequences[i] == 1;
  }
  EXPECT_GE(wraps, 2);
}

// When each ArtDmx arrived, in milliseconds from the first.
std::vector<double> ArrivalMillis(Receiver* node, size_t count) {
  std::vector<double> millis;
  std::chrono::nanoseconds first{};
  while (millis.size() < count) {
    Bytes data;
    std::chrono::nanoseconds arrived{};
    if (!node->Receive(&data, 3000, nullptr, nullptr, &arrived)) break;
    if (!IsArtNet(data, 0x5000)) continue;
    if (millis.empty()) first = arrived;
    millis.push_back(std::chrono::duration<double, std::milli>(arrived - first).count());
  }
  return millis;
}

class ArtNetBursts : public ::testing::TestWithParam<std::string> {};

// Four universes of 528-octet ArtDmx, two to a burst by count or by octets, then the pause.
TEST_P(ArtNetBursts, CountArtDmxAndTheirOctets) {
  Receiver node;
  Running running("", {ControllerXml(1, node.Port(), {1, 2, 3, 4},
                                     ArtNetSettings(GetParam() +
                                                    "<FilterUnchangedPackets>false</FilterUnchangedPackets>"
                                                    "<MinMillisBetweenPackets>300</MinMillisBetweenPackets>"))});
  ASSERT_TRUE(running.started) << running.relay.Output();
  for (int universe = 1; universe <= 4; ++universe) running.Send(E131Packet(universe, 510, 9));
  std::this_thread::sleep_for(1s);
  node.ReceiveAll(150);  // up to a pause, with every universe stored
  std::vector<double> millis = ArrivalMillis(&node, 4);
  ASSERT_EQ(millis.size(), 4u) << running.relay.Output();
  EXPECT_LT(millis[1] - millis[0], 150);
  EXPECT_GE(millis[2] - millis[1], 250);
  EXPECT_LT(millis[3] - millis[2], 150);
}

INSTANTIATE_TEST_SUITE_P(Limits, ArtNetBursts,
                         ::testing::Values("<MaxBurst>2</MaxBurst>",
                                           "<MaxBurst>-1</MaxBurst><BurstByteLimit>1000</BurstByteLimit>"));

// Filtered, an unchanged universe waits for its re-send, which a node needs within a second
// or two to keep its outputs lit.
TEST(ArtNetOut, AnUnchangedUniverseComesBackWhenOverdue) {
  Receiver node;
  Running running("<InputPacketGapMS>5</InputPacketGapMS>",
                  {ControllerXml(1, node.Port(), {1},
                                 ArtNetSettings("<MaximumMillisBetweenSends>800</MaximumMillisBetweenSends>"))});
  ASSERT_TRUE(running.started) << running.relay.Output();
  EXPECT_EQ(running.relay.Output().find("without a re-send"), std::string::npos);
  running.Send(E131Packet(1, 64, 3));
  ArtDmxFields first;
  ASSERT_TRUE(NextDmx(&node, &first)) << running.relay.Output();
  auto sent = Clock::now();
  running.Send(E131Packet(1, 64, 3));
  ArtDmxFields again;
  ASSERT_TRUE(NextDmx(&node, &again, 3000));
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
  EXPECT_GE(waited, 500) << "the same frame is not sent again until it is overdue";
  EXPECT_EQ(again.sequence, first.sequence + 1);
  EXPECT_EQ(again.data, first.data);
}

// A successor numbers on where its predecessor stood; a switch of protocol is a new
// controller; and one that goes sends nothing more, as Art-Net has no end of stream.
TEST(ArtNetOut, ReloadsNumberOnSwitchProtocolsAndEndSilently) {
  Receiver node;
  std::string keepAlive = "<MaximumMillisBetweenSends>1000</MaximumMillisBetweenSends>";
  Running running("<InputPacketGapMS>5</InputPacketGapMS>",
                  {ControllerXml(1, node.Port(), {1}, ArtNetSettings(keepAlive))});
  ASSERT_TRUE(running.started) << running.relay.Output();
  running.Send(E131Packet(1, 8, 3));
  ArtDmxFields before;
  ASSERT_TRUE(NextDmx(&node, &before)) << running.relay.Output();

  ASSERT_TRUE(running.Reload("<InputPacketGapMS>5</InputPacketGapMS>",
                             {ControllerXml(1, node.Port(), {1}, ArtNetSettings(keepAlive + "<Brightness>128</Brightness>"))}))
      << running.relay.Output();
  EXPECT_NE(running.relay.Output().find("Reloaded: 0 kept, 1 replaced"), std::string::npos) << running.relay.Output();
  // A re-send of the predecessor's may come first; every one numbers on from the last.
  int sequence = before.sequence;
  ArtDmxFields after;
  do {
    ASSERT_TRUE(NextDmx(&node, &after)) << running.relay.Output();
    EXPECT_EQ(after.sequence, sequence % 255 + 1);
    sequence = after.sequence;
  } while (after.data[0] != 1);  // the held scene with the successor's dimming

  ASSERT_TRUE(running.Reload("<InputPacketGapMS>5</InputPacketGapMS>", {ControllerXml(1, node.Port(), {1}, keepAlive)}))
      << running.relay.Output();
  Bytes data;
  do {
    ASSERT_TRUE(node.Receive(&data, 3000)) << running.relay.Output();
  } while (IsArtNet(data, 0x5000));
  EXPECT_TRUE(LengthsMatch(data)) << "E1.31 now";
  EXPECT_EQ(UniverseOf(data), 1);

  ASSERT_TRUE(running.Reload("<InputPacketGapMS>5</InputPacketGapMS>",
                             {ControllerXml(1, node.Port(), {1}, ArtNetSettings(keepAlive))}))
      << running.relay.Output();
  node.ReceiveAll(300);
  ASSERT_TRUE(running.Reload("<InputPacketGapMS>5</InputPacketGapMS>", {})) << running.relay.Output();
  EXPECT_TRUE(node.ReceiveAll(1500).empty()) << "no terminated packets, and no more re-sends";
}

struct MixedCase {
  const char* name;
  bool uniquePorts;
  bool fanOut;
};

class MixedShow : public ::testing::TestWithParam<MixedCase> {};

// E1.31, DDP and Art-Net controllers in one show: each gets its own protocol, and nothing
// of another's. With fan-out all three list the same universes; without, each its own.
TEST_P(MixedShow, EachControllerGetsItsOwnProtocol) {
  const MixedCase& c = GetParam();
  Receiver e131;
  Receiver ddp;
  Receiver artNet;
  std::vector<int> e131Universes = {1, 2};
  std::vector<int> ddpUniverses = c.fanOut ? std::vector<int>{1, 2} : std::vector<int>{3, 4};
  std::vector<int> artNetUniverses = c.fanOut ? std::vector<int>{1, 2} : std::vector<int>{5, 6};
  Running running(std::string("<UniquePortPerOutput>") + (c.uniquePorts ? "true" : "false") +
                      "</UniquePortPerOutput><FanOut>" + (c.fanOut ? "true" : "false") + "</FanOut>",
                  {ControllerXml(1, e131.Port(), e131Universes), ControllerXml(2, ddp.Port(), ddpUniverses,
                                                                              "<Protocol>DDP</Protocol>"),
                   ControllerXml(3, artNet.Port(), artNetUniverses, ArtNetSettings())});
  ASSERT_TRUE(running.started) << running.relay.Output();
  for (int universe = 1; universe <= 6; ++universe) running.Send(E131Packet(universe, 510, 40));

  std::set<int> e131Seen;
  for (const Bytes& data : e131.ReceiveAll(500)) {
    ASSERT_TRUE(LengthsMatch(data)) << "E1.31 alone";
    e131Seen.insert(UniverseOf(data));
  }
  EXPECT_EQ(e131Seen, std::set<int>(e131Universes.begin(), e131Universes.end()));
  long ddpOctets = 0;
  for (const Bytes& data : ddp.ReceiveAll(500)) {
    ASSERT_EQ(HeaderOf(data.data()).flags & kVersionBits, kVersion1) << "DDP alone";
    ddpOctets += HeaderOf(data.data()).length;
  }
  EXPECT_EQ(ddpOctets, 2 * 510);
  std::set<int> portAddresses;
  std::set<int> sourcePorts;
  for (int i = 0; i < 2; ++i) {
    Bytes data;
    int sourcePort = 0;
    ASSERT_TRUE(artNet.Receive(&data, 3000, nullptr, &sourcePort)) << running.relay.Output();
    ArtDmxFields fields;
    ASSERT_TRUE(ReadArtDmxFields(data, &fields)) << "Art-Net alone";
    portAddresses.insert(fields.portAddress);
    sourcePorts.insert(sourcePort);
  }
  EXPECT_EQ(portAddresses, (std::set<int>{artNetUniverses[0], artNetUniverses[1]}));
  EXPECT_EQ(sourcePorts.size(), c.uniquePorts ? 2u : 1u) << "a socket per universe with unique ports";
  Bytes extra;
  EXPECT_FALSE(artNet.Receive(&extra, 300)) << "each universe once";
}

INSTANTIATE_TEST_SUITE_P(Shows, MixedShow,
                         ::testing::Values(MixedCase{"OneSocketEach", false, false},
                                           MixedCase{"UniquePorts", true, false}, MixedCase{"FanOut", false, true},
                                           MixedCase{"UniquePortsAndFanOut", true, true}),
                         [](const auto& info) { return info.param.name; });

// An Art-Net node that synchronizes: it keeps each Port-Address's newest ArtDmx and shows
// what it holds only at an ArtSync, and only at one from an address that sent it data, as
// nodes do so that a stray console cannot show half of another's frame. What it shows goes
// to a display that tells torn shows from whole ones, as universe Port-Address + 1.
class SyncingNode {
 public:
  explicit SyncingNode(Display* display) : _display(display) {}

  void Take(const Bytes& datagram, uint32_t from, int64_t nanos) {
    std::lock_guard<std::mutex> lock(_mutex);
    ArtDmxFields fields;
    if (ReadArtDmxFields(datagram, &fields)) {
      _senders.insert(from);
      Bytes frame = E131Packet(fields.portAddress + 1, fields.length, 0);
      std::copy(fields.data.begin(), fields.data.end(), frame.begin() + kFirstSlotOffset);
      _display->Take(frame, nanos);
    } else if (IsArtNet(datagram, 0x5200)) {
      if (_senders.count(from) == 0) {
        ++_refused;
        return;
      }
      _display->Take(SyncPacketFor(kShownAt, static_cast<uint8_t>(++_syncs)), nanos);
    }
  }
  long Refused() const { return _refused; }
  long Syncs() const { return _syncs; }

  static constexpr int kShownAt = 1;  // the display's synchronization address

 private:
  std::mutex _mutex;
  Display* _display;
  std::set<uint32_t> _senders;
  long _refused = 0;
  long _syncs = 0;
};

// Reads `node`'s datagrams with their sender's address on a thread of its own until it goes.
class Listening {
 public:
  Listening(Receiver* node, std::function<void(const Bytes&, uint32_t from, int64_t nanos)> take)
      : _thread([this, node, take] {
          timeval timeout{0, 100000};
          setsockopt(node->Socket(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
          unsigned char buffer[1500];
          while (!_stop) {
            sockaddr_in from{};
            socklen_t size = sizeof from;
            ssize_t length =
                recvfrom(node->Socket(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
            if (length <= 0) continue;
            take(Bytes(buffer, buffer + length), from.sin_addr.s_addr,
                 std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
          }
        }) {}
  ~Listening() {
    _stop = true;
    _thread.join();
  }

 private:
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

struct ArtSyncCase {
  const char* name;
  std::string settings;
  bool uniquePorts = false;
};

class ArtSyncShows : public ::testing::TestWithParam<ArtSyncCase> {};

// Frames of eight universes, each stored in one step: at every ArtSync the node shows one of
// them whole, however many bursts the pass took. An ArtSync from another address is refused.
TEST_P(ArtSyncShows, EveryArtSyncShowsOneWholeFrame) {
  const ArtSyncCase& c = GetParam();
  std::vector<int> universes = {1, 2, 3, 4, 5, 6, 7, 8};
  Receiver receiver;
  Display display(universes, true);
  SyncingNode node(&display);
  Running running(std::string("<ReceiveSync>true</ReceiveSync><InputPacketGapMS>5</InputPacketGapMS>"
                              "<ArtNetUniverseOffset>1</ArtNetUniverseOffset>") +
                      (c.uniquePorts ? "<UniquePortPerOutput>true</UniquePortPerOutput>" : ""),
                  {ControllerXml(1, receiver.Port(), universes, ArtNetSettings("<ArtSync>true</ArtSync>" + c.settings))});
  ASSERT_TRUE(running.started) << running.relay.Output();
  running.Send(SyncPacketFor(7, 0));
  ASSERT_TRUE(running.relay.WaitFor("Synchronization address 7: found")) << running.relay.Output();
  {
    Listening listening(&receiver, [&node](const Bytes& data, uint32_t from, int64_t nanos) {
      node.Take(data, from, nanos);
    });
    SyncedShow show{universes, 60, 40, 7, true};
    std::thread stray([&receiver] {
      std::this_thread::sleep_for(500ms);
      SendTo(receiver.Port(), ArtSyncPacket(), "127.0.0.2");
    });
    SendSyncedShow(running.port, show);
    stray.join();
    std::this_thread::sleep_for(500ms);
  }
  Display::Tally tally = display.Read();
  EXPECT_EQ(tally.tornShows, 0) << "of " << tally.shows << " shows\n" << running.relay.Output();
  EXPECT_GE(tally.shows, 10) << running.relay.Output();
  EXPECT_EQ(tally.unevenFrames, 0);
  EXPECT_EQ(node.Refused(), 1) << "the stray ArtSync";
}

INSTANTIATE_TEST_SUITE_P(
    Pacing, ArtSyncShows,
    ::testing::Values(ArtSyncCase{"OneBurstAPass", "<MaxBurst>-1</MaxBurst>"},
                      // A pass spread over four bursts and their pauses, its ArtSync in the last.
                      ArtSyncCase{"BurstsOfTwo", "<MaxBurst>2</MaxBurst><MinMillisBetweenPackets>2</MinMillisBetweenPackets>"},
                      ArtSyncCase{"UniquePorts", "<MaxBurst>3</MaxBurst>", true}),
    [](const auto& info) { return info.param.name; });

// tshark's Art-Net dissector reads what the program sends, ArtSync and ArtPoll included,
// without a malformed packet, and finds the fields where they belong.
TEST(ArtNetPeers, TheDissectorReadsEveryDatagram) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tshark";
  Receiver node;
  Running running("<ArtNetUniverseOffset>1</ArtNetUniverseOffset>",
                  {ControllerXml(1, node.Port(), {1, 290},
                                 ArtNetSettings("<ArtSync>true</ArtSync><MaxBurst>-1</MaxBurst>"))});
  ASSERT_TRUE(running.started) << running.relay.Output();
  running.Send(E131Packet(1, 171, 9));
  running.Send(E131Packet(290, 512, 8));
  std::vector<Bytes> datagrams = node.ReceiveAll(500);
  ASSERT_GE(datagrams.size(), 3u) << running.relay.Output();
  std::string capture = testing::TempDir() + "artnet-out.pcap";
  WriteCapture(capture, datagrams, ArtWire::kPort);
  std::string fields = CommandOutput("tshark -r " + capture +
                                     " -T fields -E separator=, -e artnet.header.opcode -e artnet.output.sequence"
                                     " -e artnet.output.physical -e artnet.output.universe -e artnet.output.length"
                                     " -e _ws.malformed -e _ws.expert 2>&1");
  std::istringstream lines(fields);
  std::set<std::string> seen;
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find("alformed"), std::string::npos);
    seen.insert(line);
  }
  EXPECT_EQ(seen.count("0x5000,1,0,0,172,,"), 1u) << fields;
  EXPECT_EQ(seen.count("0x5000,1,0,289,512,,"), 1u) << fields;
  EXPECT_EQ(seen.count("0x5200,,,,,,"), 1u) << fields;
}

// A test host of its own: OLA's node at 198.18.30.1, Veltrane at 198.18.30.2, each alone on
// the Art-Net port of its namespace.
struct NodeHosts {
  NodeHosts() : node("olanode"), veltrane("artout") {
    ready = node.Ready() && veltrane.Ready() && Join(node, "n0", "198.18.30.1/24", veltrane, "n1", "198.18.30.2/24");
  }
  Namespace node;
  Namespace veltrane;
  bool ready = false;
};

// Veltrane in its namespace, polling with `offset`, sending universes 1 and 2 to OLA and
// universe 3 to an address where nothing answers.
class VeltraneBeside {
 public:
  VeltraneBeside(const Namespace& host, int offset) : _host(host), _port(FreePort()), _statusPort(FreePort()) {
    std::string settings = ArtNetSettings("<MaximumMillisBetweenSends>1000</MaximumMillisBetweenSends>");
    std::string xml = Config(PortXml(_port, "<ArtNetPoll>true</ArtNetPoll><ArtNetUniverseOffset>" +
                                                std::to_string(offset) + "</ArtNetUniverseOffset><StatusPort>" +
                                                std::to_string(_statusPort) + "</StatusPort>"),
                             {ControllerXml(1, 6454, {1, 2}, settings), ControllerXml(2, 6454, {3}, settings)});
    xml.replace(xml.find("127.0.0.1"), 9, "198.18.30.1");
    xml.replace(xml.find("127.0.0.1"), 9, "198.18.30.9");
    host.Enter();
    relay = std::make_unique<Relay>(xml, std::vector<std::string>{"-q"});
    started = relay->WaitFor("Starting to listen now");
    Namespace::Leave();
  }
  // Sends from inside the namespace, on the calling thread.
  void Send(const Bytes& frame) const {
    _host.Enter();
    SendTo(_port, frame);
    Namespace::Leave();
  }
  nlohmann::json Status() const {
    _host.Enter();
    std::string body = HttpGet(_statusPort, "/status.json").body;
    Namespace::Leave();
    return nlohmann::json::parse(body, nullptr, false);
  }

  std::unique_ptr<Relay> relay;
  bool started = false;

 private:
  const Namespace& _host;
  int _port;
  int _statusPort;
};

// OLA's Art-Net node records every frame it gets: each one whole, padded to an even
// length, and in order.
TEST(ArtNetWithOlaNode, FramesArriveWholeAndInOrder) {
  if (!OlaDaemon::Installed()) GTEST_SKIP() << "olad is not installed";
  NodeHosts hosts;
  if (!hosts.ready) GTEST_SKIP() << "needs root and network namespaces";
  OlaNode ola(hosts.node, "198.18.30.1", "olanode");
  ASSERT_TRUE(ola.Ready()) << ola.Output();
  VeltraneBeside veltrane(hosts.veltrane, 0);
  ASSERT_TRUE(veltrane.started) << veltrane.relay->Output();
  constexpr int kFrames = 60;
  std::thread feed([&] {
    std::this_thread::sleep_for(1s);  // the recorder is running by then
    for (int frame = 1; frame <= kFrames; ++frame) {
      for (int universe = 1; universe <= 2; ++universe) {
        Bytes packet = E131Packet(universe, 9, static_cast<uint8_t>(10 * universe));
        packet[kFirstSlotOffset + 1] = static_cast<uint8_t>(frame);
        veltrane.Send(packet);
      }
      std::this_thread::sleep_for(25ms);
    }
  });
  std::vector<OlaNode::Frame> frames = ola.Record({1, 2}, 5);
  feed.join();
  std::map<int, int> last;
  std::map<int, long> backwards;
  for (const OlaNode::Frame& frame : frames) {
    SCOPED_TRACE("universe " + std::to_string(frame.first));
    ASSERT_EQ(frame.second.size(), 10u) << "nine slots and the padding";
    EXPECT_EQ(frame.second[0], 10 * frame.first);
    EXPECT_EQ(frame.second[9], 0);
    if (frame.second[1] < last[frame.first]) ++backwards[frame.first];
    last[frame.first] = frame.second[1];
  }
  EXPECT_EQ(last[1], kFrames) << veltrane.relay->Output() << ola.Output();
  EXPECT_EQ(last[2], kFrames);
  EXPECT_EQ(backwards[1] + backwards[2], 0);
}

struct NumberingCase {
  const char* name;
  int offset;
  std::string line;  // printed for controller 1; empty: none
};

class NumberingCheck : public ::testing::TestWithParam<NumberingCase> {};

// OLA's node takes Port-Addresses 1 to 4, universes 1 and 2 sent with offset 0: numbered that
// way, nothing is said; numbered from 0, the line says so and names the offset that fits.
// The controller whose address nobody answers at shows as not answering, without a line.
TEST_P(NumberingCheck, APollShowsWhetherTheNodeTakesWhatItIsSent) {
  const NumberingCase& c = GetParam();
  if (!OlaDaemon::Installed()) GTEST_SKIP() << "olad is not installed";
  NodeHosts hosts;
  if (!hosts.ready) GTEST_SKIP() << "needs root and network namespaces";
  OlaNode ola(hosts.node, "198.18.30.1", "olanode");
  ASSERT_TRUE(ola.Ready()) << ola.Output();
  VeltraneBeside veltrane(hosts.veltrane, c.offset);
  ASSERT_TRUE(veltrane.started) << veltrane.relay->Output();
  nlohmann::json controllers;
  auto concluded = [&controllers] {
    return controllers.is_array() && controllers.size() == 2 &&
           controllers[0]["art_net"]["node"]["state"] != "polling" &&
           controllers[1]["art_net"]["node"]["state"] != "polling";
  };
  for (auto until = Clock::now() + 15s; Clock::now() < until && !concluded(); std::this_thread::sleep_for(200ms)) {
    controllers = veltrane.Status()["controllers"];
  }
  ASSERT_TRUE(concluded()) << controllers.dump() << veltrane.relay->Output();
  const nlohmann::json& node = controllers[0]["art_net"]["node"];
  EXPECT_EQ(node["state"], "answering") << ola.Output();
  EXPECT_EQ(node["short_name"], "olanode");
  EXPECT_EQ(node["port_addresses"], nlohmann::json::parse("[[1,4]]"));
  EXPECT_EQ(node["takes_all"], c.line.empty() ? 1 : 0);
  EXPECT_EQ(controllers[1]["art_net"]["node"]["state"], "not answering");
  const std::string& output = veltrane.relay->Output();
  if (c.line.empty()) {
    EXPECT_EQ(output.find("does not take"), std::string::npos) << output;
  } else {
    EXPECT_NE(output.find(c.line + "\n"), std::string::npos) << output;
    EXPECT_EQ(Relay::CountIn(output, "does not take"), 1) << "one line, for the node that answers";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, NumberingCheck,
    ::testing::Values(NumberingCase{"Matching", 0, ""},
                      NumberingCase{"OffByOne", 1,
                                    "Controller 1 (Art-Net node \"olanode\") does not take Port-Address 0 that Veltrane "
                                    "sends it; it takes 1 to 4. With ArtNetUniverseOffset 0, universes 1 to 2 would "
                                    "reach it."}),
    [](const auto& info) { return info.param.name; });

// With the Art-Net port taken by another program, polling is off, said in one line, and the
// show goes on.
TEST(NumberingCheckPort, ATakenPortTurnsPollingOff) {
  Namespace host("artbusy");
  if (!host.Ready()) GTEST_SKIP() << "needs root and network namespaces";
  ASSERT_TRUE(host.Ip("link set lo up"));
  ASSERT_TRUE(host.Enter());
  Receiver busy("127.0.0.1", ArtWire::kPort);
  Receiver node;
  int port = FreePort();
  Relay relay(Config(PortXml(port, "<ArtNetPoll>true</ArtNetPoll>"),
                     {ControllerXml(1, node.Port(), {1},
                                    ArtNetSettings("<MaximumMillisBetweenSends>1000</MaximumMillisBetweenSends>"))}),
              {"-q"});
  bool started = relay.WaitFor("Starting to listen now");
  SendTo(port, E131Packet(1, 8, 4));
  ArtDmxFields fields;
  bool sent = NextDmx(&node, &fields);
  Namespace::Leave();
  ASSERT_TRUE(started) << relay.Output();
  EXPECT_NE(relay.Output().find("**** ArtNetPoll: cannot bind UDP port 6454: Address already in use ... no node is "
                                "polled.\n"),
            std::string::npos)
      << relay.Output();
  EXPECT_TRUE(sent) << "the show goes on";
}
}  // namespace
