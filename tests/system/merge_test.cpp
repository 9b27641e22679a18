// Several senders of one universe, seen from outside the running program: priority, the
// highest level at equal priority, preview, sequence, termination and silence.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "namespaces.h"
#include "ola.h"
#include "process.h"

using namespace Wire;

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kMerging = "<MergeSources>true</MergeSources><InputPacketGapMS>10</InputPacketGapMS>";

struct Sent {
  uint8_t cid;
  int priority;
  uint8_t level;  // of every slot
  int slots;
  int sequence;
  uint8_t options = 0;
};

Bytes Packet(const Sent& sent) {
  Bytes packet = FromSender(E131Packet(1, sent.slots, sent.level, static_cast<uint8_t>(sent.sequence)), sent.cid,
                            sent.priority, sent.cid == 2 ? "main" : "backup");
  packet[kOptionsOffset] = sent.options;
  return packet;
}

// Levels run by run: {count, level}.
Bytes Frame(const std::vector<std::pair<int, uint8_t>>& runs) {
  Bytes slots;
  for (const auto& [count, level] : runs) slots.insert(slots.end(), static_cast<size_t>(count), level);
  return slots;
}

Bytes SlotsOf(const Bytes& datagram) { return Bytes(datagram.begin() + kFirstSlotOffset, datagram.end()); }

struct MergeCase {
  const char* name;
  std::vector<Sent> packets;                  // sent in this order, each after the last has had time to go out
  std::vector<std::pair<int, uint8_t>> last;  // the last frame the controller sees
  std::vector<uint8_t> never;                 // levels of slot 1 that never reach it
};

class Merge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(Merge, ControllerSeesTheMergedFrame) {
  const MergeCase& c = GetParam();
  Receiver controller;
  Running running(kMerging, {ControllerXml(1, controller.Port(), {1})});
  ASSERT_TRUE(running.started) << running.relay.Output();
  for (const Sent& sent : c.packets) {
    running.Send(Packet(sent));
    std::this_thread::sleep_for(40ms);
  }
  std::vector<Bytes> frames = controller.ReceiveAll(500);
  ASSERT_FALSE(frames.empty()) << running.relay.Output();
  EXPECT_EQ(SlotsOf(frames.back()), Frame(c.last)) << running.relay.Output();
  EXPECT_TRUE(LengthsMatch(frames.back()));
  for (const Bytes& frame : frames) {
    for (uint8_t level : c.never) EXPECT_NE(frame[kFirstSlotOffset], level) << running.relay.Output();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Merge,
    ::testing::Values(
        MergeCase{
            "HigherPriorityWins",
            {{2, 150, 20, 16, 1}, {1, 100, 10, 16, 1}, {2, 150, 21, 16, 2}, {1, 100, 11, 16, 2}, {1, 100, 12, 16, 3}},
            {{16, 21}},
            {10, 11, 12}},
        MergeCase{"EqualPrioritiesTakeTheHighestLevelOverTheLongestFrame",
                  {{1, 100, 50, 10, 1}, {2, 100, 30, 20, 1}},
                  {{10, 50}, {10, 30}},
                  {}},
        MergeCase{"PreviewIsNotUsed", {{1, 100, 10, 8, 1}, {1, 100, 99, 8, 2, kPreviewData}}, {{8, 10}}, {99}},
        MergeCase{"OutOfOrderIsDiscarded",
                  {{1, 100, 1, 8, 10}, {1, 100, 2, 8, 9}, {1, 100, 3, 8, 10}, {1, 100, 4, 8, 11}},
                  {{8, 4}},
                  {2, 3}},
        MergeCase{"ARestartFarFromTheLastNumberIsTakenAtOnce", {{1, 100, 1, 8, 100}, {1, 100, 2, 8, 0}}, {{8, 2}}, {}},
        MergeCase{"TerminatedLevelsAreNotUsed",
                  {{2, 150, 20, 8, 1}, {1, 100, 10, 8, 1}, {2, 150, 77, 8, 2, kStreamTerminated}},
                  {{8, 10}},
                  {77}}),
    [](const auto& info) { return info.param.name; });

// Without the setting the newest datagram wins, whoever sent it, as it always has.
TEST(MergeAbsent, SendersInterleave) {
  Receiver controller;
  Running running("<InputPacketGapMS>10</InputPacketGapMS>", {ControllerXml(1, controller.Port(), {1})});
  ASSERT_TRUE(running.started) << running.relay.Output();
  for (uint8_t round = 0; round < 3; ++round) {
    running.Send(Packet({2, 150, static_cast<uint8_t>(20 + round), 8, round + 1}));
    std::this_thread::sleep_for(40ms);
    running.Send(Packet({1, 100, static_cast<uint8_t>(10 + round), 8, round + 1}));
    std::this_thread::sleep_for(40ms);
  }
  std::vector<Bytes> frames = controller.ReceiveAll(500);
  std::vector<uint8_t> levels;
  for (const Bytes& frame : frames) levels.push_back(frame[kFirstSlotOffset]);
  EXPECT_EQ(levels, (std::vector<uint8_t>{20, 10, 21, 11, 22, 12}));
  EXPECT_EQ(running.relay.Output().find("Merging sources"), std::string::npos);
}

// Milliseconds from `from` until a frame whose slot 1 is at `level` arrives, while `feed`
// runs every 50 ms; -1 when none does within `limitMs`.
template <typename Feed>
long MillisUntilLevel(Receiver* controller, uint8_t level, Clock::time_point from, int limitMs, Feed feed) {
  while (Clock::now() - from < std::chrono::milliseconds(limitMs)) {
    feed();
    Bytes data;
    if (controller->Receive(&data, 50) && data[kFirstSlotOffset] == level) {
      return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count());
    }
  }
  return -1;
}

