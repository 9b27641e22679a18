// Faults and bad input: the program reports them, carries on, and the rest still works.
#include <gtest/gtest.h>

#include <random>

#include "packet.h"
#include "process.h"

using namespace E131;

namespace {
class FailingSends : public ::testing::TestWithParam<bool> {};

// A controller whose address does not convert and one whose sends are refused (port 0)
// are reported; the controller beside them still gets every frame.
TEST_P(FailingSends, AreReportedAndTheOtherControllerStillReceives) {
  bool uniquePorts = GetParam();
  int port = FreePort();
  Receiver healthy;
  std::string unconvertible =
      "<Controller><Id>1</Id><IPAddress>not.an.address</IPAddress><Port>9</Port><Universes><Universe>1</Universe>"
      "</Universes></Controller>";
  Relay relay(Config(PortXml(port, uniquePorts ? "<UniquePortPerOutput>true</UniquePortPerOutput>" : ""),
                     {unconvertible, ControllerXml(2, 0, {2}), ControllerXml(3, healthy.Port(), {3})}),
              {"-q"});
  ASSERT_TRUE(relay.WaitFor("Starting to listen now"));
  EXPECT_NE(relay.Output().find("Error converting ip address not.an.address.\n"), std::string::npos);
  for (int frame = 1; frame <= 3; ++frame) {
    for (int universe : {1, 2, 3}) SendTo(port, E131Packet(universe, 8, static_cast<uint8_t>(frame)));
    Bytes data;
    ASSERT_TRUE(healthy.Receive(&data)) << "frame " << frame;
    EXPECT_EQ(data[kFirstSlotOffset], frame);
  }
  EXPECT_TRUE(relay.WaitFor("Attempt to send packet failed : 22.\n"));
  EXPECT_EQ(relay.WaitForExit(100), -1) << "still running";
}

INSTANTIATE_TEST_SUITE_P(SocketModes, FailingSends, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "UniquePorts" : "SharedSockets"; });

// Four descriptors: the standard three and one more, which the first controller's socket
// takes. The second controller's socket fails, each later step says so, and the listening
// socket fails too, which ends the program.
TEST(Faults, SocketsThatCannotBeCreatedAreReportedStepByStep) {
  // The leak checker of a sanitizer build needs descriptors of its own at exit.
  const char* options = getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS", (std::string(options == nullptr ? "" : options) + ":detect_leaks=0").c_str(), 1);
  int port = FreePort();
  Relay relay(Config(PortXml(port), {ControllerXml(1, 9, {1}), ControllerXml(2, 9, {2})}), {}, 4);
  EXPECT_EQ(relay.WaitForExit(), 1);
  const std::string& text = relay.Output();
  for (const char* line :
       {"               Controller created Id: 2\n", "Error creating socket 24.\n", "Error setting socket TTL 9.\n",
        "Error binding to socket : 9.\n", "Error getting socket local port : 9.\n",
        "                   IP Address: 127.0.0.1 Port 0.\n", "Error creating listening socket 24.\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
  EXPECT_LT(text.find("Controller created Id: 2"), text.find("Error creating socket 24."));
}

// Datagrams of every length from 0 to 1500 and mutated copies of valid frames, with valid
// frames among them: nothing breaks and the valid frames still go out.
TEST(Faults, GarbageBetweenValidFramesChangesNothing) {
  Receiver controller;
  Running running("<BufferMultiplier>200</BufferMultiplier><InputPacketGapMS>5</InputPacketGapMS>",
                  {ControllerXml(1, controller.Port(), {1, 2}, "<MaxBurst>-1</MaxBurst>")}, {"-q"});
  ASSERT_TRUE(running.started) << running.relay.Output();
  std::mt19937 random(99);
  // Valid frames carry a counter in slot 1 and a signature in slots 2 to 5 that the
  // three flips of a mutated copy cannot forge.
  const uint8_t signature[] = {0xA5, 0x5A, 0xC3, 0x3C};
  Bytes base = E131Packet(1, 512, 0);
  Bytes valid = base;
  std::copy(std::begin(signature), std::end(signature), valid.begin() + kFirstSlotOffset + 1);
  int validSent = 0;
  for (int length = 0; length <= 1500; ++length) {
    Bytes garbage(length);
    for (auto& byte : garbage) byte = static_cast<uint8_t>(random());
    running.Send(garbage);
    Bytes mutated = base;
    for (int flips = 0; flips < 3; ++flips)
      mutated[random() % mutated.size()] ^= static_cast<uint8_t>(1 + random() % 255);
    mutated.resize(1 + random() % 700);
    running.Send(mutated);
    if (length % 100 == 0) {
      valid[kFirstSlotOffset] = static_cast<uint8_t>(++validSent);
      running.Send(valid);
      usleep(20 * 1000);  // one pacing pass, so that each valid frame moves on
    }
  }
  auto received = controller.ReceiveAll(1000);
  int last = 0;
  int validReceived = 0;
  for (const Bytes& data : received) {
    if (data.size() != valid.size() ||
        !std::equal(std::begin(signature), std::end(signature), data.begin() + kFirstSlotOffset + 1)) {
      continue;
    }
    EXPECT_GT(data[kFirstSlotOffset], last) << "frames in order";
    last = data[kFirstSlotOffset];
    ++validReceived;
  }
  EXPECT_EQ(last, validSent) << "the last valid frame went out";
  EXPECT_GE(validReceived, validSent / 2);
  EXPECT_EQ(running.relay.WaitForExit(100), -1) << "still running";
}
}  // namespace
