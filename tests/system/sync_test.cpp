// Universe synchronization seen from outside the running program: data held for its
// synchronization packet, whole frames at every synchronization packet a controller gets,
// and those packets field by field.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <numeric>
#include <thread>

#include "capture.h"
#include "display.h"
#include "process.h"

using namespace Wire;

namespace {
using namespace std::chrono_literals;

constexpr const char* kReceiveSync = "<ReceiveSync>true</ReceiveSync><InputPacketGapMS>5</InputPacketGapMS>";
constexpr int kInputAddress = 7;

std::vector<int> Numbers(int first, int count) {
  std::vector<int> numbers(static_cast<size_t>(count));
  std::iota(numbers.begin(), numbers.end(), first);
  return numbers;
}

std::string SyncSetting(int universe) { return "<SyncUniverse>" + std::to_string(universe) + "</SyncUniverse>"; }

struct Prop {
  std::vector<int> universes;
  std::string settings;  // of the controller that drives it
  int syncUniverse;      // 0: the controller gets no synchronization packets
};

struct WholeFramesCase {
  const char* name;
  std::vector<Prop> props;
  bool artNet = false;  // the sequencer sends ArtDmx and ArtSync
};

class WholeFrames : public ::testing::TestWithParam<WholeFramesCase> {};

// The sequencer writes frame k into every slot of every universe and then sends one
// synchronization packet; each controller stand-in shows what it holds only when one comes.
TEST_P(WholeFrames, EveryShowIsOneFrame) {
  const WholeFramesCase& c = GetParam();
  std::vector<std::unique_ptr<Receiver>> receivers;
  std::vector<std::unique_ptr<Display>> displays;
  std::vector<std::string> controllers;
  std::vector<int> universes;
  for (size_t i = 0; i < c.props.size(); ++i) {
    const Prop& prop = c.props[i];
    receivers.push_back(std::make_unique<Receiver>());
    displays.push_back(std::make_unique<Display>(prop.universes, true));
    controllers.push_back(ControllerXml(static_cast<int>(i) + 1, receivers.back()->Port(), prop.universes,
                                        prop.settings + SyncSetting(prop.syncUniverse)));
    universes.insert(universes.end(), prop.universes.begin(), prop.universes.end());
  }
  int artNetPort = c.artNet ? FreePort() : 0;
  Running running(std::string(kReceiveSync) +
                      (c.artNet ? "<ArtNet>true</ArtNet><ArtNetUniverseOffset>1</ArtNetUniverseOffset><ArtNetPort>" +
                                      std::to_string(artNetPort) + "</ArtNetPort>"
                                : ""),
                  controllers);
  ASSERT_TRUE(running.started) << running.relay.Output();
  {
    std::vector<std::unique_ptr<Watching>> watching;
    for (size_t i = 0; i < receivers.size(); ++i) {
      watching.push_back(std::make_unique<Watching>(receivers[i].get(), displays[i].get()));
    }
    SyncedShow show{universes, 80, 40, kInputAddress, true};
    show.artNetPort = artNetPort;
    SendSyncedShow(running.port, show);
    std::this_thread::sleep_for(500ms);
  }
  for (size_t i = 0; i < displays.size(); ++i) {
    Display::Tally tally = displays[i]->Read();
    SCOPED_TRACE("controller " + std::to_string(i + 1));
    EXPECT_EQ(tally.tornShows, 0) << "of " << tally.shows << " shows\n" << running.relay.Output();
    EXPECT_GE(tally.shows, 10) << running.relay.Output();
    EXPECT_EQ(tally.unevenFrames, 0);
    EXPECT_EQ(tally.syncAddresses, std::set<int>{c.props[i].syncUniverse});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Props, WholeFrames,
    ::testing::Values(
        // Every datagram a burst of its own: a frame takes eight bursts and their pauses, longer
        // than the sequencer takes to send the next one.
        WholeFramesCase{
            "OneDatagramPerBurst",
            {{Numbers(1, 8), "<MaxBurst>1</MaxBurst><MinMillisBetweenPackets>5</MinMillisBetweenPackets>", 11}}},
        WholeFramesCase{
            "TwoControllersAtDifferentPaces",
            {{Numbers(1, 8), "<MaxBurst>1</MaxBurst><MinMillisBetweenPackets>5</MinMillisBetweenPackets>", 11},
             {Numbers(9, 8), "<MaxBurst>3</MaxBurst><MinMillisBetweenPackets>2</MinMillisBetweenPackets>", 12}}},
        WholeFramesCase{
            "SixtyFourUniverses",
            {{Numbers(1, 64), "<MaxBurst>8</MaxBurst><MinMillisBetweenPackets>4</MinMillisBetweenPackets>", 11}}},
        // Art-Net's synchronization is its sender's own ArtSync.
        WholeFramesCase{
            "ArtNetInput",
            {{Numbers(1, 8), "<MaxBurst>1</MaxBurst><MinMillisBetweenPackets>5</MinMillisBetweenPackets>", 11},
             {Numbers(9, 8), "<MaxBurst>3</MaxBurst><MinMillisBetweenPackets>2</MinMillisBetweenPackets>", 12}},
            true}),
    [](const auto& info) { return info.param.name; });

// The stand-in does see tearing where there is some: without synchronization each universe
// is shown as it comes, and between the first and the last universe of a frame the prop is
// torn.
TEST(WholeFramesControl, WithoutSynchronizationTheStandInSeesTearing) {
  Receiver receiver;
  Display display(Numbers(1, 8), false);
  Running running(kReceiveSync, {ControllerXml(1, receiver.Port(), Numbers(1, 8),
                                               "<MaxBurst>1</MaxBurst>"
                                               "<MinMillisBetweenPackets>2"
                                               "</MinMillisBetweenPackets>")});
  ASSERT_TRUE(running.started) << running.relay.Output();
  {
    Watching watching(&receiver, &display);
    SendSyncedShow(running.port, {Numbers(1, 8), 20, 40, kInputAddress, true});
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_GT(display.Read().tornShows, 0);
}

// What reaches a controller without synchronization of its own, step by step.
struct Step {
  Bytes datagram;
  int arrives;  // the level of the frame that reaches the controller next, or -1 for none
};

Bytes Data(uint8_t level, int address, uint8_t options = 0) {
  return WithSyncAddress(E131Packet(1, 8, level, level), address, options);
}

struct HoldCase {
  const char* name;
  std::vector<Step> steps;
};

class Hold : public ::testing::TestWithParam<HoldCase> {};

void RunSteps(Running* running, Receiver* controller, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    running->Send(step.datagram);
    Bytes data;
    if (step.arrives < 0) {
      EXPECT_FALSE(controller->Receive(&data, 300))
          << "step " << i << " let level " << int{data[kFirstSlotOffset]} << " through";
    } else {
      ASSERT_TRUE(controller->Receive(&data, 2000)) << "step " << i << "\n" << running->relay.Output();
      EXPECT_EQ(data[kFirstSlotOffset], step.arrives) << "step " << i;
    }
  }
}

TEST_P(Hold, TheControllerGetsWhatTheSynchronizationAllows) {
  Receiver controller;
  Running running(kReceiveSync, {ControllerXml(1, controller.Port(), {1})});
  ASSERT_TRUE(running.started) << running.relay.Output();
  RunSteps(&running, &controller, GetParam().steps);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, Hold,
    ::testing::Values(
        HoldCase{"HeldUntilItsSynchronizationPacket",
                 {{SyncPacketFor(7, 1), -1}, {Data(5, 7), -1}, {SyncPacketFor(7, 2), 5}}},
        HoldCase{"AnAddressNeverSynchronizedIsStoredAtOnce", {{Data(5, 7), 5}, {Data(6, 7), 6}}},
        HoldCase{"TheNewestHeldFrameIsTheOneReleased",
                 {{SyncPacketFor(7, 1), -1}, {Data(5, 7), -1}, {Data(6, 7), -1}, {SyncPacketFor(7, 2), 6}}},
        HoldCase{"DataWithoutAnAddressReplacesHeldData",
                 {{SyncPacketFor(7, 1), -1}, {Data(5, 7), -1}, {Data(6, 0), 6}, {SyncPacketFor(7, 2), -1}}},
        HoldCase{"AnOldSynchronizationPacketReleasesNothing",
                 {{SyncPacketFor(7, 10), -1}, {Data(5, 7), -1}, {SyncPacketFor(7, 9), -1}, {SyncPacketFor(7, 11), 5}}},
        HoldCase{"AnotherAddressReleasesNothing",
                 {{SyncPacketFor(7, 1), -1}, {Data(5, 7), -1}, {SyncPacketFor(8, 1), -1}, {SyncPacketFor(7, 2), 5}}},
        HoldCase{"TheEndOfAStreamIsNotHeld", {{SyncPacketFor(7, 1), -1}, {Data(5, 7, kStreamTerminated), 5}}}),
    [](const auto& info) { return info.param.name; });

// Once an address's packets stop, data waits for them to resume unless it carries
// Force_Synchronization; one line marks the loss and one the return.
TEST(HoldLoss, DataWaitsForTheStreamUnlessForcedOn) {
  Receiver controller;
  Running running(kReceiveSync, {ControllerXml(1, controller.Port(), {1})});
  ASSERT_TRUE(running.started) << running.relay.Output();
  RunSteps(&running, &controller, {{SyncPacketFor(7, 1), -1}, {Data(5, 7), -1}});
  ASSERT_TRUE(running.relay.WaitFor("Synchronization address 7: lost", 4000)) << running.relay.Output();
  RunSteps(&running, &controller, {{Data(6, 7, kForceSynchronization), 6}, {Data(7, 7), -1}, {SyncPacketFor(7, 2), 7}});
  EXPECT_EQ(running.relay.Count("Synchronization address 7: found"), 2) << running.relay.Output();
  EXPECT_EQ(running.relay.Count("Synchronization address 7: lost"), 1) << running.relay.Output();
}

// A frame held for its synchronization packet goes with its universe when a reload sets the
// universe aside: listed again, the universe sends only what arrives afterwards.
TEST(HoldLoss, AHeldFrameGoesWithItsUniverse) {
  Receiver controller, other;
  Running running(kReceiveSync, {ControllerXml(1, controller.Port(), {1}), ControllerXml(2, other.Port(), {2})});
  ASSERT_TRUE(running.started) << running.relay.Output();
  RunSteps(&running, &controller, {{SyncPacketFor(7, 1), -1}, {Data(5, 7), -1}});
  ASSERT_TRUE(running.Reload(kReceiveSync, {ControllerXml(2, other.Port(), {2})})) << running.relay.Output();
  running.Send(SyncPacketFor(7, 2));  // would release the held frame into the set-aside universe
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(
      running.Reload(kReceiveSync, {ControllerXml(1, controller.Port(), {1}), ControllerXml(2, other.Port(), {2})}))
      << running.relay.Output();
  Bytes data;
  EXPECT_FALSE(controller.Receive(&data, 500)) << "level " << int{data[kFirstSlotOffset]} << " from before";
}

// Any sender can name as many addresses as it likes: the lines they are worth come within
// a budget, not one or two per address.
TEST(HoldLoss, AFloodOfAddressesPrintsWithinABudget) {
  Receiver controller;
  Running running(kReceiveSync + std::string("<BufferMultiplier>400</BufferMultiplier>"),
                  {ControllerXml(1, controller.Port(), {1})});
  ASSERT_TRUE(running.started) << running.relay.Output();
  for (int address = 100; address < 400; ++address) running.Send(SyncPacketFor(address, 1));
  running.Send(E131Packet(1, 4, 9));  // filed after every address, so it marks their end
  ASSERT_EQ(Collect(&controller, 1).size(), 1u);
  std::this_thread::sleep_for(4s);  // every stream is lost by then, too
  int lines = running.relay.Count(": found ...") + running.relay.Count(": lost, no");
  EXPECT_EQ(lines, 20) << running.relay.Output();
}

// Whether a tshark that knows synchronization packets is at hand: Debian 12's does not.
bool TsharkDecodesSync() {
  return std::system("tshark -G fields 2>/dev/null | grep -qiP '^F\\t[^\\t]*\\tacn\\.[^\\t]*sync'") == 0;
}

class SyncOutput : public ::testing::TestWithParam<bool> {};

// Without ReceiveSync the data is stored as it comes, as always; the controller's own
// synchronization still follows each pass.
TEST_P(SyncOutput, PacketsFollowTheStandardsLayout) {
  bool uniquePorts = GetParam();
  Receiver controller;
  Running running(uniquePorts ? "<UniquePortPerOutput>true</UniquePortPerOutput>" : "",
                  {ControllerXml(1, controller.Port(), {1, 2}, SyncSetting(300))});
  ASSERT_TRUE(running.started) << running.relay.Output();
  for (uint8_t frame = 1; frame <= 3; ++frame) {
    for (int universe : {1, 2}) running.Send(WithSyncAddress(E131Packet(universe, 16, frame, frame), kInputAddress));
    std::this_thread::sleep_for(150ms);
  }
  std::vector<Bytes> received = controller.ReceiveAll(400);
  std::vector<Bytes> syncs;
  int dataSincePass = 0;
  for (const Bytes& datagram : received) {
    if (!IsSyncPacket(datagram)) {
      EXPECT_EQ(SyncAddressOf(datagram), 300) << "data names the controller's address";
      ++dataSincePass;
      continue;
    }
    EXPECT_GT(dataSincePass, 0) << "a synchronization packet ends a pass that sent something";
    dataSincePass = 0;
    syncs.push_back(datagram);
  }
  EXPECT_EQ(dataSincePass, 0) << "the last pass was synchronized too";
  ASSERT_GE(syncs.size(), 3u) << running.relay.Output();
  const Bytes& data = received.front();
  for (size_t i = 0; i < syncs.size(); ++i) {
    const Bytes& sync = syncs[i];
    ASSERT_EQ(sync.size(), 49u);
    auto field = [&sync](int offset) { return sync[offset] * 256 + sync[offset + 1]; };
    EXPECT_EQ(field(0), 0x0010) << "preamble size";
    EXPECT_EQ(field(2), 0) << "postamble size";
    EXPECT_EQ(Bytes(sync.begin() + 4, sync.begin() + 16), Bytes(kIdentifier, kIdentifier + kIdentifierLength));
    EXPECT_EQ(field(16), 0x7000 | 33) << "root flags and length";
    EXPECT_EQ(Bytes(sync.begin() + 18, sync.begin() + 22), (Bytes{0, 0, 0, 0x08})) << "root vector";
    EXPECT_EQ(Bytes(sync.begin() + 22, sync.begin() + 38), Bytes(data.begin() + 22, data.begin() + 38)) << "CID";
    EXPECT_EQ(field(38), 0x7000 | 11) << "framing flags and length";
    EXPECT_EQ(Bytes(sync.begin() + 40, sync.begin() + 44), (Bytes{0, 0, 0, 0x01})) << "framing vector";
    EXPECT_EQ(sync[44], static_cast<uint8_t>(syncs[0][44] + i)) << "a sequence of its own, step by step";
    EXPECT_EQ(field(45), 300) << "synchronization address";
    EXPECT_EQ(field(47), 0) << "reserved";
  }
  if (!TsharkDecodesSync()) {
    printf("tshark does not decode synchronization packets here: checked against the layout alone\n");
    return;
  }
  char directory[] = "/tmp/veltrane-sync-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  std::string capture = std::string(directory) + "/sync.pcap";
  WriteCapture(capture, syncs);
  std::string verbose = CommandOutput("tshark -r " + capture + " --enable-heuristic acn -V 2>/dev/null");
  std::remove(capture.c_str());
  rmdir(directory);
  EXPECT_NE(verbose.find(": 300"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find(": " + std::to_string(syncs.back()[44])), std::string::npos) << verbose;
}

INSTANTIATE_TEST_SUITE_P(Ports, SyncOutput, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "UniquePorts" : "SharedSocket"; });

// A frame re-sent because it fell overdue is a pass of its own, and is synchronized too.
TEST(SyncOutputKeepAlive, ResendsAreFollowedByTheirPacket) {
  Receiver controller;
  Running running("", {ControllerXml(1, controller.Port(), {1},
                                     SyncSetting(300) + "<MaximumMillisBetweenSends>150"
                                                        "</MaximumMillisBetweenSends>")});
  ASSERT_TRUE(running.started) << running.relay.Output();
  running.Send(E131Packet(1, 16, 9));
  std::vector<Bytes> received;
  for (auto until = std::chrono::steady_clock::now() + 800ms; std::chrono::steady_clock::now() < until;) {
    Bytes data;
    if (controller.Receive(&data, 100)) received.push_back(data);
  }
  ASSERT_GE(received.size(), 6u) << "the frame and at least two re-sends, each with its packet";
  for (size_t i = 0; i < received.size(); ++i) EXPECT_EQ(IsSyncPacket(received[i]), i % 2 == 1) << i;
}

// A burst of no packets or no bytes still sends one datagram, as it always has: the
// synchronization packet follows that rule too, leading a burst of its own, so that it
// cannot hold the controller up for good.
TEST(SyncOutputKeepAlive, ABurstLimitOfNothingStillSendsEveryFrameAndItsPacket) {
  for (const char* limit : {"<MaxBurst>0</MaxBurst>", "<BurstByteLimit>0</BurstByteLimit>"}) {
    Receiver controller;
    Running running("", {ControllerXml(1, controller.Port(), {1, 2}, SyncSetting(300) + limit)});
    ASSERT_TRUE(running.started) << running.relay.Output();
    for (int frame = 1; frame <= 5; ++frame) {
      running.Send(E131Packet(1, 8, static_cast<uint8_t>(frame)));
      running.Send(E131Packet(2, 8, static_cast<uint8_t>(frame)));
      // Both universes, in one pass or two, each pass ending with its packet.
      std::vector<Bytes> passes = controller.ReceiveAll(300);
      ASSERT_FALSE(passes.empty()) << limit << " frame " << frame;
      EXPECT_EQ(std::count_if(passes.begin(), passes.end(), [](const Bytes& d) { return !IsSyncPacket(d); }), 2)
          << limit << " frame " << frame;
      EXPECT_TRUE(IsSyncPacket(passes.back())) << limit << " frame " << frame;
    }
  }
}
}  // namespace

namespace {
// The synchronization address a data packet names.
int SyncAddressOf(const Bytes& datagram) {
  return datagram[kSyncAddressOffset] << 8 | datagram[kSyncAddressOffset + 1];
}

// The address that `receiver` finds in the next data packet, a changed `frame`, after
// those already queued.
int NextSyncAddress(Receiver* receiver, Running* running, Bytes* frame) {
  Bytes datagram;
  while (receiver->Receive(&datagram, 50)) {
  }
  (*frame)[kFirstSlotOffset] ^= 1;
  running->Send(*frame);
  return receiver->Receive(&datagram) ? SyncAddressOf(datagram) : -1;
}
}  // namespace

// A controller whose synchronization a reload takes away would leave a receiver that was
// synchronized waiting for a packet that never comes again: from then on, through later
// reloads too, its data names no address. One that never synchronized forwards the address
// the data came with.
TEST(SyncReload, AControllerNoLongerSynchronizedGetsDataNamingNoAddress) {
  Receiver once, never;
  Bytes frame = E131Packet(1, 512, 9);
  frame[kSyncAddressOffset] = 900 >> 8;
  frame[kSyncAddressOffset + 1] = 900 & 0xff;
  auto controllers = [&](const std::string& first) {
    return std::vector<std::string>{ControllerXml(1, once.Port(), {1}, first), ControllerXml(2, never.Port(), {1})};
  };
  Running running("<FanOut>true</FanOut>", controllers(SyncSetting(900)));
  ASSERT_TRUE(running.started) << running.relay.Output();
  EXPECT_EQ(NextSyncAddress(&once, &running, &frame), 900);
  EXPECT_EQ(NextSyncAddress(&never, &running, &frame), 900);
  for (const char* settings : {"", "<MaxBurst>3</MaxBurst>"}) {
    ASSERT_TRUE(running.Reload("<FanOut>true</FanOut>", controllers(settings))) << running.relay.Output();
    EXPECT_EQ(NextSyncAddress(&once, &running, &frame), 0) << settings;
    EXPECT_EQ(NextSyncAddress(&never, &running, &frame), 900) << settings;
  }
}
