// Frames from the sequencer to the controllers, end to end over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "packet.h"
#include "process.h"

using namespace E131;
using namespace std::chrono_literals;

namespace {
long Millis(std::chrono::nanoseconds duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

TEST(Output, FramesCarryTheirOwnSequenceInEitherWireForm) {
  Receiver full, minimal;
  Running running("", {ControllerXml(1, full.Port(), {1}),
                       ControllerXml(2, minimal.Port(), {2}, "<MinimalHeader>true</MinimalHeader>")});
  ASSERT_TRUE(running.started) << running.relay.Output();
  for (int frame = 1; frame <= 3; ++frame) {
    Bytes one = E131Packet(1, 512, static_cast<uint8_t>(frame), 200);
    Bytes two = E131Packet(0x0102, 512, static_cast<uint8_t>(frame), 200);
    two[kUniverseOffset + 1] = 2;
    two[kUniverseOffset] = 0;
    two[kStartCodeOffset] = 0;
    running.Send(one);
    running.Send(two);
    auto a = Collect(&full, 1);
    auto b = Collect(&minimal, 1);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    one[kSequenceOffset] = static_cast<uint8_t>(frame);
    EXPECT_EQ(a[0].data, one) << "the datagram as received, with the universe's own sequence number";
    Bytes expected = {kMinimalMarker, static_cast<uint8_t>(frame), 0, 2, 0};
    expected.insert(expected.end(), 512, static_cast<uint8_t>(frame));
    EXPECT_EQ(b[0].data, expected);
  }
}

TEST(Output, TrimmingLeavesOffUnchangedTrailingPixels) {
  Receiver controller;
  Running running(
      "", {ControllerXml(1, controller.Port(), {1}, "<TrimUnchangedTrailingData>TRUE</TrimUnchangedTrailingData>")});
  ASSERT_TRUE(running.started) << running.relay.Output();
  Bytes frame = E131Packet(1, 74, 1);
  running.Send(frame);
  frame[kFirstSlotOffset + 64] = 9;
  std::this_thread::sleep_for(300ms);
  running.Send(frame);
  auto arrivals = Collect(&controller, 2);
  ASSERT_EQ(arrivals.size(), 2u);
  EXPECT_EQ(arrivals[0].data.size(), 200u);
  EXPECT_EQ(arrivals[1].data.size(), 191u);
  EXPECT_EQ(arrivals[1].data[kFirstSlotOffset + 64], 9);
}

TEST(Output, BrightnessAndWhiteAdjustmentShapeOnlyWhatIsSent) {
  Receiver dimmed, whitened;
  Running running("", {ControllerXml(1, dimmed.Port(), {1}, "<Brightness>128</Brightness>"),
                       ControllerXml(2, whitened.Port(), {2}, "<WhiteAdjustment>200</WhiteAdjustment>")});
  ASSERT_TRUE(running.started) << running.relay.Output();
  running.Send(E131Packet(1, 6, 255));
  running.Send(E131Packet(2, 4, 255));
  auto a = Collect(&dimmed, 1);
  auto b = Collect(&whitened, 1);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(Bytes(a[0].data.begin() + kFirstSlotOffset, a[0].data.end()), Bytes(6, 128));
  EXPECT_EQ(Bytes(b[0].data.begin() + kFirstSlotOffset, b[0].data.end()), (Bytes{200, 200, 200, 255}));
}

TEST(Output, UnchangedFramesAreFilteredUnlessFilteringIsOff) {
  Receiver filtered, unfiltered;
  Running running("", {ControllerXml(1, filtered.Port(), {1}),
                       ControllerXml(2, unfiltered.Port(), {2},
                                     "<FilterUnchangedPackets>false</FilterUnchangedPackets>"
                                     "<MinMillisBetweenPackets>50</MinMillisBetweenPackets>")});
  ASSERT_TRUE(running.started) << running.relay.Output();
  for (int repeat = 0; repeat < 3; ++repeat) {
    running.Send(E131Packet(1, 10, 7));
    running.Send(E131Packet(2, 10, 7));
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(filtered.ReceiveAll(500).size(), 1u);
  // Sent at every burst, one burst per 50 ms pause, for as long as this test listens.
  EXPECT_GE(Collect(&unfiltered, 10, 2000).size(), 10u);
}

TEST(Output, OverdueFramesAreResentWithFreshSequenceNumbers) {
  Receiver controller;
  Running running("", {ControllerXml(1, controller.Port(), {1},
                                     "<TrimUnchangedTrailingData>true</TrimUnchangedTrailingData>"
                                     "<MaximumMillisBetweenSends>300</MaximumMillisBetweenSends>")});
  ASSERT_TRUE(running.started) << running.relay.Output();
  running.Send(E131Packet(1, 12, 3));
  auto arrivals = Collect(&controller, 4, 3000);
  ASSERT_EQ(arrivals.size(), 4u);
  for (size_t i = 0; i < arrivals.size(); ++i) {
    EXPECT_EQ(arrivals[i].data[kSequenceOffset], i + 1);
    EXPECT_EQ(arrivals[i].data.size(), 138u) << "a repeat goes out untrimmed";
    if (i > 0) {
      EXPECT_GE(Millis(arrivals[i].at - arrivals[i - 1].at), 250) << "not before it is overdue";
    }
  }
}

// Each burst starts where the last one stopped; a pause of 300 ms follows each burst.
TEST(Bursts, OnePacketPerBurstVisitsTheTargetsInTurn) {
  Receiver controller;
  Running running(
      "", {ControllerXml(1, controller.Port(), {1, 2, 3}, "<MinMillisBetweenPackets>300</MinMillisBetweenPackets>")});
  ASSERT_TRUE(running.started) << running.relay.Output();
  for (int universe : {1, 2, 3}) running.Send(E131Packet(universe, 512, 9));
  auto arrivals = Collect(&controller, 3);
  ASSERT_EQ(arrivals.size(), 3u);
  for (size_t i = 0; i < arrivals.size(); ++i) {
    EXPECT_EQ(UniverseOf(arrivals[i].data), static_cast<int>(i) + 1);
    if (i > 0) {
      EXPECT_GE(Millis(arrivals[i].at - arrivals[i - 1].at), 200) << "one datagram per burst, then the pause";
    }
  }
}

class TwoPerBurst : public ::testing::TestWithParam<std::string> {};

// With filtering off every ready universe is due at every visit. Once all three targets
// hold a frame, the bursts send 1 2, 3 1, 2 3, ...: the cursor carries on across bursts
// and the limit ends each burst after its second datagram.
TEST_P(TwoPerBurst, BurstsCarryTheCursorOnAcrossTheList) {
  Receiver controller;
  Running running("", {ControllerXml(1, controller.Port(), {1, 2, 3},
                                     "<MinMillisBetweenPackets>300</MinMillisBetweenPackets>"
                                     "<FilterUnchangedPackets>false</FilterUnchangedPackets>" +
                                         GetParam())});
  ASSERT_TRUE(running.started) << running.relay.Output();
  for (int universe : {1, 2, 3}) running.Send(E131Packet(universe, 512, 9));
  std::this_thread::sleep_for(700ms);
  controller.ReceiveAll(0);  // what went out while the frames were still arriving
  auto arrivals = Collect(&controller, 7);
  ASSERT_EQ(arrivals.size(), 7u);
  std::vector<bool> paused;
  for (size_t i = 1; i < arrivals.size(); ++i) {
    EXPECT_EQ(UniverseOf(arrivals[i].data), UniverseOf(arrivals[i - 1].data) % 3 + 1) << "datagram " << i;
    long gap = Millis(arrivals[i].at - arrivals[i - 1].at);
    EXPECT_TRUE(gap < 150 || gap >= 200) << "gap " << gap;
    paused.push_back(gap >= 200);
  }
  for (size_t i = 1; i < paused.size(); ++i) EXPECT_NE(paused[i], paused[i - 1]) << "bursts of exactly two";
}

INSTANTIATE_TEST_SUITE_P(Limits, TwoPerBurst,
                         ::testing::Values("<MaxBurst>2</MaxBurst>",
                                           "<MaxBurst>-1</MaxBurst><BurstByteLimit>1000</BurstByteLimit>"),
                         [](const auto& info) {
                           return info.index == 0 ? "PacketLimit" : "ByteLimitLetsTheCrossingDatagramThrough";
                         });

// Whichever controller hands the frame out first, the other sends it once it is overdue,
// numbered from the same counter.
TEST(Output, SharedUniverseHasOneSequenceCounter) {
  Receiver first, second;
  const std::string overdue = "<MaximumMillisBetweenSends>200</MaximumMillisBetweenSends>";
  Running running("", {ControllerXml(1, first.Port(), {5}, overdue), ControllerXml(2, second.Port(), {5}, overdue)});
  ASSERT_TRUE(running.started) << running.relay.Output();
  running.Send(E131Packet(5, 20, 1));
  auto a = Collect(&first, 1);
  auto b = Collect(&second, 1);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NE(a[0].data[kSequenceOffset], b[0].data[kSequenceOffset]) << "one counter for both controllers";
}

TEST(Output, UniquePortsSendEachUniverseFromItsOwnPortToTheFirstController) {
  Receiver first, second;
  Running running("<UniquePortPerOutput>true</UniquePortPerOutput>",
                  {ControllerXml(1, first.Port(), {1, 2}, "<MaxBurst>-1</MaxBurst>"),
                   ControllerXml(2, second.Port(), {2}, "<Brightness>0</Brightness>")});
  ASSERT_TRUE(running.started) << running.relay.Output();
  running.Send(E131Packet(1, 10, 50));
  running.Send(E131Packet(2, 10, 50));
  auto arrivals = Collect(&first, 2);
  ASSERT_EQ(arrivals.size(), 2u);
  std::map<int, int> ports;
  for (const auto& arrival : arrivals) ports[UniverseOf(arrival.data)] = arrival.sourcePort;
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_NE(ports[1], ports[2]);
  for (auto [universe, port] : ports) {
    std::string line = "                   IP Address: 127.0.0.1 Port " + std::to_string(port) +
                       "\n                       Universe " + std::to_string(universe) + " created.";
    EXPECT_NE(running.relay.Output().find(line), std::string::npos) << line;
  }
  // The second controller's thread sends universe 2 too, shaped its way, once it is overdue
  // or changed for it; it never goes to the second controller's own address.
  Bytes stray;
  EXPECT_FALSE(second.Receive(&stray, 500));
}

TEST(Output, SpinnerDrawsAfterEachBurstUnlessQuiet) {
  for (bool quiet : {false, true}) {
    Receiver controller;
    std::vector<std::string> flags;
    if (quiet) flags.push_back("-Q");
    Running running("", {ControllerXml(1, controller.Port(), {1})}, flags);
    ASSERT_TRUE(running.started) << running.relay.Output();
    running.Send(E131Packet(1, 3, 1));
    ASSERT_EQ(Collect(&controller, 1).size(), 1u);
    bool drawn = running.relay.WaitFor(" /\n\033[1A", quiet ? 300 : 5000);
    EXPECT_EQ(drawn, !quiet);
  }
}

TEST(Output, DebugAndTraceLinesDescribeTheBurst) {
  Receiver controller;
  Running running("<TraceController>1</TraceController>",
                  {ControllerXml(1, controller.Port(), {1, 2},
                                 "<MaxBurst>-1</MaxBurst><MinMillisBetweenPackets>5</MinMillisBetweenPackets>")},
                  {"-d"});
  ASSERT_TRUE(running.started) << running.relay.Output();
  // The frame goes out only once the sender idles, so the wait it ends is known to have
  // begun and both of its lines must appear, whatever the scheduler does.
  ASSERT_TRUE(running.relay.WaitFor(" 127.0.0.1 waiting.\n"));
  running.Send(E131Packet(1, 3, 1));
  ASSERT_EQ(Collect(&controller, 1).size(), 1u);
  ASSERT_TRUE(running.relay.WaitFor("Controller 1 sleeping for 5ms after sending 1 packets.\n"));
  ASSERT_TRUE(running.relay.WaitFor("End inter burst.\n"));
  const std::string& text = running.relay.Output();
  for (const char* line :
       {"Sending a burst of data.\n", "Start send loop for universe 1.\n",
        "Controller 1 passing on packet to universe 1.\n", "End send loop for universe 1.\n",
        "No data to send for for universe 2.\n", "End of sending a burst of data.\nStart inter burst.\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_TRUE(std::regex_search(text, std::regex("\n[0-9]+ Controller 1 Sending to universe 1\\.\n")));
  EXPECT_TRUE(std::regex_search(text, std::regex("\n[0-9]+ Packet Controller 1 Universe 1\\. Storing\\.\n")));
  std::smatch waiting;
  ASSERT_TRUE(std::regex_search(text, waiting, std::regex("\n([0-9]+) 127\\.0\\.0\\.1 waiting\\.\n"))) << text;
  // A 64-bit system's handles lie above 32 bits; a 32-bit system's are all it has.
  if (sizeof(uintptr_t) > 4) {
    EXPECT_GT(std::stoull(waiting[1]), 0xFFFFFFFFull) << "the handle is printed at its full width";
  }
  EXPECT_TRUE(
      std::regex_search(text, std::regex("\n[0-9]+ 127\\.0\\.0\\.1 slept for [0-9]+ waiting for a packet\\.\n")))
      << text;
}

// Frames that arrive just as the sender goes idle must not wait for a later wake-up: with
// no re-send interval the wait has no time-out, so a lost one would strand the frame. A long
// target list widens the moment between the test of universe 1 and the wait, and each
// frame is sent just as the sender makes its last, empty burst before going idle.
TEST(Output, NoFrameWaitsForALaterWakeUp) {
  Receiver controller;
  std::vector<int> targets;
  for (int universe = 1; universe <= 400; ++universe) targets.push_back(universe);
  Running running("<InputPacketGapMS>1</InputPacketGapMS>",
                  {ControllerXml(1, controller.Port(), targets, "<MaxBurst>-1</MaxBurst>")});
  ASSERT_TRUE(running.started) << running.relay.Output();
  int slow = 0;
  for (int frame = 1; frame <= 1000; ++frame) {
    auto sent = std::chrono::system_clock::now().time_since_epoch();  // the clock of arrivals
    running.Send(E131Packet(1, 4, static_cast<uint8_t>(frame)));
    Bytes data;
    std::chrono::nanoseconds arrived{};
    ASSERT_TRUE(controller.Receive(&data, 5000, nullptr, nullptr, &arrived)) << "frame " << frame << " never arrived";
    if (arrived - sent > 500ms) ++slow;
    std::this_thread::sleep_for(std::chrono::microseconds(frame % 5 * 100));
  }
  EXPECT_EQ(slow, 0);
}
}  // namespace
