// The figures of the tuning guide, measured over loopback with the real program.
#include "pacing.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "process.h"
#include "traffic.h"

namespace {
// Table 1 runs this many universes on 1 and on 3 controllers. Keep it divisible by both, because
// ConfigFor divides with integers and a remainder would be listed under no controller although
// SendLoad is still asked for it.
constexpr int kShowUniverses = 30;

// One row of a table. The defaults describe table 1, and each later table overrides only what it
// varies.
struct Setting {
  int controllers = 1;
  int universes = kShowUniverses;  // in all, split evenly over the controllers
  int gapMillis = 50;              // InputPacketGapMS
  int maxBurst = -1;
  int minMillisBetweenPackets = -1;
  int keepAliveMillis = 1000;  // MaximumMillisBetweenSends; -1 for none
  double fps = 40;
  double seconds = 8;
  bool held = false;    // one frame per universe, then silence: a held scene
  bool shared = false;  // every controller lists every universe
  bool uniquePorts = false;
};

struct Figures {
  double framesPerUniverse = 0;
  double framesPerUniversePerSecond = 0;
  double datagramsPerSecond = 0;
  double largestGapMillis = 0;
  double cpuPercent = 0;
  std::vector<long> framesByController;
};

// Builds the program's configuration for one run. The burst and keep-alive elements go into every
// controller, while the packet gap and the socket choice belong to the listening port.
std::string ConfigFor(int port, const Setting& setting, const Receivers& receivers) {
  std::string shape = "<MaxBurst>" + std::to_string(setting.maxBurst) + "</MaxBurst><MinMillisBetweenPackets>" +
                      std::to_string(setting.minMillisBetweenPackets) + "</MinMillisBetweenPackets>";
  // A negative value leaves the element out altogether, unlike the two limits above, which are
  // written even when they are -1.
  if (setting.keepAliveMillis >= 0) {
    shape += "<MaximumMillisBetweenSends>" + std::to_string(setting.keepAliveMillis) + "</MaximumMillisBetweenSends>";
  }
  // With 30 universes on 3 controllers each gets 10, starting at 1, 11 and 21. When shared, every
  // controller starts at 1 and lists them all.
  int each = setting.shared ? setting.universes : setting.universes / setting.controllers;
  std::vector<std::string> controllers;
  for (int c = 0; c < setting.controllers; ++c) {
    int first = setting.shared ? 1 : 1 + c * each;
    std::vector<int> universes;
    for (int u = 0; u < each; ++u) universes.push_back(first + u);
    controllers.push_back(ControllerXml(c + 1, receivers.Port(c), universes, shape));
  }
  std::string globals = "<InputPacketGapMS>" + std::to_string(setting.gapMillis) + "</InputPacketGapMS>";
  if (setting.uniquePorts) globals += "<UniquePortPerOutput>true</UniquePortPerOutput>";
  return Config(PortXml(port, globals), controllers);
}

// Starts a fresh program and fresh receivers for each setting, so no row inherits state from the
// one before. The receivers come first because the configuration needs their ports.
Figures Measure(const Setting& setting) {
  Receivers receivers(setting.controllers);
  receivers.Start();
  int port = FreePort();
  Relay program(VeltraneLaunch(ConfigFor(port, setting, receivers), {"-q"}));
  // Load sent before the program listens would be lost, so wait for its log line.
  program.WaitFor("Starting to listen now");
  Offer offer;
  offer.universes = setting.universes;
  offer.fps = setting.fps;
  // One frame period, 1 / 40 = 0.025 s at the default rate, which limits a held scene to a single
  // frame per universe.
  offer.seconds = setting.held ? 1 / setting.fps : setting.seconds;
  // A second of load first, so that the figures are of the steady state.
  if (!setting.held) {
    Offer warmUp = offer;
    warmUp.seconds = 1;
    SendLoad(port, warmUp);
  }
  // Drops what the warm-up delivered. The CPU reading and the clock start after this, so all the
  // figures cover the same stretch.
  receivers.Reset();
  ProcessReading before = ReadProcess(program.Pid());
  int64_t began = MonotonicNanos();
  SendLoad(port, offer, 1000);
  // For a held scene, seconds is the length of the silence, not of the load.
  if (setting.held) usleep(static_cast<useconds_t>(setting.seconds * 1e6));
  // Leaves time for the last datagrams to arrive. The wait counts in the elapsed time that the
  // rates are divided by.
  usleep(200 * 1000);
  double seconds = static_cast<double>(MonotonicNanos() - began) / 1e9;
  ProcessReading after = ReadProcess(program.Pid());
  Receivers::Totals totals = receivers.Read();
  Figures figures;
  // A universe shared by two controllers counts the datagrams of both here, which is why table 4
  // prints the counts per controller instead.
  figures.framesPerUniverse = static_cast<double>(totals.frames) / setting.universes;
  figures.framesPerUniversePerSecond = figures.framesPerUniverse / seconds;
  figures.datagramsPerSecond = static_cast<double>(totals.frames) / seconds;
  figures.largestGapMillis = static_cast<double>(totals.largestGapNanos) / 1e6;
  // CPU time over wall time, so 100 means one core fully busy.
  figures.cpuPercent = (after.cpuSeconds - before.cpuSeconds) / seconds * 100;
  for (int c = 0; c < setting.controllers; ++c) figures.framesByController.push_back(receivers.Read(c).frames);
  return figures;
}
}  // namespace