// The backup takes over once the main has been silent for the timeout, not before.
TEST(MergeLoss, ASilentWinnerIsLostAfterTheTimeout) {
  Receiver controller;
  Running running(std::string(kMerging) + "<SourceTimeoutMS>600</SourceTimeoutMS>",
                  {ControllerXml(1, controller.Port(), {1})});
  ASSERT_TRUE(running.started) << running.relay.Output();
  int sequence = 0;
  auto backup = [&] { running.Send(Packet({1, 100, 10, 8, ++sequence})); };
  running.Send(Packet({2, 150, 20, 8, 1}));
  auto silentFrom = Clock::now();
  long took = MillisUntilLevel(&controller, 10, silentFrom, 4000, backup);
  EXPECT_GE(took, 450) << running.relay.Output();
  EXPECT_LE(took, 600 + 2000) << running.relay.Output();
  EXPECT_TRUE(
      running.relay.WaitFor("Universe 1: source \"main\" (CID 02020202-0202-0202-0202-020202020202) timed out.\n"
                            "Universe 1: now from \"backup\" (CID 01010101-0101-0101-0101-010101010101), "
                            "priority 100.\n"))
      << running.relay.Output();
}

// A terminated winner leaves at once, and the backup's levels go out without waiting for
// the backup's next packet.
TEST(MergeLoss, ATerminatedWinnerLeavesAtOnce) {
  Receiver controller;
  Running running(std::string(kMerging) + "<SourceTimeoutMS>10000</SourceTimeoutMS>",
                  {ControllerXml(1, controller.Port(), {1})});
  ASSERT_TRUE(running.started) << running.relay.Output();
  running.Send(Packet({2, 150, 20, 8, 1}));
  running.Send(Packet({1, 100, 10, 8, 1}));
  std::this_thread::sleep_for(100ms);
  running.Send(Packet({2, 150, 0, 0, 2, kStreamTerminated}));
  long took = MillisUntilLevel(&controller, 10, Clock::now(), 3000, [] {});
  EXPECT_GE(took, 0) << running.relay.Output();
  EXPECT_TRUE(
      running.relay.WaitFor("Universe 1: source \"main\" (CID 02020202-0202-0202-0202-020202020202) "
                            "terminated its stream.\n"));
  running.Send(Packet({1, 100, 0, 0, 2, kStreamTerminated}));
  EXPECT_TRUE(running.relay.WaitFor("Universe 1: no source left ... the last frame stays.\n"))
      << running.relay.Output();
}

// Every datagram that arrives within `span`.
std::vector<Bytes> CollectFor(Receiver* controller, Clock::duration span) {
  std::vector<Bytes> collected;
  Bytes data;
  for (auto until = Clock::now() + span; Clock::now() < until;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (controller->Receive(&data, static_cast<int>(std::max<long>(left, 1)))) collected.push_back(data);
  }
  return collected;
}

