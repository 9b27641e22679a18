// One universe to several controllers, and universes renumbered on the way out, end to end
// over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "packet.h"
#include "process.h"

using namespace E131;
using namespace std::chrono_literals;

namespace {
constexpr const char* kFanOut = "<FanOut>true</FanOut>";

// Both controllers list universes 5 and 6: the slow one a datagram per burst with a pause
// after each, the fast one all at once. Each gets every frame of both, numbered 1, 2, 3 ...
// for itself, and the fast one is never kept waiting for the slow one.
TEST(FanOut, EachControllerGetsEveryFrameWithItsOwnSequenceAndPace) {
  Receiver slow, fast;
  Running running(kFanOut,
                  {ControllerXml(1, slow.Port(), {5, 6},
                                 "<MaxBurst>1</MaxBurst><MinMillisBetweenPackets>300</MinMillisBetweenPackets>"),
                   ControllerXml(2, fast.Port(), {5, 6}, "<MaxBurst>-1</MaxBurst>")});
  ASSERT_TRUE(running.started) << running.relay.Output();
  for (int round = 1; round <= 4; ++round) {
    for (int universe : {5, 6}) running.Send(E131Packet(universe, 8, static_cast<uint8_t>(round), 100));
    auto quick = Collect(&fast, 2);
    auto paced = Collect(&slow, 2);
    ASSERT_EQ(quick.size(), 2u) << "round " << round;
    ASSERT_EQ(paced.size(), 2u) << "round " << round;
    for (const auto* arrivals : {&quick, &paced}) {
      std::map<int, int> sequences;
      for (const Arrival& arrival : *arrivals) {
        EXPECT_EQ(arrival.data[kFirstSlotOffset], round);
        sequences[UniverseOf(arrival.data)] = arrival.data[kSequenceOffset];
      }
      EXPECT_EQ(sequences, (std::map<int, int>{{5, round}, {6, round}})) << "round " << round;
    }
    EXPECT_GE(paced[1].at - paced[0].at, 250ms) << "the slow controller pauses between its datagrams";
    EXPECT_LT(quick[1].at, paced[1].at) << "the fast controller does not wait for the slow one's pause";
  }
}

// One controller re-sends the frame every 300 ms, the other filters what it has sent: the
// re-sends neither reach the second nor take numbers from its sequence.
TEST(FanOut, FilteringAndTheKeepAliveAreEachControllersOwn) {
  Receiver kept, filtered;
  Running running(kFanOut,
                  {ControllerXml(1, kept.Port(), {5}, "<MaximumMillisBetweenSends>300</MaximumMillisBetweenSends>"),
                   ControllerXml(2, filtered.Port(), {5})});
  ASSERT_TRUE(running.started) << running.relay.Output();
  Bytes frame = E131Packet(5, 8, 1);
  running.Send(frame);
  auto resent = Collect(&kept, 4);
  ASSERT_EQ(resent.size(), 4u);
  for (size_t i = 0; i < resent.size(); ++i) EXPECT_EQ(resent[i].data[kSequenceOffset], i + 1);
  running.Send(frame);
  frame[kFirstSlotOffset] = 2;
  std::this_thread::sleep_for(300ms);
  running.Send(frame);
  auto sent = filtered.ReceiveAll(1000);
  ASSERT_EQ(sent.size(), 2u) << "the first frame once, its repeat filtered, then the changed one";
  EXPECT_EQ(sent[0][kFirstSlotOffset], 1);
  EXPECT_EQ(sent[1][kFirstSlotOffset], 2);
  EXPECT_EQ(sent[1][kSequenceOffset], 2);
}

// Without FanOut a universe that two controllers list feeds the first alone: only it is
// woken, and with filtering on and no keep-alive the second never sends it. With FanOut
// each gets it, and with unique ports from a port of its own.
struct SharingCase {
  const char* name;
  std::string globals;
  size_t toSecond;
};

class Sharing : public ::testing::TestWithParam<SharingCase> {};

TEST_P(Sharing, ASecondControllerGetsTheUniverseOnlyWithFanOut) {
  const SharingCase& c = GetParam();
  Receiver first, second;
  Running running(c.globals, {ControllerXml(1, first.Port(), {5}), ControllerXml(2, second.Port(), {5})});
  ASSERT_TRUE(running.started) << running.relay.Output();
  for (int frame = 1; frame <= 3; ++frame) {
    running.Send(E131Packet(5, 8, static_cast<uint8_t>(frame)));
    std::this_thread::sleep_for(100ms);
  }
  auto toFirst = Collect(&first, 3);
  EXPECT_EQ(toFirst.size(), 3u);
  auto toSecond = Collect(&second, 3, 500);
  ASSERT_EQ(toSecond.size(), c.toSecond);
  if (c.toSecond > 0 && c.globals.find("UniquePortPerOutput") != std::string::npos) {
    EXPECT_NE(toFirst[0].sourcePort, toSecond[0].sourcePort) << "each controller's own socket";
  }
}

INSTANTIATE_TEST_SUITE_P(
    WithAndWithout, Sharing,
    ::testing::Values(SharingCase{"FirstOwnerOnly", "", 0},
                      SharingCase{"FirstOwnerOnlyWithUniquePorts", "<UniquePortPerOutput>true</UniquePortPerOutput>",
                                  0},
                      SharingCase{"FanOut", kFanOut, 3},
                      SharingCase{"FanOutWithUniquePorts",
                                  std::string(kFanOut) + "<UniquePortPerOutput>true</UniquePortPerOutput>", 3}),
    [](const auto& info) { return std::string(info.param.name); });

// With unique ports and without FanOut a universe has one socket, to the first controller
// that lists it: what a second controller hands out of it (here its keep-alive re-sends)
// goes there too, from the same port.
TEST(Sharing, WithUniquePortsASecondControllerSendsThroughTheFirstOnesSocket) {
  Receiver first, second;
  Running running("<UniquePortPerOutput>true</UniquePortPerOutput>",
                  {ControllerXml(1, first.Port(), {5}),
                   ControllerXml(2, second.Port(), {5}, "<MaximumMillisBetweenSends>100</MaximumMillisBetweenSends>")});
  ASSERT_TRUE(running.started) << running.relay.Output();
  EXPECT_EQ(running.relay.Count("                   IP Address: "), 1) << running.relay.Output();
  running.Send(E131Packet(5, 8, 1));
  auto toFirst = Collect(&first, 4, 2000);
  ASSERT_EQ(toFirst.size(), 4u) << "the frame and the second controller's re-sends";
  for (const Arrival& arrival : toFirst) EXPECT_EQ(arrival.sourcePort, toFirst[0].sourcePort);
  EXPECT_TRUE(second.ReceiveAll(300).empty());
}

std::string RenamingController(int id, int port, const std::string& settings, const std::string& universes) {
  return "<Controller><Id>" + std::to_string(id) + "</Id><IPAddress>127.0.0.1</IPAddress><Port>" +
         std::to_string(port) + "</Port>" + settings + "<Universes>" + universes + "</Universes></Controller>";
}

// Input 401, fanned out, leaves as 1 in the full form and as 2 in the minimal header;
// universe 1, which the first controller also lists, would leave as 1 too and is refused.
// The per-minute statistics count the input universe.
TEST(Renaming, ControllersSeeTheNewNumberAndTheStatisticsTheInput) {
  Receiver full, minimal;
  Running running(
      kFanOut,
      {RenamingController(1, full.Port(), "", "<Universe As='1'>401</Universe><Universe>1</Universe>"),
       RenamingController(2, minimal.Port(), "<MinimalHeader>true</MinimalHeader>", "<Universe As='2'>401</Universe>")},
      {"-q", "-s"});
  ASSERT_TRUE(running.started) << running.relay.Output();
  running.Send(E131Packet(401, 8, 7));
  running.Send(E131Packet(1, 8, 9));
  auto renamed = Collect(&full, 1);
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(UniverseOf(renamed[0].data), 1);
  EXPECT_EQ(renamed[0].data[kFirstSlotOffset], 7);
  Bytes stray;
  EXPECT_FALSE(full.Receive(&stray, 500)) << "the refused universe is not sent";
  auto short_ = Collect(&minimal, 1);
  ASSERT_EQ(short_.size(), 1u);
  EXPECT_EQ(short_[0].data[kMinimalUniverseOffset], 0);
  EXPECT_EQ(short_[0].data[kMinimalUniverseOffset + 1], 2);

  const std::string& output = running.relay.Output();
  EXPECT_NE(output.find("                   Target universe: 401\n                   Sent as universe: 1\n"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("**** Universe 1 of controller 1 would leave as universe 1, as universe 401 does ... "
                        "not sent.\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("Universe 1 created."), std::string::npos) << "nothing is made for a refused universe";
  EXPECT_TRUE(running.relay.WaitFor("401: ")) << output;
  EXPECT_EQ(running.relay.Output().find("001: "), std::string::npos);
}
}  // namespace
