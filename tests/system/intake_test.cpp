// The intake loop and the pacing of frames, seen from outside the running program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "http.h"
#include "process.h"

namespace {
using namespace std::chrono_literals;

TEST(Intake, SocketLinesShowTheUniverseCountAndTheRequest) {
  std::string text =
      StartupText(Config(PortXml(FreePort()), {ControllerXml(1, 9, {1, 2}), ControllerXml(2, 9, {2, 3})}));
  EXPECT_NE(text.find("Starting to listen now - Press CTRL-C to stop.\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nSO_RCVBUF:"), std::string::npos);
  EXPECT_NE(text.find("\nSO_SNDBUF:"), std::string::npos);
  EXPECT_NE(text.find("\nUniverses:3\nRequested SO_RCVBUF:9000\nNew SO_RCVBUF:"), std::string::npos) << text;
}

TEST(Intake, NoUniversesRequestsNothingAndEveryDatagramIsUnexpected) {
  int port = FreePort();
  Relay relay(Config(PortXml(port), {}));
  ASSERT_TRUE(relay.WaitFor("Universes:0\nRequested SO_RCVBUF:0\n"));
  ASSERT_TRUE(relay.WaitFor("Starting to listen now"));
  SendTo(port, E131Packet(12, 10, 1));
  EXPECT_TRUE(
      relay.WaitFor("Attempt to get universe 12 failed ... it does not exist.\n"
                    "Packet received from unexpected universe 12.\n"));
}

// The request is computed wide and saturates; a request above the kernel's cap is forced
// where the process may, and otherwise reported with the setting to raise.
TEST(Intake, ReceiveBufferRequestSaturatesAndShortfallsAreReported) {
  Running running("<BufferMultiplier>2000000000</BufferMultiplier>", {ControllerXml(1, 9, {1, 2})}, {});
  ASSERT_TRUE(running.started) << running.relay.Output();
  const std::string& text = running.relay.Output();
  EXPECT_NE(text.find("Requested SO_RCVBUF:2147483647\n"), std::string::npos) << text;
  bool forced = text.find("Forced SO_RCVBUF:") != std::string::npos;
  bool reported = text.find("**** Receive buffer is ") != std::string::npos &&
                  text.find("raise net.core.rmem_max to at least 2147483647.") != std::string::npos;
  EXPECT_TRUE(forced || reported) << text;
  if (geteuid() == 0) {
    EXPECT_TRUE(forced) << "root may pass the kernel's cap:\n" << text;
  }
}

TEST(Intake, ForcedReceiveBufferReachesTheRequest) {
  if (geteuid() != 0) GTEST_SKIP() << "forcing the receive buffer needs CAP_NET_ADMIN";
  long cap = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> cap;
  if (cap <= 0 || cap > 500000000) GTEST_SKIP() << "no usable net.core.rmem_max";
  // One universe whose request is twice the kernel's cap.
  long multiplier = 2 * cap / 1500 + 1;
  Running running("<BufferMultiplier>" + std::to_string(multiplier) + "</BufferMultiplier>", {ControllerXml(1, 9, {1})},
                  {});
  ASSERT_TRUE(running.started) << running.relay.Output();
  const std::string& text = running.relay.Output();
  auto at = text.find("Forced SO_RCVBUF:");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_GE(std::stol(text.substr(at + 17)), multiplier * 1500);
  EXPECT_EQ(text.find("**** Receive buffer is"), std::string::npos);
}

TEST(Intake, BusyPortEndsWithStatusOne) {
  Receiver holder("0.0.0.0");
  Relay relay(Config(PortXml(holder.Port()), {ControllerXml(1, 9, {1})}));
  EXPECT_EQ(relay.WaitForExit(), 1);
  EXPECT_NE(relay.Output().find("Error binding to listening socket : 98.\n"), std::string::npos) << relay.Output();
}

TEST(Intake, ValidDatagramsAreFiledUnderTheirUniverse) {
  Running running("", {ControllerXml(1, 9, {7})}, {"-d"});
  ASSERT_TRUE(running.started) << running.relay.Output();
  running.Send(E131Packet(7, 512, 1));
  EXPECT_TRUE(running.relay.WaitFor("Storing packet for universe 7.\n"));
}

TEST(Intake, InvalidDatagramsAreReportedOnlyWhenTracing) {
  struct Case {
    std::string traces;
    bool reported;
  };
  for (const Case& c :
       {Case{"", false}, Case{"<TraceController>0</TraceController><TraceUniverse>0</TraceUniverse>", false},
        Case{"<TraceController>1</TraceController>", true}, Case{"<TraceUniverse>3</TraceUniverse>", true}}) {
    int port = FreePort();
    // A buffer that holds the whole volley: the minimum would drop some of it.
    Relay relay(
        Config(PortXml(port, c.traces + "<BufferMultiplier>100</BufferMultiplier>"), {ControllerXml(1, 9, {1})}));
    ASSERT_TRUE(relay.WaitFor("Starting to listen now"));
    Bytes wrongIdentifier = E131Packet(1, 10, 0);
    wrongIdentifier[5] = 'x';
    for (const Bytes& datagram : {Bytes(50, 1), Bytes(700, 2), Bytes(2000, 3), wrongIdentifier}) SendTo(port, datagram);
    SendTo(port, E131Packet(99, 1, 0));  // a valid datagram marks the end of the invalid ones
    ASSERT_TRUE(relay.WaitFor("Packet received from unexpected universe 99.\n")) << c.traces;
    const std::string& text = relay.Output();
    EXPECT_NE(text.find("Invalid packet size: 700.\n"), std::string::npos);
    EXPECT_NE(text.find("Invalid packet size: 1500.\n"), std::string::npos) << "longer datagrams are cut to 1500";
    EXPECT_NE(text.find("Packet invalid.\n"), std::string::npos);
    for (int length : {50, 700, 1500, 136}) {
      bool found =
          text.find("Ignoring invalid packet of length " + std::to_string(length) + ".\n") != std::string::npos;
      EXPECT_EQ(found, c.reported) << c.traces << " length " << length;
    }
  }
}

// Only a datagram whose vectors say it carries levels becomes a frame: anything else of
// E1.31 is counted apart and takes no universe's place. A universe discovery packet that
// lists three universes reads, as data, as levels of universe 3584.
TEST(Intake, OnlyDataPacketsBecomeFrames) {
  auto vector = [](Bytes packet, size_t offset, uint8_t value) {
    packet[offset] = value;
    return packet;
  };
  Bytes frame = E131Packet(1, 8, 5);
  Bytes discovery = E131Packet(3584, 8, 7);
  discovery[21] = 0x08;  // root vector: extended
  discovery[43] = 0x02;  // framing vector: discovery
  Bytes sync = SyncPacketFor(1, 1);
  sync.resize(E131Packet(1, 0, 0).size() + 10, 6);                                // long enough to read as data
  const std::vector<Bytes> notData = {vector(E131Packet(1, 8, 6), 21, 0x05),      // another root vector
                                      vector(E131Packet(1, 8, 6), 43, 0x03),      // another framing vector
                                      vector(E131Packet(1, 8, 6), 117, 0x01),     // another DMP vector
                                      Bytes(frame.begin(), frame.begin() + 125),  // no start code
                                      discovery,
                                      sync};
  Receiver controller;
  int statusPort = FreePort();
  Running running(
      "<StatusPort>" + std::to_string(statusPort) + "</StatusPort>",
      {ControllerXml(1, controller.Port(), {1, 3584}, "<MaximumMillisBetweenSends>-1</MaximumMillisBetweenSends>")});
  ASSERT_TRUE(running.started) << running.relay.Output();
  running.Send(frame);
  ASSERT_EQ(Collect(&controller, 1).size(), 1u);
  for (const Bytes& datagram : notData) running.Send(datagram);
  running.Send(E131Packet(1, 8, 9));  // marks the end
  std::vector<Bytes> arrived = controller.ReceiveAll(1000);
  ASSERT_EQ(arrived.size(), 1u) << "only the marker is forwarded";
  EXPECT_EQ(arrived[0][Wire::kFirstSlotOffset], 9);
  HttpReply json = HttpGet(statusPort, "/status.json");
  EXPECT_NE(json.body.find("\"invalid\":0,\"not_data\":" + std::to_string(notData.size())), std::string::npos)
      << json.body;
}

TEST(Intake, StatisticsArePrintedForTheFirstDatagramOnlyWithTheFlag) {
  for (bool statistics : {true, false}) {
    int port = FreePort();
    // Quiet, so that no spinner lands inside a row of statistics.
    std::vector<std::string> flags = {"-q"};
    if (statistics) flags.push_back("-S");
    Relay relay(Config(PortXml(port), {ControllerXml(1, 9, {1, 2, 3, 1234})}), flags);
    ASSERT_TRUE(relay.WaitFor("Starting to listen now"));
    SendTo(port, E131Packet(1, 3, 1));
    SendTo(port, E131Packet(50, 3, 1));
    ASSERT_TRUE(relay.WaitFor("Packet received from unexpected universe 50."));
    bool printed = relay.WaitFor("001: 1 -> ", statistics ? 5000 : 300);
    EXPECT_EQ(printed, statistics);
    if (statistics) {
      EXPECT_TRUE(relay.WaitFor("\t\n1234: 0 -> 0\t\n"));
      EXPECT_EQ(relay.Count("001: "), 1) << "the next statistics wait for the minute to change";
    }
  }
}

TEST(Intake, ControllerSocketUsesTheConfiguredTimeToLive) {
  Receiver controller;
  Running running("", {ControllerXml(1, controller.Port(), {1}, "<TTL>5</TTL>")}, {});
  ASSERT_TRUE(running.started) << running.relay.Output();
  running.Send(E131Packet(1, 3, 1));
  Bytes data;
  int ttl = 0;
  ASSERT_TRUE(controller.Receive(&data, 5000, &ttl));
  EXPECT_EQ(ttl, 5);
}

// One pacing pass moves at most one frame per universe, so a universe receiving frames
// every 10 ms reaches its controller about once per 100 ms gap.
TEST(Pacing, AtMostOneFramePerUniversePerPass) {
  Receiver controller;
  Running running("<InputPacketGapMS>100</InputPacketGapMS>",
                  {ControllerXml(1, controller.Port(), {1}, "<MaxBurst>-1</MaxBurst>")}, {});
  ASSERT_TRUE(running.started) << running.relay.Output();
  auto began = std::chrono::steady_clock::now();
  for (int frame = 1; frame <= 100; ++frame) {
    running.Send(E131Packet(1, 8, static_cast<uint8_t>(frame)));
    std::this_thread::sleep_for(10ms);
  }
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  auto received = controller.ReceiveAll(500);
  // One pass per gap at most, with room for a slow machine's jitter.
  EXPECT_LE(received.size(), static_cast<size_t>(seconds * 10 + 3));
  EXPECT_GE(received.size(), 3u);
}

// A pacing thread with nothing to move waits for the next frame rather than for its next
// pass: the frame that ends an idle spell moves at once, and the one after it still waits
// out the gap.
TEST(Pacing, FrameAfterAnIdleSpellMovesAtOnceAndTheNextWaitsOutTheGap) {
  Receiver controller;
  Running running("<InputPacketGapMS>4000</InputPacketGapMS>", {ControllerXml(1, controller.Port(), {1})}, {});
  ASSERT_TRUE(running.started) << running.relay.Output();
  std::this_thread::sleep_for(4500ms);  // the first pass found nothing, and a gap went by
  auto sent = std::chrono::steady_clock::now();
  running.Send(E131Packet(1, 8, 1));
  Bytes data;
  ASSERT_TRUE(controller.Receive(&data, 10000));
  auto first = std::chrono::steady_clock::now();
  EXPECT_LT(first - sent, 2000ms) << "not at the pass due a gap after the last";
  running.Send(E131Packet(1, 8, 2));
  ASSERT_TRUE(controller.Receive(&data, 10000));
  EXPECT_GT(std::chrono::steady_clock::now() - first, 3000ms) << "a gap, less a generous margin";
}

TEST(Pacing, FrameReachesTheControllerWithinAGap) {
  Receiver controller;
  Running running("<InputPacketGapMS>300</InputPacketGapMS>", {ControllerXml(1, controller.Port(), {1, 2})}, {});
  ASSERT_TRUE(running.started) << running.relay.Output();
  for (int frame = 1; frame <= 3; ++frame) {
    auto sent = std::chrono::steady_clock::now();
    running.Send(E131Packet(2, 8, static_cast<uint8_t>(frame)));
    Bytes data;
    ASSERT_TRUE(controller.Receive(&data, 5000));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 300ms + 1500ms) << "one gap and a generous margin";
    EXPECT_EQ(UniverseOf(data), 2) << "universe 1 received nothing and is not sent";
  }
}
}  // namespace