// A sender that stops ends its stream with terminated packets, often with no slots. Each
// goes out at the next pass as it came, and then the universe stays quiet, with no
// keep-alive, until new data comes.
TEST(TerminatedStream, GoesOutOnceAndSilencesTheKeepAlive) {
  Receiver controller;
  Running running(
      "<InputPacketGapMS>10</InputPacketGapMS>",
      {ControllerXml(1, controller.Port(), {1}, "<MaximumMillisBetweenSends>400</MaximumMillisBetweenSends>")});
  ASSERT_TRUE(running.started) << running.relay.Output();
  running.Send(E131Packet(1, 8, 5, 1));
  Bytes data;
  ASSERT_TRUE(controller.Receive(&data));
  Bytes terminated = E131Packet(1, 0, 0, 2);
  terminated[kOptionsOffset] = kStreamTerminated;
  running.Send(terminated);
  auto sent = Clock::now();
  // Keep-alives of the level-5 frame may come first.
  do {
    ASSERT_TRUE(controller.Receive(&data, 2000));
  } while (data.size() != terminated.size());
  EXPECT_LT(Clock::now() - sent, 300ms) << "the terminated packet waited for a keep-alive";
  EXPECT_EQ(data[kOptionsOffset], kStreamTerminated);
  EXPECT_EQ(CollectFor(&controller, 1000ms).size(), 0u) << "nothing more after the end of the stream";

  running.Send(E131Packet(1, 8, 6, 3));
  std::vector<Bytes> after = CollectFor(&controller, 1000ms);
  ASSERT_GE(after.size(), 2u) << "new data, then its keep-alives";
  EXPECT_EQ(after.front()[kFirstSlotOffset], 6);
}

// Merged output is a source of its own: every merged universe leaves under one CID and one
// name whoever wins, with the winner's priority, so that a change of winner is seen at once
// downstream. The CID is set, or this machine's own, the same on every run.
TEST(MergeSource, MergedUniversesLeaveUnderOneCidWithTheWinnersPriority) {
  auto cidOf = [](const Bytes& datagram) {
    return Bytes(datagram.begin() + kCidOffset, datagram.begin() + kCidOffset + 16);
  };
  for (std::string cid : {std::string(""), std::string("<MergeCID>00112233445566778899AABBCCDDEEFF</MergeCID>")}) {
    Receiver controller;
    Running running(kMerging + cid, {ControllerXml(1, controller.Port(), {1})});
    ASSERT_TRUE(running.started) << running.relay.Output();
    std::vector<Bytes> frames;
    for (const Sent& sent : {Sent{1, 100, 10, 8, 1}, Sent{2, 150, 20, 8, 1}}) {
      running.Send(Packet(sent));
      std::vector<Bytes> got = controller.ReceiveAll(300);
      ASSERT_FALSE(got.empty()) << running.relay.Output();
      frames.push_back(got.back());
    }
    EXPECT_EQ(cidOf(frames[0]), cidOf(frames[1])) << "one source, whoever wins";
    EXPECT_NE(cidOf(frames[0]), Bytes(16, 1));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&frames[1][Wire::kSourceNameOffset])), "Veltrane");
    EXPECT_EQ(frames[0][Wire::kPriorityOffset], 100);
    EXPECT_EQ(frames[1][Wire::kPriorityOffset], 150);
    if (!cid.empty()) {
      EXPECT_EQ(cidOf(frames[0]), (Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC,
                                         0xDD, 0xEE, 0xFF}));
    } else {
      std::string echo = StartupText(Config(PortXml(FreePort(), kMerging), {ControllerXml(1, 9, {1})}));
      std::string again = StartupText(Config(PortXml(FreePort(), kMerging), {ControllerXml(1, 9, {1})}));
      size_t at = echo.find("Merged universes leave from source \"Veltrane\", CID ");
      ASSERT_NE(at, std::string::npos) << echo;
      EXPECT_EQ(echo.substr(at, 100), again.substr(again.find("Merged universes leave"), 100)) << "stable across runs";
    }
  }
}

class MergeWithOla : public ::testing::TestWithParam<OlaSender::Plugin> {};

