// Reloading during a show, seen from the destinations: each stream numbers on where it
// sends, a held scene shows changed settings at once, no frame is left half sent, and two
// hundred reloads under load leave nothing behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "packet.h"
#include "process.h"

using namespace E131;
using namespace std::chrono_literals;

namespace {
// What one destination got in one round: the sequence numbers of its data, synchronization
// and DDP packets, and how many of its data packets ended a stream.
struct Heard {
  std::vector<int> data, sync, ddp;
  int terminated = 0;
};

Heard HeardAt(Receiver* receiver) {
  Heard heard;
  for (const Bytes& datagram : receiver->ReceiveAll(400)) {
    if (datagram.size() > 4 && datagram[4] == 'A' && IsSyncPacket(datagram)) {
      heard.sync.push_back(datagram[Wire::kSyncSequenceOffset]);
    } else if (datagram.size() > 4 && datagram[4] == 'A') {
      heard.data.push_back(datagram[kSequenceOffset]);
      if ((datagram[kOptionsOffset] & kStreamTerminated) != 0) ++heard.terminated;
    } else if (datagram.size() >= 10) {
      heard.ddp.push_back(datagram[1] & 0x0F);
    }
  }
  return heard;
}

// Sequences follow the destination, not the controller's Id: across a FanOut toggle and a
// swap of Ids between two controllers whose addresses stay, each destination's data,
// synchronization and DDP streams number on, and none is told that its stream ended.
TEST(ReloadStreams, SequencesFollowTheDestination) {
  Receiver e131, ddp;
  auto show = [&](int e131Id, int ddpId) {
    return std::vector<std::string>{
        ControllerXml(e131Id, e131.Port(), {1}, "<SyncUniverse>100</SyncUniverse>"),
        ControllerXml(ddpId, ddp.Port(), {2}, "<Protocol>DDP</Protocol><ChannelsPerUniverse>8</ChannelsPerUniverse>")};
  };
  const char* kFanOut = "<FanOut>true</FanOut>";
  Running running("", show(1, 2));
  ASSERT_TRUE(running.started) << running.relay.Output();
  Heard last;
  for (int round = 1; round <= 4; ++round) {
    // FanOut on, the Ids swapped, FanOut off.
    if (round > 1) {
      ASSERT_TRUE(running.Reload(round == 4 ? "" : kFanOut, round == 2 ? show(1, 2) : show(2, 1)))
          << running.relay.Output();
    }
    running.Send(E131Packet(1, 8, static_cast<uint8_t>(round)));
    running.Send(E131Packet(2, 8, static_cast<uint8_t>(round)));
    Heard heard = HeardAt(&e131);
    Heard heardDdp = HeardAt(&ddp);
    heard.ddp = heardDdp.ddp;
    ASSERT_FALSE(heard.data.empty()) << "round " << round;
    ASSERT_FALSE(heard.sync.empty()) << "round " << round;
    ASSERT_FALSE(heard.ddp.empty()) << "round " << round;
    EXPECT_EQ(heard.terminated, 0) << "round " << round;
    if (round > 1) {
      EXPECT_EQ(heard.data.front(), (last.data.back() + 1) % 256) << "round " << round;
      EXPECT_EQ(heard.sync.front(), (last.sync.back() + 1) % 256) << "round " << round;
      EXPECT_EQ(heard.ddp.front(), last.ddp.back() % 15 + 1) << "round " << round;
    }
    last = heard;
  }
}

// A reload that changes how a controller shows a held scene is seen at once: its successor
// sends every universe it took over with its new settings, as if each had changed, with
// no new frame from the sequencer.
TEST(ReloadStreams, ChangedSettingsAreSeenOnAHeldScene) {
  Receiver dimmed, ddp;
  const std::string kNoKeepAlive = "<MaximumMillisBetweenSends>-1</MaximumMillisBetweenSends>";
  auto show = [&](int brightness, int channels) {
    return std::vector<std::string>{
        ControllerXml(1, dimmed.Port(), {1},
                      kNoKeepAlive + "<Brightness>" + std::to_string(brightness) + "</Brightness>"),
        ControllerXml(2, ddp.Port(), {1, 2},
                      kNoKeepAlive + "<Protocol>DDP</Protocol><ChannelsPerUniverse>" + std::to_string(channels) +
                          "</ChannelsPerUniverse>")};
  };
  Running running("<FanOut>true</FanOut>", show(255, 8));
  ASSERT_TRUE(running.started) << running.relay.Output();
  running.Send(E131Packet(1, 8, 200));
  running.Send(E131Packet(2, 8, 100));
  ASSERT_EQ(Collect(&dimmed, 1).size(), 1u);
  ddp.ReceiveAll(300);
  ASSERT_TRUE(running.Reload("<FanOut>true</FanOut>", show(51, 4))) << running.relay.Output();
  auto held = Collect(&dimmed, 1);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].data[kFirstSlotOffset], 40) << "200 at a fifth of full brightness";
  std::vector<Bytes> packets = ddp.ReceiveAll(500);
  ASSERT_FALSE(packets.empty());
  Bytes space(2 * 4);
  for (const Bytes& packet : packets) {
    size_t offset = static_cast<size_t>(packet[4]) << 24 | static_cast<size_t>(packet[5]) << 16 |
                    static_cast<size_t>(packet[6]) << 8 | packet[7];
    ASSERT_LE(offset + packet.size() - 10, space.size());
    std::copy(packet.begin() + 10, packet.end(), space.begin() + static_cast<long>(offset));
  }
  EXPECT_EQ(space, (Bytes{200, 200, 200, 200, 100, 100, 100, 100})) << "both universes at the new width";
}

