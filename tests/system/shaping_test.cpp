// Output shaping seen from the controllers: the gamma curve of each controller's levels, and
// its power budget, which dims every level of the controller together when the newest frames
// would draw more.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>

#include "display.h"
#include "packet.h"
#include "process.h"
#include "status_json.h"

using namespace E131;
using namespace std::chrono_literals;

namespace {
Bytes SlotsOf(const Bytes& datagram) { return Bytes(datagram.begin() + kFirstSlotOffset, datagram.end()); }

// What levels draw at 20 mA per channel at full level.
double Milliamps(const Bytes& levels) { return std::accumulate(levels.begin(), levels.end(), 0.0) / 255 * 20; }

int Curved(int level, double gamma) { return static_cast<int>(std::lround(255 * std::pow(level / 255.0, gamma))); }

// A frame of universe `universe` whose slots are `levels`.
Bytes FrameOf(int universe, const Bytes& levels) {
  Bytes frame = E131Packet(universe, static_cast<int>(levels.size()), 0);
  std::copy(levels.begin(), levels.end(), frame.begin() + kFirstSlotOffset);
  return frame;
}

// The first datagram each of `count` universes got, by universe.
std::map<int, Bytes> FirstOfEach(Receiver* receiver, size_t count) {
  std::map<int, Bytes> first;
  Bytes datagram;
  while (first.size() < count && receiver->Receive(&datagram)) first.emplace(UniverseOf(datagram), datagram);
  return first;
}

// Each level v leaves as round(255 (v / 255)^gamma), and the curve comes before the dimming
// and the white adjustment; the start code is never curved, and a frame that carries
// something other than levels is not.
TEST(Gamma, EveryLevelFollowsTheCurveBeforeBrightnessAndWhiteAdjustment) {
  struct Case {
    const char* settings;
    int (*expected)(int level);
  };
  const Case cases[] = {
      {"<Gamma>1.0</Gamma>", [](int v) { return v; }},
      {"<Gamma>2.2</Gamma>", [](int v) { return Curved(v, 2.2); }},
      {"<Gamma>2.80</Gamma>", [](int v) { return Curved(v, 2.8); }},
      {"<Gamma>2.2</Gamma><Brightness>128</Brightness>", [](int v) { return Curved(v, 2.2) * 128 / 255; }},
  };
  std::vector<std::unique_ptr<Receiver>> receivers;
  std::vector<std::string> controllers;
  for (const Case& c : cases) {
    receivers.push_back(std::make_unique<Receiver>());
    int id = static_cast<int>(receivers.size());
    controllers.push_back(ControllerXml(id, receivers.back()->Port(), {id}, c.settings));
  }
  Receiver whitened;
  controllers.push_back(
      ControllerXml(5, whitened.Port(), {5}, "<Gamma>2.2</Gamma><WhiteAdjustment>200</WhiteAdjustment>"));
  Running running("", controllers);
  ASSERT_TRUE(running.started) << running.relay.Output();

  Bytes ramp(256);
  std::iota(ramp.begin(), ramp.end(), 0);
  for (size_t i = 0; i < receivers.size(); ++i) {
    int universe = static_cast<int>(i) + 1;
    running.Send(FrameOf(universe, ramp));
    Bytes datagram;
    ASSERT_TRUE(receivers[i]->Receive(&datagram)) << cases[i].settings;
    EXPECT_EQ(datagram[kStartCodeOffset], 0);
    Bytes expected(256);
    std::transform(ramp.begin(), ramp.end(), expected.begin(),
                   [&](uint8_t v) { return static_cast<uint8_t>(cases[i].expected(v)); });
    EXPECT_EQ(SlotsOf(datagram), expected) << cases[i].settings;
  }
  running.Send(FrameOf(5, {255, 255, 255, 255, 255, 254, 10, 100, 200, 255}));
  Bytes datagram;
  ASSERT_TRUE(whitened.Receive(&datagram));
  EXPECT_EQ(SlotsOf(datagram), (Bytes{200, 200, 200, 255, 255, static_cast<uint8_t>(Curved(254, 2.2)),
                                      static_cast<uint8_t>(Curved(10, 2.2)), static_cast<uint8_t>(Curved(100, 2.2)),
                                      static_cast<uint8_t>(Curved(200, 2.2)), 255}))
      << "a pure-white pixel becomes the adjustment's grey, uncurved; the rest are curved";

  Bytes text = FrameOf(2, {'h', 'i', '!'});
  text[kStartCodeOffset] = 0x17;
  running.Send(text);
  ASSERT_TRUE(receivers[1]->Receive(&datagram));
  EXPECT_EQ(datagram[kStartCodeOffset], 0x17);
  EXPECT_EQ(SlotsOf(datagram), (Bytes{'h', 'i', '!'})) << "not levels: left as they came";
}

// Under its budget a controller gets the frames as they came; over it, every level is scaled
// so that what arrives draws at most the budget and not less than 99 % of it, from the first
// datagram on, whichever universe leaves first. With FanOut each controller of a universe
// keeps its own budget.
TEST(PowerLimit, AControllerOverItsBudgetGetsLevelsScaledToIt) {
  const int budgets[] = {30000, 12000, 8000};
  std::vector<std::unique_ptr<Receiver>> receivers;
  std::vector<std::string> controllers;
  for (int budget : budgets) {
    receivers.push_back(std::make_unique<Receiver>());
    controllers.push_back(ControllerXml(static_cast<int>(receivers.size()), receivers.back()->Port(), {1, 2},
                                        "<MaxMilliamps>" + std::to_string(budget) + "</MaxMilliamps>"));
  }
  Running running("<FanOut>true</FanOut>", controllers);
  ASSERT_TRUE(running.started) << running.relay.Output();
  EXPECT_EQ(running.relay.Count("Power budget: 12000 mA, each channel 20.00 mA at full level"), 1)
      << running.relay.Output();
  // A dim scene, then a change to the first universe alone: each sender comes to rest at
  // the second, and the scene over the budget arrives there, in both universes at once.
  running.Send(FrameOf(1, Bytes(512, 10)));
  running.Send(FrameOf(2, Bytes(512, 10)));
  std::this_thread::sleep_for(300ms);
  running.Send(FrameOf(1, Bytes(512, 11)));
  std::this_thread::sleep_for(300ms);
  for (auto& receiver : receivers) receiver->ReceiveAll(100);
  Bytes white(512, 255), ramp(512);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint8_t>(128 + i % 128);
  running.Send(FrameOf(1, white));
  running.Send(FrameOf(2, ramp));
  for (size_t i = 0; i < receivers.size(); ++i) {
    std::map<int, Bytes> got = FirstOfEach(receivers[i].get(), 2);
    ASSERT_EQ(got.size(), 2u) << budgets[i];
    double drawn = Milliamps(SlotsOf(got[1])) + Milliamps(SlotsOf(got[2]));
    if (budgets[i] > Milliamps(white) + Milliamps(ramp)) {
      EXPECT_EQ(SlotsOf(got[1]), white);
      EXPECT_EQ(SlotsOf(got[2]), ramp);
      continue;
    }
    EXPECT_LE(drawn, budgets[i]);
    EXPECT_GE(drawn, 0.99 * budgets[i]);
    EXPECT_LT(got[1][kFirstSlotOffset], 255);
  }
}

// With a scale change every slot counts as changed: a trimmed hand-out would leave the
// controller holding its trailing slots at the old scale.
TEST(PowerLimit, AChangedScaleSendsTheWholeFrameWhereTrimmingWouldCut) {
  Receiver controller;
  Running running("", {ControllerXml(1, controller.Port(), {1},
                                     "<TrimUnchangedTrailingData>true</TrimUnchangedTrailingData>"
                                     "<MaxMilliamps>5000</MaxMilliamps>")});
  ASSERT_TRUE(running.started) << running.relay.Output();
  Bytes levels(300, 100);  // 2,353 mA
  running.Send(FrameOf(1, levels));
  Bytes datagram;
  ASSERT_TRUE(controller.Receive(&datagram));
  std::fill(levels.begin(), levels.begin() + 240, 255);  // 4,800 + 471 mA: over
  running.Send(FrameOf(1, levels));
  ASSERT_TRUE(controller.Receive(&datagram));
  ASSERT_EQ(datagram.size(), kFirstSlotOffset + levels.size()) << "sent whole";
  EXPECT_LT(datagram.back(), 100) << "the unchanged tail at the new scale";
  EXPECT_LE(Milliamps(SlotsOf(datagram)), 5000);
}

// One universe of three going to full white dims the other two in the same pass, without a
// new frame from the sequencer, and they come back when it goes dark. With SyncUniverse or
// DDP no shown frame ever mixes levels at two scales.
struct SceneCase {
  const char* name;
  std::string settings;
  int settleMillis = 600;  // how long the controller takes to send a scene
};

class PowerScene : public ::testing::TestWithParam<SceneCase> {};

// What a controller shows: the level of each universe's first slot, and what all its slots
// draw, recorded at each synchronization packet or PUSH, or after each datagram without. A
// frame of levels sets the slots it carries and leaves the rest as they were; one of
// anything else changes nothing.
class Shown {
 public:
  explicit Shown(bool ddp) : _ddp(ddp), _space(3 * 512) {}
  void Take(const Bytes& datagram) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_ddp) {
      size_t offset = static_cast<size_t>(datagram[4]) << 24 | static_cast<size_t>(datagram[5]) << 16 |
                      static_cast<size_t>(datagram[6]) << 8 | datagram[7];
      if (offset + datagram.size() - 10 > _space.size()) return;
      std::copy(datagram.begin() + 10, datagram.end(), _space.begin() + static_cast<long>(offset));
      if ((datagram[0] & 0x01) != 0) Record();
      return;
    }
    if (IsSyncPacket(datagram)) {
      _synchronized = true;
      Record();
      return;
    }
    int universe = UniverseOf(datagram);
    if (universe < 1 || universe > 3 || datagram[kStartCodeOffset] != 0) return;
    std::copy(datagram.begin() + kFirstSlotOffset, datagram.end(), _held.begin() + (universe - 1) * 512);
    _first[static_cast<size_t>(universe - 1)] = datagram[kFirstSlotOffset];
    if (!_synchronized) Record();
  }
  std::vector<std::array<int, 3>> States() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _states;
  }
  // The most that the states drew, at 20 mA a channel at full level.
  double MostMilliamps() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _most;
  }

 private:
  void Record() {
    const Bytes& levels = _ddp ? _space : _held;
    _most = std::max(_most, Milliamps(levels));
    _states.push_back(_ddp ? std::array<int, 3>{_space[0], _space[512], _space[1024]} : _first);
  }

  bool _ddp;
  bool _synchronized = false;
  Bytes _space;
  Bytes _held = Bytes(3 * 512);
  std::array<int, 3> _first{-1, -1, -1};
  std::vector<std::array<int, 3>> _states;
  double _most = 0;
  std::mutex _mutex;
};

