// Art-Net input seen from outside the running program: ArtDmx in and E1.31 and DDP out,
// bad input counted and dropped, polls answered as a poller and a dissector read them, and
// OLA as an Art-Net sender and poller written by someone else.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "artnet_packets.h"
#include "capture.h"
#include "ddp_header.h"
#include "http.h"
#include "namespaces.h"
#include "ola.h"
#include "process.h"

using namespace Wire;

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs a relay with Art-Net input and checks it from outside, by what its controllers receive,
// what its status pages and log say and what a poller gets back. The first tests work with ports
// of their own and send crafted packets straight to the relay's Art-Net port. The polling and OLA
// tests need the real Art-Net port, so they put the relay and its peer in two joined network
// namespaces and are skipped where those cannot be made. There a process or socket belongs to the
// namespace that the calling thread was in when it was created, so each test enters, creates and
// then leaves.
std::string ArtNetXml(int port, int offset, const std::string& more = "") {
  return "<ArtNet>true</ArtNet><ArtNetPort>" + std::to_string(port) + "</ArtNetPort><ArtNetUniverseOffset>" +
         std::to_string(offset) + "</ArtNetUniverseOffset>" + more;
}

// Levels for slots counted from 0, wrapping at 256: slot 0 gives 5, slot 1 gives 18 and slot 20
// gives 265 - 256 = 9. Neighbouring slots differ, so data shifted by one slot fails the
// comparison.
uint8_t Pattern(int slot) { return static_cast<uint8_t>(slot * 13 + 5); }

// One numbering case. The expected universe is the Port-Address plus the offset, so Port-Address 9
// with offset 1 must come out as universe 10.
struct FrameCase {
  const char* name;
  int offset;
  int portAddress;
  int slots;
  int universe;
};

class ArtDmxIn : public ::testing::TestWithParam<FrameCase> {};

// With fan-out one ArtDmx reaches an E1.31 controller and a DDP controller, each whole.
TEST_P(ArtDmxIn, ReachesE131AndDdpControllersWhole) {
  const FrameCase& c = GetParam();
  Receiver e131;
  Receiver ddp;
  int artNetPort = FreePort();
  // Both controllers list the same universe, which is why fan-out is on. The DDP share is set to
  // 512 channels so that the 512-slot case is not cut short.
  Running running(
      ArtNetXml(artNetPort, c.offset, "<FanOut>true</FanOut>"),
      {ControllerXml(1, e131.Port(), {c.universe}), ControllerXml(2, ddp.Port(), {c.universe},
                                                                  "<Protocol>DDP</Protocol>"
                                                                  "<ChannelsPerUniverse>512</ChannelsPerUniverse>")});
  ASSERT_TRUE(running.started) << running.relay.Output();
  Bytes dmx = ArtDmxPacket(c.portAddress, c.slots, 0, 1);
  for (int slot = 0; slot < c.slots; ++slot) dmx[18 + slot] = Pattern(slot);
  // The ArtDmx header takes 18 octets, so what follows is exactly the slot data that both outputs
  // must carry, with no padding for the odd length.
  Bytes slots(dmx.begin() + 18, dmx.end());
  SendTo(artNetPort, dmx);

  Bytes data;
  ASSERT_TRUE(e131.Receive(&data, 3000)) << running.relay.Output();
  EXPECT_EQ(UniverseOf(data), c.universe);
  EXPECT_TRUE(LengthsMatch(data));
  EXPECT_EQ(Bytes(data.begin() + kFirstSlotOffset, data.end()), slots);
  ASSERT_TRUE(ddp.Receive(&data, 3000)) << running.relay.Output();
  DdpHeader header = HeaderOf(data.data());
  // The universe is the only one this controller lists, so its share starts at channel 0 whatever
  // its number.
  EXPECT_EQ(header.offset, 0u);
  EXPECT_EQ(Bytes(data.begin() + kHeaderLength, data.end()), slots);
}