// A main console at priority 150 and OLA as its backup at 100, both sending universe 1, the
// backup by E1.31 or by Art-Net (OLA's first Art-Net port is Port-Address 1): while the main is alive the controller
// gets no frame from the backup, and once the main falls silent the backup takes over.
TEST_P(MergeWithOla, ABackupAtLowerPriorityNeverFlickersThrough) {
  constexpr uint8_t kBackupLevel = 10;
  constexpr uint8_t kMainLevel = 200;
  bool artNet = GetParam() == OlaSender::Plugin::kArtNet;
  if (!OlaSender::Installed()) GTEST_SKIP() << "olad is not installed";
  Namespace olaHost("ola");
  Namespace relayHost("olarelay");
  if (!olaHost.Ready() || !relayHost.Ready() ||
      !Join(olaHost, "o0", "198.18.6.1/24", relayHost, "o1", "198.18.6.2/24") ||
      !olaHost.Ip("route add 224.0.0.0/4 dev o0")) {
    GTEST_SKIP() << "needs root and network namespaces";
  }
  OlaSender backup(olaHost, "198.18.6.1", {GetParam(), 100, true});
  ASSERT_TRUE(backup.Ready()) << backup.Output();

  ASSERT_TRUE(relayHost.Enter());
  Receiver controller;
  Relay relay(Config(PortXml(5568, std::string(kMerging) + "<MergeCID>5a5a5a5a-5a5a-5a5a-5a5a-5a5a5a5a5a5a</MergeCID>" +
                                       "<SourceTimeoutMS>1000</SourceTimeoutMS><Multicast>true</Multicast>"
                                       "<MulticastInterface>198.18.6.2</MulticastInterface>" +
                                       (artNet ? "<ArtNet>true</ArtNet>" : "")),
                     {ControllerXml(1, controller.Port(), {1})}),
              {"-q"});
  ASSERT_TRUE(relay.WaitFor("Starting to listen now")) << relay.Output();

  std::atomic<bool> stop{false};
  std::thread backupFeed([&] {
    for (int frame = 0; !stop && frame < 1200; ++frame) {
      backup.Send(kBackupLevel, static_cast<uint8_t>(frame), 16);
      std::this_thread::sleep_for(25ms);
    }
  });
  std::atomic<bool> mainAlive{false};
  std::thread mainFeed;
  long backupWhileMain = 0;
  long mainFrames = 0;
  long backupAfterMain = 0;
  bool sawBackup = false;
  Bytes data;
  for (auto until = Clock::now() + 20s; Clock::now() < until && backupAfterMain == 0;) {
    if (!controller.Receive(&data, 100)) continue;
    uint8_t level = data[kFirstSlotOffset];
    if (level == kBackupLevel && !sawBackup) {
      sawBackup = true;
      EXPECT_EQ(Bytes(data.begin() + kCidOffset, data.begin() + kCidOffset + 16), Bytes(16, 0x5a))
          << "merged output leaves under Veltrane's own CID, not OLA's";
      mainAlive = true;
      mainFeed = std::thread([&] {
        // 6 s of the main at 40 frames a second, then silence.
        for (int frame = 1; frame <= 240; ++frame) {
          Bytes packet = FromSender(E131Packet(1, 16, kMainLevel, static_cast<uint8_t>(frame)), 2, 150, "main");
          packet[kFirstSlotOffset + 1] = static_cast<uint8_t>(frame);
          SendTo(5568, packet);
          std::this_thread::sleep_for(25ms);
        }
        mainAlive = false;
      });
    } else if (level == kMainLevel) {
      ++mainFrames;
    } else if (level == kBackupLevel && mainFrames > 0) {
      if (mainAlive) {
        ++backupWhileMain;
      } else {
        ++backupAfterMain;
      }
    }
  }
  if (mainFeed.joinable()) mainFeed.join();
  stop = true;
  backupFeed.join();
  Namespace::Leave();
  ASSERT_TRUE(sawBackup) << "OLA's frames never arrived:\n" << relay.Output() << backup.Output();
  EXPECT_GT(mainFrames, 100);
  EXPECT_EQ(backupWhileMain, 0) << relay.Output();
  EXPECT_EQ(backupAfterMain, 1) << "the backup takes over once the main is silent";
  EXPECT_NE(relay.Output().find("Universe 1: now from \"main\" (CID 02020202-0202-0202-0202-020202020202), "
                                "priority 150.\n"),
            std::string::npos)
      << relay.Output();
  std::string backupSource = artNet ? "\"Art-Net 198.18.6.1\" (CID 6a3f0e52-c194-4b7d-9e08-f2a5c6120601)"
                                    : std::string("(CID ") + OlaSender::kCid + ")";
  EXPECT_NE(relay.Output().find(backupSource + ", priority 100.\n"), std::string::npos) << relay.Output();
}

INSTANTIATE_TEST_SUITE_P(Protocols, MergeWithOla,
                         ::testing::Values(OlaSender::Plugin::kE131, OlaSender::Plugin::kArtNet),
                         [](const auto& info) { return info.param == OlaSender::Plugin::kE131 ? "E131" : "ArtNet"; });
}  // namespace