TEST_P(PowerScene, OneUniverseAtFullWhiteDimsTheOthersAndTheyComeBack) {
  const SceneCase& scene = GetParam();
  bool ddp = scene.settings.find("DDP") != std::string::npos;
  bool synchronized = ddp || scene.settings.find("Sync") != std::string::npos;
  Receiver controller;
  Running running(
      "", {ControllerXml(1, controller.Port(), {1, 2, 3}, scene.settings + "<MaxMilliamps>12000</MaxMilliamps>")});
  ASSERT_TRUE(running.started) << running.relay.Output();
  Shown shown(ddp);
  Watching watching(&controller, [&shown](const Bytes& datagram, int64_t) { shown.Take(datagram); });
  // The third goes white and dark; the first two stay at one level. With the others at 90
  // that is 7,228 mA dark and 17,468 mA white.
  auto send = [&](int universe, uint8_t level) { running.Send(FrameOf(universe, Bytes(512, level))); };
  auto settle = std::chrono::milliseconds(scene.settleMillis);
  send(1, 100);
  send(2, 100);
  send(3, 0);
  std::this_thread::sleep_for(settle);
  // Two of three changed: a sender that sends one datagram a burst comes to rest at the
  // third, where the white frame arrives; one that pauses after each is still on its way
  // there when it does.
  send(1, 90);
  send(2, 90);
  std::this_thread::sleep_for(150ms);
  send(3, 255);
  std::this_thread::sleep_for(settle);
  send(3, 0);
  std::this_thread::sleep_for(settle);
  std::vector<std::array<int, 3>> states = shown.States();
  ASSERT_FALSE(states.empty());
  bool dimmed = false, back = false;
  int mixed = 0;  // states in a row that show white beside an undimmed universe
  for (const auto& state : states) {
    EXPECT_NE(state[2], 255) << "white never leaves undimmed";
    bool white = state[2] > 0;
    // Where a universe is still at 0 or -1, its first frame has not been shown yet.
    for (int other : {state[0], state[1]}) {
      if (!synchronized || other <= 0) continue;
      EXPECT_TRUE(white ? other < 90 : other >= 90)
          << "shown at two scales: " << state[0] << ", " << state[1] << ", " << state[2];
    }
    mixed = white && (state[0] >= 90 || state[1] >= 90) ? mixed + 1 : 0;
    EXPECT_LT(mixed, 3) << "dimmed within one pass over the three";
    if (white && state[0] > 0 && state[0] < 90 && state[1] > 0 && state[1] < 90) {
      EXPECT_LE((state[0] + state[1] + state[2]) * 512 / 255.0 * 20, 12000);
      dimmed = true;
      if (synchronized) {
        EXPECT_NEAR(state[0], state[2] * 90 / 255, 1) << "the white and the others at one scale";
      }
    }
    back = back || (!white && state[0] == 90 && state[1] == 90 && dimmed);
  }
  EXPECT_TRUE(dimmed);
  EXPECT_TRUE(back);
  EXPECT_EQ(states.back(), (std::array<int, 3>{90, 90, 0})) << "every universe back at its own level";
}

