// Stopping the show: SIGTERM or SIGINT takes it down in the reverse of its start and ends
// with status 0; a second signal during the stop ends the process at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "ddp_header.h"
#include "process.h"

using namespace std::chrono_literals;

namespace {
// Stops `running` with `signal` and returns its exit status, or -1 when it is not gone
// within `timeoutMs`.
int StopWith(Running* running, int signal, int timeoutMs = 2000) {
  kill(running->relay.Pid(), signal);
  return running->relay.WaitForExit(timeoutMs);
}

// A DDP frame that leaves over many bursts is finished when the stop comes in the middle
// of it: every packet arrives, the last with PUSH, and the process ends with status 0
// within two seconds.
TEST(Stop, ADdpFrameUnderWayIsFinishedWithItsPush) {
  Receiver node;
  std::string ddp =
      "<Protocol>DDP</Protocol><DDPMaxData>100</DDPMaxData><MaxBurst>1</MaxBurst>"
      "<MinMillisBetweenPackets>500</MinMillisBetweenPackets>";
  Running running("", {ControllerXml(1, node.Port(), {1, 2}, ddp)});
  ASSERT_TRUE(running.started) << running.relay.Output();
  running.Send(E131Packet(1, 510, 7));
  running.Send(E131Packet(2, 510, 8));
  Bytes packet;
  ASSERT_TRUE(node.Receive(&packet)) << "the frame has begun";
  EXPECT_EQ(StopWith(&running, SIGTERM), 0) << running.relay.Output();
  uint32_t reached = 0;
  bool pushed = false;
  do {
    DdpHeader header = HeaderOf(packet.data());
    reached = header.offset + static_cast<uint32_t>(header.length);
    pushed = (header.flags & kPush) != 0;
  } while (!pushed && node.Receive(&packet, 1000));
  EXPECT_TRUE(pushed) << "the frame's last packet, with PUSH, came";
  EXPECT_EQ(reached, 1020u);
  EXPECT_NE(running.relay.Output().find("Stopping on SIGTERM.\n"), std::string::npos);
  EXPECT_NE(running.relay.Output().find("Stopped.\n"), std::string::npos);
}

// Merged output is Veltrane's own stream, and ends with three Stream_Terminated packets of
// each universe; a stream that Veltrane only forwards is its sender's, and gets none.
TEST(Stop, OnlyStreamsUnderVeltranesOwnSourceEndWithThreeTerminatedPackets) {
  for (bool merged : {true, false}) {
    Receiver controller;
    Running running(merged ? "<MergeSources>true</MergeSources>" : "", {ControllerXml(1, controller.Port(), {1, 2})});
    ASSERT_TRUE(running.started) << running.relay.Output();
    running.Send(E131Packet(1, 8, 7));
    running.Send(E131Packet(2, 8, 8));
    for (const Bytes& data : controller.ReceiveAll(300)) EXPECT_EQ(data[Wire::kOptionsOffset], 0);
    EXPECT_EQ(StopWith(&running, SIGINT), 0) << running.relay.Output();
    std::vector<int> ended;
    for (const Bytes& data : controller.ReceiveAll(300)) {
      if ((data[Wire::kOptionsOffset] & Wire::kStreamTerminated) != 0) ended.push_back(UniverseOf(data));
    }
    EXPECT_EQ(ended, merged ? (std::vector<int>{1, 1, 1, 2, 2, 2}) : std::vector<int>{}) << merged;
  }
}

// A second signal while the stop runs ends the process at once, as the signal would: both
// are made to come together by holding the process while they are sent.
TEST(Stop, ASecondSignalEndsTheProcessAtOnce) {
  Running running("", {ControllerXml(1, 9, {1})});
  ASSERT_TRUE(running.started) << running.relay.Output();
  pid_t pid = running.relay.Pid();
  kill(pid, SIGSTOP);
  kill(pid, SIGINT);
  kill(pid, SIGTERM);
  kill(pid, SIGCONT);
  int status = running.relay.WaitForExit(2000);
  EXPECT_TRUE(status == 128 + SIGTERM || status == 128 + SIGINT) << status << "\n" << running.relay.Output();
}
}  // namespace
