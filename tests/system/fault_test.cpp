// Faults and bad input: the program reports them, carries on, and the rest still works.
#include <gtest/gtest.h>

#include <chrono>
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

namespace {
// A controller at this machine's own listening endpoint feeds its datagrams back in: one
// warning, and it is sent to all the same. Others, and the same address at another port,
// get none. A universe renamed and fanned out to it, through a socket of its own, is no
// exception.
TEST(Feedback, ControllerAtTheListeningEndpointIsWarnedOfOnce) {
  int port = FreePort();
  std::string loop = "<Controller><Id>2</Id><IPAddress>127.0.0.1</IPAddress><Port>" + std::to_string(port) +
                     "</Port><Universes><Universe As='2'>1</Universe></Universes></Controller>";
  std::string unconvertible =
      "<Controller><Id>3</Id><IPAddress>nowhere</IPAddress><Port>" + std::to_string(port) + "</Port></Controller>";
  std::string text =
      StartupText(Config(PortXml(port, "<FanOut>true</FanOut><UniquePortPerOutput>true</UniquePortPerOutput>"),
                         {ControllerXml(1, port + 1, {1}), loop, unconvertible}));
  EXPECT_EQ(Relay::CountIn(text, "****"), 2) << text;
  for (std::string id : {"2 sends to 127.0.0.1", "3 sends to 0.0.0.0"}) {
    EXPECT_NE(text.find("**** Controller " + id + " port " + std::to_string(port) +
                        ", this machine's own listening port: what it sends comes back in as input.\n"),
              std::string::npos)
        << text;
  }
}

// An Art-Net controller comes back in through the Art-Net port alone, and only while Art-Net
// input listens there; at the E1.31 port its datagrams are not E1.31.
TEST(Feedback, ArtNetControllerAtTheArtNetPortIsWarnedOf) {
  int port = FreePort();
  int artNetPort = FreePort();
  auto artNetTo = [](int id, int to) {
    return ControllerXml(id, to, {1}, "<Protocol>Art-Net</Protocol><MaximumMillisBetweenSends>500</MaximumMillisBetweenSends>");
  };
  std::string listening = "<ArtNet>true</ArtNet><ArtNetPort>" + std::to_string(artNetPort) + "</ArtNetPort>";
  std::string text = StartupText(Config(PortXml(port, listening), {artNetTo(1, artNetPort), artNetTo(2, port)}));
  EXPECT_EQ(Relay::CountIn(text, "****"), 1) << text;
  EXPECT_NE(text.find("**** Controller 1 sends to 127.0.0.1 port " + std::to_string(artNetPort) +
                      ", this machine's own listening port: what it sends comes back in as input.\n"),
            std::string::npos)
      << text;
  text = StartupText(Config(PortXml(port), {artNetTo(1, artNetPort)}));
  EXPECT_EQ(Relay::CountIn(text, "****"), 0) << "nothing listens for Art-Net\n" << text;
}

// A log pipe whose reader goes away mid-show: writes fail, and frames keep flowing.
TEST(Faults, StandardOutputClosedByItsReaderDoesNotStopTheShow) {
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  Receiver controller;
  int port = FreePort();
  // Without -q the spinner writes after every burst, so writes keep failing.
  Launch launch = VeltraneLaunch(
      Config(PortXml(port, "<InputPacketGapMS>5</InputPacketGapMS>"), {ControllerXml(1, controller.Port(), {1})}));
  launch.output = pipe[1];
  Relay relay(launch);
  close(pipe[1]);
  char start[4096];
  ASSERT_GT(read(pipe[0], start, sizeof start), 0);
  usleep(300 * 1000);
  close(pipe[0]);
  for (int frame = 1; frame <= 20; ++frame) {
    SendTo(port, E131Packet(1, 8, static_cast<uint8_t>(frame)));
    usleep(20 * 1000);
  }
  auto received = controller.ReceiveAll(500);
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back()[kFirstSlotOffset], 20) << "the last frame still went out";
  EXPECT_EQ(relay.WaitForExit(100), -1) << "still running";
}

// Levels, a per-address priority packet (start code 0xDD), then a pause: with the setting
// the controller gets only the levels, also as keep-alive, and one line names the code.
TEST(StartCodes, AlternateStartCodesAreKeptFromTheLevelsWhenAskedTo) {
  for (bool ignore : {true, false}) {
    Receiver controller;
    Running running(
        ignore ? "<IgnoreAlternateStartCodes>true</IgnoreAlternateStartCodes>" : "",
        {ControllerXml(1, controller.Port(), {1}, "<MaximumMillisBetweenSends>200</MaximumMillisBetweenSends>")});
    ASSERT_TRUE(running.started) << running.relay.Output();
    running.Send(E131Packet(1, 8, 100));
    Bytes priorities = E131Packet(1, 8, 200);
    priorities[kStartCodeOffset] = 0xDD;
    usleep(100 * 1000);
    running.Send(priorities);
    running.Send(priorities);
    // The pause: keep-alives every 200 ms for a second.
    std::vector<Bytes> received;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (Bytes data; std::chrono::steady_clock::now() < until && controller.Receive(&data, 500);)
      received.push_back(data);
    ASSERT_GE(received.size(), 3u);
    int alternates = 0;
    for (const Bytes& data : received) alternates += data[kStartCodeOffset] == 0xDD ? 1 : 0;
    const std::string& text = running.relay.Output();
    if (ignore) {
      EXPECT_EQ(alternates, 0);
      EXPECT_EQ(received.back()[kFirstSlotOffset], 100) << "the levels are re-sent";
      EXPECT_EQ(Relay::CountIn(text,
                               "Universe 1: packets with start code 0xDD are not forwarded "
                               "(IgnoreAlternateStartCodes).\n"),
                1)
          << text;
      EXPECT_NE(text.find("Ignore alternate start codes: true\n"), std::string::npos);
    } else {
      EXPECT_GT(alternates, 0) << "forwarded like any other packet";
      EXPECT_EQ(received.back()[kStartCodeOffset], 0xDD) << "and re-sent in place of the levels";
      EXPECT_EQ(text.find("start code"), std::string::npos);
    }
  }
}
}  // namespace