// The third case sets every part of the Port-Address: 2 << 8 | 3 << 4 | 4 is 512 + 48 + 4 = 564,
// or 0x234, and offset 0 leaves it unchanged. The names become part of the test names, so they
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Numbering, ArtDmxIn,
                         ::testing::Values(FrameCase{"PortAddressZeroIsUniverseOneWithOffsetOne", 1, 0, 512, 1},
                                           FrameCase{"SameNumbersWithOffsetZero", 0, 1, 510, 1},
                                           FrameCase{"NetAndSubNetAboveZero", 0, 2 << 8 | 3 << 4 | 4, 2, 0x234},
                                           FrameCase{"OddLength", 1, 9, 171, 10}),
                         [](const auto& info) { return info.param.name; });

// Bad input and other OpCodes are counted by cause in the status figures, and only the one
// good ArtDmx reaches the controller; a universe nobody lists is reported as for E1.31.
TEST(ArtNetInput, BadInputIsCountedByCauseAndNeverForwarded) {
  Receiver controller;
  int artNetPort = FreePort();
  int statusPort = FreePort();
  Running running(ArtNetXml(artNetPort, 1, "<StatusPort>" + std::to_string(statusPort) + "</StatusPort>"),
                  {ControllerXml(1, controller.Port(), {1})});
  ASSERT_TRUE(running.started) << running.relay.Output();
  // Cut inside the header, after the ID but before the packet is complete, so it counts as short
  // and not as another ID.
  Bytes shortHeader = ArtPollPacket();
  shortHeader.resize(9);
  Bytes otherId = ArtDmxPacket(0, 4, 1);
  otherId[3] = '_';
  // In order: short header, foreign ID, version 13, length 0, length 513, a length of 11 with only
  // 10 slots present, and two OpCodes other than ArtDmx and ArtPoll. Each has one defect, so each
  // raises one counter.
  for (const Bytes& bad : {shortHeader, otherId, ArtDmxWith(0, 4, 4, 13), ArtDmxWith(0, 4, 0), ArtDmxWith(0, 514, 513),
                           ArtDmxWith(0, 10, 11), ArtHeaderOnly(0x6000), ArtHeaderOnly(0xF800)}) {
    SendTo(artNetPort, bad);
  }
  SendTo(artNetPort, ArtDmxPacket(7, 4, 1));  // universe 8
  // The good packet goes last and to the same port, so its arrival shows that the relay has got
  // past the ones before it. Its level 0x5A is used by no other packet here.
  SendTo(artNetPort, ArtDmxPacket(0, 4, 0x5A));
  std::vector<Bytes> received = controller.ReceiveAll(1000);
  ASSERT_EQ(received.size(), 1u) << running.relay.Output();
  EXPECT_EQ(received[0][kFirstSlotOffset], 0x5A);
  EXPECT_NE(running.relay.Output().find("Packet received from unexpected universe 8.\n"), std::string::npos);

  nlohmann::json status = nlohmann::json::parse(HttpGet(statusPort, "/status.json").body);
  const nlohmann::json& artNet = status["art_net"];
  // Eight bad or foreign packets and two well-formed ArtDmx make ten. Dropped packets count as
  // received too.
  EXPECT_EQ(artNet["received"], 10);
  // The frame for universe 8 is counted here as well: it is valid ArtDmx, and is turned away only
  // later, as unexpected.
  EXPECT_EQ(artNet["dmx"], 2);
  for (const char* cause : {"short", "other_id", "old_version"}) EXPECT_EQ(artNet["dropped"][cause], 1) << cause;
  // The lengths 0, 513 and 11 of 10: none at all, above the 512 slots of a universe, and more than
  // the datagram holds.
  EXPECT_EQ(artNet["dropped"]["bad_length"], 3);
  EXPECT_EQ(artNet["other_opcodes"], 2);
  EXPECT_EQ(status["intake"]["unexpected"], 1);
  EXPECT_EQ(status["intake"]["invalid"], 0) << "E1.31's own figure";
  EXPECT_NE(HttpGet(statusPort, "/metrics").body.find("veltrane_art_net_dmx_total 2\n"), std::string::npos);
}

// Without ArtNet nothing listens on the Art-Net port, even when a port is named.
TEST(ArtNetInput, AbsentNothingListensOnItsPort) {
  int artNetPort = FreePort();
  Running running("<ArtNetPort>" + std::to_string(artNetPort) + "</ArtNetPort>", {ControllerXml(1, FreePort(), {1})});
  ASSERT_TRUE(running.started) << running.relay.Output();
  // Binding the port is the probe: the constructor throws if the relay already holds it.
  EXPECT_NO_THROW(Receiver("127.0.0.1", artNetPort));
  EXPECT_EQ(running.relay.Output().find("Art-Net"), std::string::npos);
}