// A held scene leaves whole: its successor's first hand-out of a frame that changed only at
// its start would otherwise be trimmed, and the controller would keep the rest of it at the
// old brightness. The frame waits in the outlet through the sender's long pause.
TEST(ReloadStreams, AHeldSceneLeavesWholeWhereTrimmingWouldCut) {
  Receiver controller;
  auto show = [&](int brightness) {
    return std::vector<std::string>{
        ControllerXml(1, controller.Port(), {1},
                      "<TrimUnchangedTrailingData>true</TrimUnchangedTrailingData><MinMillisBetweenPackets>60000"
                      "</MinMillisBetweenPackets><Brightness>" +
                          std::to_string(brightness) + "</Brightness>")};
  };
  Running running("", show(255));
  ASSERT_TRUE(running.started) << running.relay.Output();
  Bytes frame = E131Packet(1, 12, 200);
  running.Send(frame);
  ASSERT_EQ(Collect(&controller, 1).size(), 1u);
  frame[kFirstSlotOffset] = 201;
  running.Send(frame);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(running.Reload("", show(51))) << running.relay.Output();
  auto held = Collect(&controller, 1);
  ASSERT_EQ(held.size(), 1u);
  ASSERT_EQ(held[0].data.size(), frame.size()) << "whole";
  EXPECT_EQ(held[0].data[kFirstSlotOffset], 40);
  EXPECT_EQ(held[0].data.back(), 40) << "the last slot at the new brightness too";
}

// A frame being paced out when a reload comes is finished by the controller that began it,
// at once: the rest of a DDP frame with its PUSH, the rest of a synchronized pass with its
// packet. Each frame here takes seconds to go out, a packet every 700 ms.
struct HalfSentCase {
  const char* name;
  std::string settings;
  bool (*ends)(const Bytes& datagram);  // the datagram that completes a frame
  size_t rest;                          // the datagrams of the frame after its first, that one included
};

class ReloadHalfSent : public ::testing::TestWithParam<HalfSentCase> {};

