// One show over two machines: a sequencer sends 64 universes and synchronization packets by
// multicast on one switched segment, and two instances each take one half, joining only
// its groups. Their controllers' stand-ins show at synchronization packets; the test
// measures how far apart the halves show each frame. Needs root; skipped otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "display.h"
#include "namespaces.h"
#include "process.h"

using namespace std::chrono_literals;

namespace {
constexpr int kE131 = 5568;
constexpr int kSyncAddress = 7000;
constexpr int kPacingGapMs = 10;
constexpr int kFrames = 120;
constexpr int kSettled = 20;  // frames before this one may come while the groups are being joined

std::vector<int> Numbers(int first, int last) {
  std::vector<int> numbers;
  for (int universe = first; universe <= last; ++universe) numbers.push_back(universe);
  return numbers;
}

// The universes whose E1.31 groups (239.255.H.L) the kernel of `host` holds on `device`.
std::set<int> JoinedUniverses(const Namespace& host, const std::string& device) {
  std::string text = CommandOutput("ip -n " + host.Name() + " maddr show dev " + device);
  std::set<int> universes;
  std::regex group("inet +239\\.255\\.(\\d+)\\.(\\d+)");
  for (auto match = std::sregex_iterator(text.begin(), text.end(), group); match != std::sregex_iterator(); ++match) {
    universes.insert(std::stoi((*match)[1]) * 256 + std::stoi((*match)[2]));
  }
  return universes;
}

// One machine of the show: its namespace, the program taking its half, and the stand-in of
// its prop on its own loopback.
struct Half {
  Half(const std::string& role, std::vector<int> universes) : host(role), universes(std::move(universes)) {}
  bool Start(const std::string& address) {
    if (!host.Enter()) return false;
    standIn = std::make_unique<Receiver>();
    display = std::make_unique<Display>(universes, true);
    std::string globals = "<Multicast>true</Multicast><MulticastInterface>" + address +
                          "</MulticastInterface><ReceiveSync>true</ReceiveSync><InputPacketGapMS>" +
                          std::to_string(kPacingGapMs) + "</InputPacketGapMS>";
    relay = std::make_unique<Relay>(
        Config(PortXml(kE131, globals), {ControllerXml(1, standIn->Port(), universes,
                                                       "<MaxBurst>-1</MaxBurst><SyncUniverse>1000</SyncUniverse>")}),
        std::vector<std::string>{"-q"});
    return relay->WaitFor("Starting to listen now");
  }
  Namespace host;
  std::vector<int> universes;
  std::unique_ptr<Receiver> standIn;
  std::unique_ptr<Display> display;
  std::unique_ptr<Relay> relay;
};

TEST(SplitShow, TwoInstancesEachTakeTheirHalfAndShowEveryFrameTogether) {
  Namespace hub("sw");
  Namespace sequencer("seq");
  Half left("left", Numbers(1, 32));
  Half right("right", Numbers(33, 64));
  if (!hub.Ready() || !sequencer.Ready() || !left.host.Ready() || !right.host.Ready()) {
    GTEST_SKIP() << "needs root and network namespaces";
  }
  ASSERT_TRUE(Bridge(hub, {{&sequencer, "s0", "198.18.43.1/24"},
                           {&left.host, "l0", "198.18.43.2/24"},
                           {&right.host, "r0", "198.18.43.3/24"}}));
  ASSERT_TRUE(sequencer.Ip("route add 224.0.0.0/4 dev s0"));
  ASSERT_TRUE(left.Start("198.18.43.2")) << left.relay->Output();
  ASSERT_TRUE(right.Start("198.18.43.3")) << right.relay->Output();
  {
    Watching leftWatch(left.standIn.get(), left.display.get());
    Watching rightWatch(right.standIn.get(), right.display.get());
    ASSERT_TRUE(sequencer.Enter());
    SyncedShow show{Numbers(1, 64), kFrames, 40, kSyncAddress, true};
    show.multicast = true;
    SendSyncedShow(kE131, show);
    std::this_thread::sleep_for(500ms);
  }
  Namespace::Leave();

  std::set<int> leftGroups = JoinedUniverses(left.host, "l0");
  std::set<int> rightGroups = JoinedUniverses(right.host, "r0");
  for (auto [groups, half, name] : {std::tuple{&leftGroups, &left, "left"}, {&rightGroups, &right, "right"}}) {
    SCOPED_TRACE(name);
    std::set<int> expected(half->universes.begin(), half->universes.end());
    expected.insert(kSyncAddress);
    EXPECT_EQ(*groups, expected) << "its half's groups and the synchronization address's alone";
    Display::Tally tally = half->display->Read();
    // Until the synchronization address's group is joined, its data comes without its
    // synchronization packets and is stored as it comes: only a show after that must be whole.
    EXPECT_EQ(
        std::count_if(tally.tornNewest.begin(), tally.tornNewest.end(), [](int newest) { return newest >= kSettled; }),
        0)
        << "of " << tally.shows << "\n"
        << half->relay->Output();
    for (int frame = kSettled; frame <= kFrames; ++frame) {
      EXPECT_EQ(tally.firstShown.count(frame), 1u) << "frame " << frame;
    }
  }

  // How far apart the two halves first showed each frame.
  std::vector<double> skews;
  std::map<int, int64_t> leftShown = left.display->Read().firstShown;
  std::map<int, int64_t> rightShown = right.display->Read().firstShown;
  for (int frame = kSettled; frame <= kFrames; ++frame) {
    if (leftShown.count(frame) == 0 || rightShown.count(frame) == 0) continue;
    skews.push_back(std::abs(static_cast<double>(leftShown[frame] - rightShown[frame])) / 1e6);
  }
  ASSERT_FALSE(skews.empty());
  std::sort(skews.begin(), skews.end());
  double median = skews[skews.size() / 2];
  double p95 = skews[skews.size() * 95 / 100];
  double worst = skews.back();
  printf(
      "Skew between the halves over %zu frames: median %.2f ms, 95th percentile %.2f ms, worst %.2f ms "
      "(pacing pass every %d ms).\n",
      skews.size(), median, p95, worst, kPacingGapMs);
  RecordProperty("skew_median_ms", std::to_string(median));
  RecordProperty("skew_p95_ms", std::to_string(p95));
  RecordProperty("skew_worst_ms", std::to_string(worst));
  // A generous bound: the goal of one pass is reported above, not timed here.
  EXPECT_LT(median, 10.0 * kPacingGapMs);
}
}  // namespace