// A reload takes up a new numbering in place; the port waits for a restart.
TEST(ArtNetInput, AReloadRenumbersInPlaceAndKeepsThePort) {
  Receiver controller;
  int artNetPort = FreePort();
  Running running(ArtNetXml(artNetPort, 0), {ControllerXml(1, controller.Port(), {1})});
  ASSERT_TRUE(running.started) << running.relay.Output();
  // With offset 0, Port-Address 1 is universe 1. After the reload the same universe is reached by
  // Port-Address 0, and the new level 22 cannot be mistaken for this 11.
  SendTo(artNetPort, ArtDmxPacket(1, 4, 11));
  Bytes data;
  ASSERT_TRUE(controller.Receive(&data, 3000));
  EXPECT_EQ(data[kFirstSlotOffset], 11);

  // The reload changes two settings at once: the offset, which must take effect, and the port,
  // which must be refused with a message while the old one stays open.
  ASSERT_TRUE(running.Reload(ArtNetXml(FreePort(), 1), {ControllerXml(1, controller.Port(), {1})}))
      << running.relay.Output();
  EXPECT_NE(running.relay.Output().find("**** ArtNet cannot change while Veltrane runs"), std::string::npos);
  // Sent to the first port on purpose, so one packet proves both that the port was kept and that
  // the offset is now 1.
  SendTo(artNetPort, ArtDmxPacket(0, 4, 22));
  ASSERT_TRUE(controller.Receive(&data, 3000)) << running.relay.Output();
  EXPECT_EQ(data[kFirstSlotOffset], 22) << "Port-Address 0 is universe 1 now";
}

// A test host of its own: Veltrane at 198.18.10.2, a poller or OLA at 198.18.10.1, both on
// the Art-Net port, which nothing else of the machine's then shares.
struct ArtNetHosts {
  ArtNetHosts() : console("artcon"), node("artnode") {
    // The && chain stops at the first failure, so the link is made only between two working
    // namespaces, and ready stays false otherwise. Tests must check it before using either host.
    ready = console.Ready() && node.Ready() && Join(console, "a0", "198.18.10.1/24", node, "a1", "198.18.10.2/24");
  }
  Namespace console;
  Namespace node;
  bool ready = false;
};