int PacingFigures() {
  printf(
      "1. Frame rate at the controllers: %d universes from a 40 fps sequencer (spread over each frame), no burst "
      "limits, 8 s per row\n",
      kShowUniverses);
  printf("   %-16s %-12s %18s %16s %12s\n", "InputPacketGapMS", "controllers", "frames/s/universe", "largest gap ms",
         "CPU % core");
  for (int gap : {50, 25, 20, 10, 5}) {
    for (int controllers : {1, 3}) {
      Setting setting;
      setting.gapMillis = gap;
      setting.controllers = controllers;
      Figures f = Measure(setting);
      printf("   %-16d %-12d %18.1f %16.1f %12.2f\n", gap, controllers, f.framesPerUniversePerSecond,
             f.largestGapMillis, f.cpuPercent);
    }
  }

  printf("\n2. Burst shape: 8 universes at 40 fps to one controller, InputPacketGapMS 10, 8 s per row\n");
  printf("   %-8s %-22s %18s %14s %16s\n", "MaxBurst", "MinMillisBetweenPackets", "frames/s/universe", "datagrams/s",
         "largest gap ms");
  struct Shape {
    int maxBurst, pause;
  };
  // The last shape, -1 for both, is the row to compare the limited ones with.
  for (Shape shape : {Shape{1, 5}, Shape{2, 10}, Shape{4, 10}, Shape{8, 20}, Shape{-1, -1}}) {
    Setting setting;
    setting.universes = 8;
    setting.gapMillis = 10;
    setting.maxBurst = shape.maxBurst;
    setting.minMillisBetweenPackets = shape.pause;
    Figures f = Measure(setting);
    printf("   %-8d %-22d %18.1f %14.1f %16.1f\n", shape.maxBurst, shape.pause, f.framesPerUniversePerSecond,
           f.datagramsPerSecond, f.largestGapMillis);
  }

  printf("\n3. A held scene: one frame per universe, then 6 s of silence from the sequencer, InputPacketGapMS 10\n");
  printf("   %-26s %22s %16s\n", "MaximumMillisBetweenSends", "datagrams/universe/6 s", "largest gap ms");
  for (int keepAlive : {-1, 1000, 2000}) {
    Setting setting;
    setting.gapMillis = 10;
    setting.keepAliveMillis = keepAlive;
    setting.held = true;
    setting.seconds = 6;
    Figures f = Measure(setting);
    printf("   %-26d %22.1f %16.1f\n", keepAlive, f.framesPerUniverse, f.largestGapMillis);
  }

  printf("\n4. One universe listed under two controllers (the first owns it), 40 fps for 8 s, InputPacketGapMS 10\n");
  printf("   %-18s %-26s %12s %18s %18s\n", "sockets", "MaximumMillisBetweenSends", "frames sent", "controller 1 got",
         "controller 2 got");
  struct Sharing {
    bool uniquePorts;
    int keepAlive;
  };
  // The last two rows differ only in the sockets, so a change between them comes from that choice.
  for (Sharing sharing : {Sharing{false, -1}, Sharing{false, 100}, Sharing{true, 100}}) {
    Setting setting;
    setting.universes = 1;
    setting.controllers = 2;
    setting.shared = true;
    setting.uniquePorts = sharing.uniquePorts;
    setting.gapMillis = 10;
    setting.keepAliveMillis = sharing.keepAlive;
    Figures f = Measure(setting);
    // Frames sent is worked out, 40 * 8 = 320, not counted. The two indexes rely on controllers
    // being 2 above.
    printf("   %-18s %-26d %12.0f %18ld %18ld\n", sharing.uniquePorts ? "one per universe" : "shared",
           sharing.keepAlive, setting.fps * setting.seconds, f.framesByController[0], f.framesByController[1]);
  }
  return 0;
}