// A frame that carries no levels (per-slot priorities) leaves the controller showing the
// levels it had, and a shorter frame leaves the rest of the universe as it was, at the scale
// they left with: the budget still counts them when another universe goes to full, and the
// next full frame brings both universes to one scale.
TEST_P(PowerScene, FramesThatLeaveLevelsShownAreCountedAsShown) {
  const SceneCase& scene = GetParam();
  bool ddp = scene.settings.find("DDP") != std::string::npos;
  for (Bytes (*after)() : {+[] {
                             Bytes priorities = FrameOf(1, Bytes(512, 200));
                             priorities[kStartCodeOffset] = 0xdd;
                             return priorities;
                           },
                           +[] { return FrameOf(1, Bytes(3, 255)); }}) {
    Receiver controller;
    Running running(
        "", {ControllerXml(1, controller.Port(), {1, 2, 3}, scene.settings + "<MaxMilliamps>10240</MaxMilliamps>")});
    ASSERT_TRUE(running.started) << running.relay.Output();
    Shown shown(ddp);
    Watching watching(&controller, [&shown](const Bytes& datagram, int64_t) { shown.Take(datagram); });
    auto settle = std::chrono::milliseconds(scene.settleMillis);
    running.Send(FrameOf(1, Bytes(512, 255)));  // the budget, exactly
    std::this_thread::sleep_for(settle);
    running.Send(after());
    std::this_thread::sleep_for(settle);
    running.Send(FrameOf(2, Bytes(512, 255)));
    std::this_thread::sleep_for(settle);
    running.Send(FrameOf(1, Bytes(512, 255)));
    std::this_thread::sleep_for(settle);
    EXPECT_LE(shown.MostMilliamps(), 10240);
    std::vector<std::array<int, 3>> states = shown.States();
    ASSERT_FALSE(states.empty());
    EXPECT_NEAR(states.back()[0], 127, 2);
    EXPECT_NEAR(states.back()[1], 127, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, PowerScene,
    ::testing::Values(SceneCase{"E131", ""},
                      SceneCase{"E131Paused", "<MinMillisBetweenPackets>300</MinMillisBetweenPackets>", 2500},
                      SceneCase{"Sync", "<SyncUniverse>7</SyncUniverse>"},
                      SceneCase{"DDP", "<Protocol>DDP</Protocol><ChannelsPerUniverse>512</ChannelsPerUniverse>"}),
    [](const auto& info) { return info.param.name; });

// Of a DDP universe only its share of the channel space leaves, and only that is counted.
TEST(PowerLimit, ADdpControllerCountsOnlyTheSlotsThatLeave) {
  Receiver controller;
  Running running("", {ControllerXml(1, controller.Port(), {1},
                                     "<Protocol>DDP</Protocol><ChannelsPerUniverse>100</ChannelsPerUniverse>"
                                     "<MaxMilliamps>5000</MaxMilliamps>")});
  ASSERT_TRUE(running.started) << running.relay.Output();
  running.Send(FrameOf(1, Bytes(510, 255)));
  Bytes datagram;
  ASSERT_TRUE(controller.Receive(&datagram));
  EXPECT_EQ(Bytes(datagram.begin() + 10, datagram.end()), Bytes(100, 255)) << "2,000 mA: within the budget";
}

// A power figure of the first controller in the status document; -1 while there is none.
double PowerFigure(const nlohmann::json& status, const char* name) {
  if (!status.contains("controllers") || status["controllers"].empty()) return -1;
  const nlohmann::json& controller = status["controllers"][0];
  if (!controller.contains("power") || !controller["power"].contains(name)) return -1;
  return controller["power"][name].get<double>();
}

// The status page shows the budget, the estimate of the newest frames, the scale and how long
// the limit has dimmed, in the JSON and the metrics.
TEST(PowerLimit, TheStatusPageShowsTheEstimateTheBudgetAndTheScale) {
  Receiver controller;
  int statusPort = FreePort();
  Running running("<StatusPort>" + std::to_string(statusPort) + "</StatusPort>",
                  {ControllerXml(1, controller.Port(), {1}, "<MaxMilliamps>5000</MaxMilliamps>")});
  ASSERT_TRUE(running.started) << running.relay.Output();
  running.Send(FrameOf(1, Bytes(512, 255)));  // 10,240 mA
  nlohmann::json status =
      StatusWhen(statusPort, [](const nlohmann::json& s) { return PowerFigure(s, "limited_s") >= 0.3; });
  EXPECT_EQ(PowerFigure(status, "budget_ma"), 5000);
  EXPECT_EQ(PowerFigure(status, "estimate_ma"), 10240);
  EXPECT_GT(PowerFigure(status, "scale"), 0.48);
  EXPECT_LT(PowerFigure(status, "scale"), 0.49);
  EXPECT_GE(PowerFigure(status, "limited_s"), 0.3);
  std::string metrics = HttpGet(statusPort, "/metrics").body;
  EXPECT_NE(metrics.find("veltrane_controller_power_budget_milliamps{controller=\"1\"} 5000\n"), std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("veltrane_controller_power_scale{controller=\"1\"} 0.48"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("# TYPE veltrane_controller_power_limited_seconds_total counter"), std::string::npos);

  running.Send(FrameOf(1, Bytes(512, 0)));
  status = StatusWhen(statusPort, [](const nlohmann::json& s) { return PowerFigure(s, "scale") == 1; });
  EXPECT_EQ(PowerFigure(status, "estimate_ma"), 0);
  double limited = PowerFigure(status, "limited_s");
  std::this_thread::sleep_for(300ms);
  status = StatusWhen(statusPort, [](const nlohmann::json&) { return true; });
  EXPECT_EQ(PowerFigure(status, "limited_s"), limited) << "it stops counting";
}

// Each setting echoes what it took; a value out of range or not a number gives one line and
// no curve, no limit, or the default per channel.
TEST(ShapingSettings, EachValueIsEchoedOrRefusedWithOneLine) {
  struct Case {
    std::string settings;
    std::string line;
  };
  const std::string kNotGamma = "is not a number from 1.0 to 3.0 with at most two decimals ... no curve.";
  for (const Case& c : {
           Case{"<Gamma>2.2</Gamma>", "                   Gamma: 2.20, before brightness\n"},
           Case{"<Gamma>3</Gamma>", "                   Gamma: 3.00, before brightness\n"},
           Case{"<Gamma>0.99</Gamma>", "**** Gamma '0.99' of controller 1 " + kNotGamma},
           Case{"<Gamma>3.01</Gamma>", "**** Gamma '3.01' of controller 1 " + kNotGamma},
           Case{"<Gamma>2.225</Gamma>", "**** Gamma '2.225' of controller 1 " + kNotGamma},
           Case{"<Gamma>bright</Gamma>", "**** Gamma 'bright' of controller 1 " + kNotGamma},
           Case{"<MaxMilliamps>240000</MaxMilliamps><MilliampsPerChannel>12.5</MilliampsPerChannel>",
                "                   Power budget: 240000 mA, each channel 12.50 mA at full level\n"},
           Case{"<MaxMilliamps>0</MaxMilliamps>",
                "**** MaxMilliamps '0' of controller 1 is not a number from 1 to 1000000 ... no limit."},
           Case{"<MaxMilliamps>1000001</MaxMilliamps>",
                "**** MaxMilliamps '1000001' of controller 1 is not a number from 1 to 1000000 ... no limit."},
           Case{
               "<MaxMilliamps>100</MaxMilliamps><MilliampsPerChannel>0.05</MilliampsPerChannel>",
               "**** MilliampsPerChannel '0.05' of controller 1 is not a number from 0.1 to 100 with at most two "
               "decimals ... 20 used.\n                   Power budget: 100 mA, each channel 20.00 mA at full level\n"},
           Case{"<MilliampsPerChannel>12</MilliampsPerChannel>",
                "**** MilliampsPerChannel of controller 1 applies with MaxMilliamps alone ... ignored."},
       }) {
    std::string text = StartupText(Config(PortXml(FreePort()), {ControllerXml(1, 9, {1}, c.settings)}));
    EXPECT_EQ(Relay::CountIn(text, c.line), 1) << c.settings << "\n" << text;
    bool refused = c.line.rfind("****", 0) == 0 && c.line.find("Power budget") == std::string::npos;
    if (refused) {
      EXPECT_EQ(Relay::CountIn(text, "****"), 1) << text;
    }
  }
}
}  // namespace