// A UDP socket on the Art-Net port in the calling thread's namespace, allowed to broadcast.
int ArtNetSocket(const char* address) {
  int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  // Without this option the kernel refuses a sendto to a broadcast address.
  setsockopt(socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(ArtWire::kPort);
  inet_pton(AF_INET, address, &local.sin_addr);
  if (bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(socket);
    return -1;
  }
  // A receive gives up after one second, which is how a reading loop learns that no more replies
  // are coming.
  timeval timeout{1, 0};
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return socket;
}

// A broadcast poll, answered for 64 universes in 16 replies, each as the dissector reads it.
TEST(ArtNetPolls, RepliesListSixtyFourUniversesAsTheDissectorReadsThem) {
  ArtNetHosts hosts;
  if (!hosts.ready) GTEST_SKIP() << "needs root and network namespaces";
  std::vector<int> universes;
  for (int universe = 1; universe <= 64; ++universe) universes.push_back(universe);
  // Entering moves the calling thread, and the relay started next inherits its namespace.
  ASSERT_TRUE(hosts.node.Enter());
  Relay relay(Config(PortXml(FreePort(),
                             "<ArtNet>true</ArtNet><ArtNetUniverseOffset>1</ArtNetUniverseOffset>"
                             "<ArtNetName>Stage left</ArtNetName>"),
                     {ControllerXml(1, FreePort(), universes)}),
              {"-q"});
  // The result is kept and asserted only after leaving, because a failed assertion returns at once
  // and would leave the thread in the node's namespace for the tests that follow.
  bool started = relay.WaitFor("Starting to listen now");
  Namespace::Leave();
  ASSERT_TRUE(started) << relay.Output();

  ASSERT_TRUE(hosts.console.Enter());
  // Bound to the host's own address and not to the broadcast one, so the poll sent below does not
  // come back to this socket as if it were a reply.
  int poller = ArtNetSocket("198.18.10.1");
  Namespace::Leave();
  ASSERT_GE(poller, 0);
  sockaddr_in broadcast{};
  broadcast.sin_family = AF_INET;
  broadcast.sin_port = htons(ArtWire::kPort);
  inet_pton(AF_INET, "198.18.10.255", &broadcast.sin_addr);
  Bytes poll = ArtPollPacket();
  ASSERT_EQ(sendto(poller, poll.data(), poll.size(), 0, reinterpret_cast<sockaddr*>(&broadcast), sizeof broadcast),
            static_cast<ssize_t>(poll.size()));
  std::vector<Bytes> replies;
  unsigned char buffer[1500];
  // Reads up to 17 although 16 are expected, so that one reply too many is noticed. Normally the
  // loop ends by the one-second timeout.
  for (ssize_t length; replies.size() < 17 && (length = recv(poller, buffer, sizeof buffer, 0)) > 0;) {
    replies.emplace_back(buffer, buffer + length);
  }
  close(poller);
  ASSERT_EQ(replies.size(), 16u) << relay.Output();

  std::string capture = testing::TempDir() + "artnet-replies.pcap";
  std::vector<Bytes> datagrams = replies;
  datagrams.push_back(ArtDmxPacket(2 << 8 | 3 << 4 | 4, 171, 9, 5));  // the test's own ArtDmx, read back too
  // Written with the Art-Net port so that tshark picks its Art-Net dissector. Each datagram gives
  // one line of output, the replies first and the ArtDmx last.
  WriteCapture(capture, datagrams, ArtWire::kPort);
  std::string fields =
      CommandOutput("tshark -r " + capture +
                    " -T fields -E separator=, -e artnet.poll_reply.ip_address -e artnet.poll_reply.port_nr"
                    " -e artnet.poll_reply.netswitch -e artnet.poll_reply.subswitch -e artnet.poll_reply.num_ports"
                    " -e artnet.poll_reply.swout_1 -e artnet.poll_reply.swout_4 -e artnet.poll_reply.bind_index"
                    " -e artnet.poll_reply.style -e artnet.poll_reply.addrsupport -e artnet.poll_reply.short_name"
                    " -e artnet.poll_reply.long_name -e artnet.poll_reply.node_report"
                    " -e artnet.output.universe -e artnet.output.length -e artnet.output.sequence 2>/dev/null");
  std::istringstream lines(fields);
  std::string line;
  std::set<int> portAddresses;
  int row = 0;
  for (; row < 16 && std::getline(lines, line); ++row) {
    SCOPED_TRACE(line);
    std::vector<std::string> f;
    std::istringstream parts(line);
    for (std::string part; std::getline(parts, part, ',');) f.push_back(part);
    ASSERT_GE(f.size(), 13u);
    EXPECT_EQ(f[0], "198.18.10.2") << "the address of the interface the poll came in on";
    EXPECT_EQ(f[1], "6454");
    EXPECT_EQ(f[4], "4");
    EXPECT_EQ(std::stoi(f[7], nullptr, 0), row + 1) << "BindIndex";
    EXPECT_EQ(f[8], "0x00") << "a node";
    EXPECT_EQ(f[9], "0x01") << "15-bit Port-Addresses";
    EXPECT_EQ(f[10], "Stage left");
    EXPECT_EQ(f[11].rfind("Veltrane ", 0), 0u);
    EXPECT_EQ(f[12].rfind("#0001 [0001] 0 ArtDmx received", 0), 0u);
    // Net and sub-net are shared by the four ports of a reply, and each port adds its low four
    // bits. Sub-net 1 with ports 0 and 3 gives Port-Addresses 16 and 19. Base 0 lets stoi read
    // both decimal and 0x values.
    int group = std::stoi(f[2], nullptr, 0) << 8 | std::stoi(f[3], nullptr, 0) << 4;
    portAddresses.insert(group | std::stoi(f[5], nullptr, 0));
    portAddresses.insert(group | std::stoi(f[6], nullptr, 0));
  }
  EXPECT_EQ(row, 16) << fields;
  // Two ports from each of 16 replies make 32 entries only if none repeats. Offset 1 turns
  // universes 1 to 64 into Port-Addresses 0 to 63, the two ends checked next.
  EXPECT_EQ(portAddresses.size(), 32u) << "the first and last port of each reply, all different";
  EXPECT_EQ(*portAddresses.begin(), 0);
  EXPECT_EQ(*portAddresses.rbegin(), 63);
  ASSERT_TRUE(std::getline(lines, line)) << fields;
  // The poll reply columns are empty for an ArtDmx, so its line is commas followed by universe
  // 564, length 171 and sequence 5.
  EXPECT_NE(line.find("," + std::to_string(2 << 8 | 3 << 4 | 4) + ",171,5"), std::string::npos) << line;
}

// The parameter says whether OLA broadcasts its frames (true) or unicasts them to the nodes it has
// found (false).
class ArtNetWithOla : public ::testing::TestWithParam<bool> {};

// OLA's Art-Net plugin polls, and its node list names Veltrane for Port-Address 1; then it
// sends universe 1's frames, by broadcast or by unicast to the nodes its list names: they
// reach the controller whole and in order.
TEST_P(ArtNetWithOla, FramesArriveWholeAndInOrder) {
  bool broadcast = GetParam();
  if (!OlaSender::Installed()) GTEST_SKIP() << "olad is not installed";
  ArtNetHosts hosts;
  if (!hosts.ready) GTEST_SKIP() << "needs root and network namespaces";
  OlaSender ola(hosts.console, "198.18.10.1", {OlaSender::Plugin::kArtNet, 100, broadcast});
  ASSERT_TRUE(ola.Ready()) << ola.Output();
  ASSERT_TRUE(hosts.node.Enter());
  Receiver controller;
  Relay relay(Config(PortXml(FreePort(), "<ArtNet>true</ArtNet>"), {ControllerXml(1, controller.Port(), {1})}), {"-q"});
  bool started = relay.WaitFor("Starting to listen now");
  Namespace::Leave();
  ASSERT_TRUE(started) << relay.Output();

  // OLA polls now and then: once its node list holds Veltrane for Port-Address 1, it has
  // read a reply, and unicasts to it.
  std::string nodes;
  auto listed = [&nodes] { return nodes.find("198.18.10.2") != std::string::npos; };
  // Asks again every 200 ms for at most 20 seconds, and a final check after the loop tells success
  // from timeout.
  for (auto until = Clock::now() + 20s; Clock::now() < until && !listed(); std::this_thread::sleep_for(200ms)) {
    nodes = ola.Ask("ola_artnet -d 1 -u 1");
  }
  ASSERT_TRUE(listed()) << nodes << relay.Output() << ola.Output();

  // The frame number travels in one slot, so this must stay at 255 or below; past that the counter
  // would wrap and look like a step backwards.
  constexpr int kFrames = 120;
  constexpr int kSlots = 64;
  // Sending runs beside the receiving loop, so frames are read as they come. At 25 ms each, 120
  // frames take about 3 seconds, well inside the 15 allowed below.
  std::thread feed([&] {
    for (int frame = 1; frame <= kFrames; ++frame) {
      ola.Send(77, static_cast<uint8_t>(frame), kSlots);
      std::this_thread::sleep_for(25ms);
    }
  });
  int last = 0;
  long frames = 0;
  long backwards = 0;
  Bytes data;
  for (auto until = Clock::now() + 15s; Clock::now() < until && last < kFrames;) {
    if (!controller.Receive(&data, 200)) continue;
    ASSERT_EQ(data.size(), static_cast<size_t>(kFirstSlotOffset + kSlots)) << "a whole frame";
    EXPECT_EQ(data[kFirstSlotOffset], 77);
    int counter = data[kFirstSlotOffset + 1];
    // An equal counter is a repeat and is allowed, and gaps are not counted. Since last follows
    // every frame, 5, 7, 6, 8 counts as one step back.
    if (counter < last) ++backwards;
    last = counter;
    ++frames;
  }
  feed.join();
  EXPECT_EQ(backwards, 0);
  // The last frame must arrive even if some between were lost; the loop ends early once it has.
  EXPECT_EQ(last, kFrames) << relay.Output() << ola.Output();
}

INSTANTIATE_TEST_SUITE_P(Sending, ArtNetWithOla, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Broadcast" : "Unicast"; });
}  // namespace