TEST_P(ReloadHalfSent, TheStoppingControllerFinishesTheFrame) {
  const HalfSentCase& c = GetParam();
  Receiver controller;
  const std::string paced = "<MaxBurst>1</MaxBurst><MinMillisBetweenPackets>700</MinMillisBetweenPackets>";
  auto show = [&](const std::string& pacing) {
    return std::vector<std::string>{ControllerXml(1, controller.Port(), {1, 2, 3}, c.settings + pacing)};
  };
  Running running("", show(paced));
  ASSERT_TRUE(running.started) << running.relay.Output();
  for (int universe = 1; universe <= 3; ++universe) running.Send(E131Packet(universe, 8, 9));
  Bytes first;
  ASSERT_TRUE(controller.Receive(&first, 2000));
  ASSERT_FALSE(c.ends(first));
  // The reload replaces the controller with a faster one while the frame is half out.
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(running.Reload("", show("<MaxBurst>-1</MaxBurst>"))) << running.relay.Output();
  bool ended = false;
  size_t rest = 0;
  for (Bytes datagram; !ended && controller.Receive(&datagram, 1000); ++rest) ended = c.ends(datagram);
  EXPECT_TRUE(ended) << running.relay.Output();
  EXPECT_EQ(rest, c.rest) << "the frame that was begun, not the successor's first";
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1400ms) << "not paced out: finished at once";
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ReloadHalfSent,
    ::testing::Values(
        HalfSentCase{"Ddp",
                     "<Protocol>DDP</Protocol><ChannelsPerUniverse>8</ChannelsPerUniverse><DDPMaxData>8</DDPMaxData>",
                     [](const Bytes& datagram) { return (datagram[0] & 0x01) != 0; }, 2},
        HalfSentCase{"Synchronized", "<SyncUniverse>100</SyncUniverse>",
                     [](const Bytes& datagram) { return IsSyncPacket(datagram); }, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// What a process holds: descriptors, threads and resident memory.
struct Holdings {
  int descriptors = 0;
  int threads = 0;
  long residentKiB = 0;
};

Holdings HoldingsOf(pid_t pid) {
  Holdings holdings;
  std::string proc = "/proc/" + std::to_string(pid);
  holdings.descriptors = OpenDescriptors(pid);
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/task")) {
    (void)entry;
    ++holdings.threads;
  }
  std::ifstream status(proc + "/status");
  for (std::string word; status >> word;) {
    if (word == "VmRSS:") status >> holdings.residentKiB;
  }
  return holdings;
}

// A destination's data packets as they arrive, read on a thread of its own until stopped.
class Listener {
 public:
  Listener() : _thread([this] { Listen(); }) {}
  ~Listener() { Stop(); }
  int Port() const { return _receiver.Port(); }
  void Stop() {
    _stop = true;
    if (_thread.joinable()) _thread.join();
  }
  // Sequence breaks of the data of every universe, and packets that ended a stream.
  int Breaks() const { return _breaks; }
  int Terminated() const { return _terminated; }
  long Packets() const { return _packets; }

 private:
  void Listen() {
    std::map<int, int> last;
    for (Bytes datagram; !_stop;) {
      if (!_receiver.Receive(&datagram, 50) || datagram.size() <= kFirstSlotOffset || datagram[4] != 'A') continue;
      ++_packets;
      int universe = UniverseOf(datagram);
      int sequence = datagram[kSequenceOffset];
      auto found = last.find(universe);
      if (found != last.end() && sequence != (found->second + 1) % 256) ++_breaks;
      last[universe] = sequence;
      if ((datagram[kOptionsOffset] & kStreamTerminated) != 0) ++_terminated;
    }
  }

  Receiver _receiver;
  std::atomic<bool> _stop{false};
  std::atomic<int> _breaks{0};
  std::atomic<int> _terminated{0};
  std::atomic<long> _packets{0};
  std::thread _thread;
};

// Two hundred reloads under load, cycling through every kind of change: a controller added,
// removed and replaced, Ids swapped, FanOut on and off, a Protocol switched, SyncUniverse,
// MergeSources and ReceiveSync on and off, the status page moved. Afterwards the process
// holds what it held after the first; the two destinations that every configuration sends
// the same universes to see no sequence break and no stream ended.
TEST(ReloadSoak, TwoHundredReloadsUnderLoadLeaveNothingBehind) {
  constexpr int kReloads = 200;
  constexpr int kVariants = 8;
  Listener first, second;
  Receiver third, fourth;
  int pages[2] = {FreePort(), FreePort()};
  auto variant = [&](int v, std::string* globals) {
    bool swapped = v >= 3;
    std::string sync = v == 6 ? "<SyncUniverse>500</SyncUniverse>" : "";
    *globals = "<StatusPort>" + std::to_string(pages[v == 7]) + "</StatusPort>" +
               (v >= 4 && v <= 6 ? "<FanOut>true</FanOut>" : "") +
               (v == 7 ? "<MergeSources>true</MergeSources><ReceiveSync>true</ReceiveSync>" : "");
    std::vector<std::string> controllers = {
        ControllerXml(swapped ? 2 : 1, first.Port(), {1, 2, 3, 4}, (v >= 2 ? "<MaxBurst>2</MaxBurst>" : "") + sync),
        ControllerXml(swapped ? 1 : 2, second.Port(), {5, 6, 7, 8}, sync),
        ControllerXml(3, third.Port(), {9},
                      v >= 5 ? "<Protocol>DDP</Protocol><ChannelsPerUniverse>8</ChannelsPerUniverse>" : "")};
    if (v == 1) controllers.push_back(ControllerXml(4, fourth.Port(), {10}));
    return controllers;
  };
  std::string globals;
  std::vector<std::string> controllers = variant(0, &globals);
  Running running(globals, controllers);
  ASSERT_TRUE(running.started) << running.relay.Output();
  std::atomic<bool> stop{false};
  std::thread sequencer([&] {
    for (int frame = 0; !stop && frame < 100000; ++frame) {
      for (int universe = 1; universe <= 10; ++universe) {
        running.Send(E131Packet(universe, 24, static_cast<uint8_t>(frame)));
      }
      std::this_thread::sleep_for(25ms);
    }
  });
  Holdings afterFirst;
  auto began = std::chrono::steady_clock::now();
  for (int reload = 0; reload <= kReloads; ++reload) {
    controllers = variant(reload % kVariants, &globals);
    ASSERT_TRUE(running.Reload(globals, controllers)) << "reload " << reload;
    if (reload == 0) afterFirst = HoldingsOf(running.relay.Pid());
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::this_thread::sleep_for(300ms);
  Holdings atEnd = HoldingsOf(running.relay.Pid());
  stop = true;
  sequencer.join();
  first.Stop();
  second.Stop();
  printf(
      "%d reloads in %.1f s under load: descriptors %d and %d, threads %d and %d, resident %ld KiB and %ld KiB "
      "after the first and the last; %ld and %ld packets to the steady destinations\n",
      kReloads, seconds, afterFirst.descriptors, atEnd.descriptors, afterFirst.threads, atEnd.threads,
      afterFirst.residentKiB, atEnd.residentKiB, first.Packets(), second.Packets());
  EXPECT_EQ(running.relay.Count("Reloaded: "), kReloads + 1);
  EXPECT_EQ(atEnd.descriptors, afterFirst.descriptors);
  EXPECT_EQ(atEnd.threads, afterFirst.threads);
#ifndef VELTRANE_SANITIZED  // a sanitizer keeps freed memory aside on purpose
  EXPECT_LT(atEnd.residentKiB, afterFirst.residentKiB + 2048);
#endif
  for (const Listener* steady : {&first, &second}) {
    EXPECT_GT(steady->Packets(), 100) << "the show went on through the reloads";
    EXPECT_EQ(steady->Breaks(), 0);
    EXPECT_EQ(steady->Terminated(), 0);
  }
}
}  // namespace
