// The forwarders under test, and what they cost under a load.
#include "forwarders.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <utility>

#include "http.h"

// Launches a forwarder in a chosen variant, puts a load through it and turns the readings into a
// Result or printed rows. Start turns the variant into a configuration or command line and returns
// a Target that is already listening; Measure then reads the process, its UDP socket and the
// receivers before and after the load and keeps the differences. Compare, RunBackToBack and Turn
// wrap these two with fresh receivers for each run. Receivers come first throughout, because their
// ports are written into what the forwarder is started with.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Returns only once the process has announced that it listens, so a caller may send and read its
// socket at once. The baseline prints that line after its bind. A statusPort of 0 means no status
// page and no polling thread.
Target::Target(std::string name, int port, const Launch& launch, int statusPort)
    : name(std::move(name)), port(port), process(launch), pid(process.Pid()) {
  process.WaitFor("Starting to listen now", 60000);  // slow under valgrind
  if (statusPort == 0) return;
  // The thread holds `this`, so the Target must stay where it was built; Start hands it out by
  // unique_ptr. The second is slept in ten slices of 100 ms, so that the destructor waits for
  // about one slice, or a request under way, and not for a full second.
  _poller = std::thread([this, statusPort] {
    for (int second = 0; !_stop && second < 3600; ++second) {
      HttpGet(statusPort, "/status.json");
      for (int tick = 0; !_stop && tick < 10; ++tick) usleep(100 * 1000);
    }
  });
}

// The poller has to be joined here: it still reads _stop, and destroying a joinable std::thread
// ends the program.
Target::~Target() {
  _stop = true;
  if (_poller.joinable()) _poller.join();
}

const char* TargetName(Variant variant) {
  switch (variant) {
    case Variant::kCapHeld:
      return "veltrane (cap held)";
    case Variant::kStatusPage:
      return "veltrane (status)";
    case Variant::kMerging:
      return "veltrane (merging)";
    case Variant::kDdp:
      return "veltrane (DDP)";
    case Variant::kFanOut:
      return "veltrane (fan-out)";
    case Variant::kSync:
      return "veltrane (sync)";
    case Variant::kArtNet:
      return "veltrane (Art-Net)";
    case Variant::kArtNetOut:
      return "veltrane (Art-Net out)";
    case Variant::kShaping:
      return "veltrane (shaping)";
    case Variant::kBaseline:
      return "baseline";
    case Variant::kBatched:
      return "batched baseline";
    case Variant::kVeltrane:
      break;
  }
  return "veltrane";
}

// Rounds up, so a partly filled controller counts: at 32 per controller, 512 universes give 543 /
// 32 = 16, 33 give 2, and 0 gives 0.
int ControllersFor(int universes) { return (universes + kUniversesPerController - 1) / kUniversesPerController; }

// Controllers take consecutive blocks of universes, starting again at universe 1 after `blocks` of
// them. With 4 controllers of 32 and 2 blocks, the first and third take 1 to 32, the second and
// fourth 33 to 64. `blocks` is a divisor, so it must not be 0. `globals` goes into the port's
// element, `settings` into every controller's.
std::string VeltraneConfig(int port, const Receivers& receivers, int controllers, int perController, int blocks,
                           const std::string& globals, const std::string& settings) {
  std::vector<std::string> elements;
  for (int c = 0; c < controllers; ++c) {
    std::vector<int> universes;
    for (int u = 0; u < perController; ++u) universes.push_back(1 + c % blocks * perController + u);
    elements.push_back(ControllerXml(c + 1, receivers.Port(c), universes,
                                     "<MaxBurst>-1</MaxBurst><MinMillisBetweenPackets>-1</MinMillisBetweenPackets>"
                                     "<MaximumMillisBetweenSends>1000</MaximumMillisBetweenSends>" +
                                         settings));
  }
  return Config(PortXml(port, "<InputPacketGapMS>50</InputPacketGapMS>" + globals), elements);
}

Launch BaselineLaunch(Variant variant, int port, const Receivers& receivers, int controllers, int perController) {
  Launch launch = BuiltProgram(FORWARDER_EXECUTABLE);
  // The flag must precede the ports, since the baseline looks for it in its first argument only.
  if (variant == Variant::kBatched) launch.command.push_back("--batched");
  launch.command.push_back(std::to_string(port));
  // Room for two whole frames of the show at 1500 bytes a datagram: 16 controllers of 32 universes
  // ask for 1,536,000 bytes.
  launch.command.push_back(std::to_string(2 * controllers * perController * 1500));
  for (int c = 0; c < controllers; ++c) {
    launch.command.push_back(std::to_string(receivers.Port(c)) + ":" + std::to_string(1 + c * perController) + ":" +
                             std::to_string(perController));
  }
  return launch;
}

std::unique_ptr<Target> Start(Variant variant, const Receivers& receivers, int controllers, int perController,
                              const std::vector<std::string>& wrapper) {
  int port = FreePort();
  int statusPort = variant == Variant::kStatusPage ? FreePort() : 0;
  std::string globals = statusPort == 0 ? "" : "<StatusPort>" + std::to_string(statusPort) + "</StatusPort>";
  if (variant == Variant::kMerging) globals += "<MergeSources>true</MergeSources>";
  if (variant == Variant::kFanOut) globals += "<FanOut>true</FanOut>";
  // The load is sent to the port the target is known by: with Art-Net, its Art-Net port.
  int loadPort = port;
  if (variant == Variant::kArtNet) {
    loadPort = FreePort();
    globals += "<ArtNet>true</ArtNet><ArtNetUniverseOffset>1</ArtNetUniverseOffset><ArtNetPort>" +
               std::to_string(loadPort) + "</ArtNetPort>";
  }
  if (variant == Variant::kArtNetOut) globals += "<ArtNetUniverseOffset>1</ArtNetUniverseOffset>";
  std::string settings = variant == Variant::kDdp         ? "<Protocol>DDP</Protocol>"
                         : variant == Variant::kSync      ? "<SyncUniverse>63999</SyncUniverse>"
                         : variant == Variant::kArtNetOut ? "<Protocol>Art-Net</Protocol>"
                         : variant == Variant::kShaping   ? kShapingSettings
                                                          : "";
  // Halving the blocks gives each universe two controllers: of 32 controllers, numbers c and c +
  // 16 share a block. Callers therefore pass twice the usual count for kFanOut.
  int blocks = variant == Variant::kFanOut ? controllers / 2 : controllers;
  Launch launch =
      variant == Variant::kBaseline || variant == Variant::kBatched
          ? BaselineLaunch(variant, port, receivers, controllers, perController)
          : VeltraneLaunch(VeltraneConfig(port, receivers, controllers, perController, blocks, globals, settings),
                           {"-q"});
  // Set before the kCapHeld case below, which replaces the caller's wrapper instead of adding to
  // it.
  launch.wrapper = wrapper;
  // Without CAP_NET_ADMIN the kernel's cap on the receive buffer holds even for root.
  if (variant == Variant::kCapHeld) launch.wrapper = {"setpriv", "--bounding-set=-net_admin", "--inh-caps=-net_admin"};
  // Measure both sends to this port and reads its socket's drops, so it has to be the one that
  // takes the load.
  return std::make_unique<Target>(TargetName(variant), loadPort, launch, statusPort);
}

Result Measure(const Target& target, Receivers* receivers, const Offer& offer) {
  receivers->Reset();
  ProcessReading before = ReadProcess(target.pid);
  SocketReading socketBefore = ReadUdpSocket(target.port);
  int64_t began = MonotonicNanos();
  Result result;
  if (offer.universes > 0) {
    result.offered = SendLoad(target.port, offer);
    // Timed before the settling sleep, so this is the sender's own rate: 102,400 datagrams in 5 s
    // are 20,480/s.
    result.offeredPerSecond = result.offered / ((MonotonicNanos() - began) / 1e9);
  } else {
    usleep(static_cast<useconds_t>(offer.seconds * 1e6));
  }
  usleep(300 * 1000);  // let the last frames through
  // Includes the settling time, as the CPU readings do, so that per-second figures divide by the
  // span they cover.
  double seconds = (MonotonicNanos() - began) / 1e9;
  ProcessReading after = ReadProcess(target.pid);
  SocketReading socketAfter = ReadUdpSocket(target.port);
  Receivers::Totals totals = receivers->Read();

  // The drop counter runs on from before the load, hence the difference; the queue is a level,
  // read once at the end.
  result.drops = socketAfter.drops - socketBefore.drops;
  result.queue = socketAfter.queueBytes;
  // Derived, not counted: datagrams still in the queue are included.
  result.received = result.offered - result.drops;
  result.forwarded = totals.frames;
  result.datagrams = totals.datagrams;
  result.backwards = totals.backwards;
  result.breaks = totals.sequenceBreaks;
  result.universes = totals.universesSeen;
  double cpu = after.cpuSeconds - before.cpuSeconds;
  // An idle run receives nothing and reports 0 here; its cost shows in cpuPerSecond.
  result.cpuMicrosPerDatagram = result.received > 0 ? cpu * 1e6 / result.received : 0;
  result.cpuPerSecond = cpu / seconds;
  result.contextSwitchesPerSecond = (after.contextSwitches - before.contextSwitches) / seconds;
  result.p50 = Percentile(totals.latencies, 0.5) / 1e6;
  result.p99 = Percentile(totals.latencies, 0.99) / 1e6;
  result.max = Percentile(totals.latencies, 1.0) / 1e6;
  result.residentKiB = after.residentKiB;
  for (const auto& [thread, cpuSeconds] : after.cpuByThread) {
    // A thread that began during the run has no earlier entry; operator[] supplies 0, so all its
    // CPU time counts.
    result.cpuByThread[thread] = cpuSeconds - before.cpuByThread[thread];
  }
  return result;
}

void PrintHeading() {
  printf("%-34s %-20s %9s %9s %7s %9s %8s %7s %7s %7s %5s %8s\n", "scenario", "target", "offered", "received", "drops",
         "forwarded", "cpu us/dg", "p50 ms", "p99 ms", "max ms", "back", "RSS MiB");
}

// The column widths must stay in step with PrintHeading and PrintRatio.
void PrintRow(const std::string& scenario, const std::string& target, const Result& r) {
  printf("%-34s %-20s %9ld %9ld %7ld %9ld %8.2f %7.1f %7.1f %7.1f %5ld %8.1f\n", scenario.c_str(), target.c_str(),
         r.offered, r.received, r.drops, r.forwarded, r.cpuMicrosPerDatagram, r.p50, r.p99, r.max, r.backwards,
         r.residentKiB / 1024.0);
}

// Yields 0 when there is nothing to divide by, so a printed 0.00 may mean no ratio at all.
double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

// Each figure is `v` over `b`, so a CPU or latency ratio below 1 favours `v`. Columns without a
// ratio stay blank.
void PrintRatio(const std::string& scenario, const char* label, const Result& v, const Result& b) {
  printf("%-34s %-20s %9s %9.2f %7s %9.2f %8.2f %7.2f %7.2f %7.2f %5s %8.2f\n", scenario.c_str(), label, "",
         Ratio(v.received, b.received), "", Ratio(v.forwarded, b.forwarded),
         Ratio(v.cpuMicrosPerDatagram, b.cpuMicrosPerDatagram), Ratio(v.p50, b.p50), Ratio(v.p99, b.p99),
         Ratio(v.max, b.max), "", Ratio(v.residentKiB, b.residentKiB));
}

void PrintThreads(const Result& r) {
  printf("%-34s %-20s", "", "  CPU us/dg by thread:");
  for (const auto& [thread, cpuSeconds] : r.cpuByThread) {
    printf(" %s %.2f", thread.c_str(), r.received > 0 ? cpuSeconds * 1e6 / r.received : 0);
  }
  putchar('\n');
}

Result Compare(const std::string& scenario, int controllers, const Offer& offer, const std::vector<Variant>& features) {
  constexpr int kRounds = 3;
  // The order matters: results 0, 1 and 2 are printed below by position, and features start at 3.
  std::vector<Variant> variants = {Variant::kVeltrane, Variant::kBaseline, Variant::kBatched};
  variants.insert(variants.end(), features.begin(), features.end());
  std::vector<std::vector<Result>> runs(variants.size());
  for (int round = 0; round < kRounds; ++round) {
    for (size_t which = 0; which < variants.size(); ++which) {
      // Fanned out, each universe goes to two controllers, twice as many of them.
      int targets = variants[which] == Variant::kFanOut ? 2 * controllers : controllers;
      Receivers receivers(targets);
      receivers.Start();
      // Declared after the receivers, so it is destroyed first, and each forwarder is gone before
      // the next one starts.
      auto target = Start(variants[which], receivers, targets, kUniversesPerController);
      runs[which].push_back(Measure(*target, &receivers, offer));
    }
  }
  std::vector<Result> results;
  for (std::vector<Result>& each : runs) {
    // The median is picked by CPU per datagram and that run is kept whole, so a row's latencies
    // and drops belong to the same run and are not medians themselves.
    std::sort(each.begin(), each.end(),
              [](const Result& a, const Result& b) { return a.cpuMicrosPerDatagram < b.cpuMicrosPerDatagram; });
    results.push_back(each[kRounds / 2]);
  }
  PrintRow(scenario, "veltrane", results[0]);
  PrintThreads(results[0]);
  PrintRow(scenario, "baseline", results[1]);
  PrintRow(scenario, "batched baseline", results[2]);
  PrintRatio(scenario, "ratio to baseline", results[0], results[1]);
  PrintRatio(scenario, "ratio to batched", results[0], results[2]);
  for (size_t which = 3; which < variants.size(); ++which) {
    PrintRow(scenario, TargetName(variants[which]), results[which]);
    PrintThreads(results[which]);
    PrintRatio(scenario, "  to baseline", results[which], results[1]);
    PrintRatio(scenario, "  to batched", results[which], results[2]);
  }
  // Only plain Veltrane's median run goes back to the caller; the others are just printed.
  return results[0];
}

Run RunBackToBack(Variant variant, int universes, double fps, double seconds) {
  Receivers receivers(ControllersFor(universes));
  receivers.Start();
  auto target = Start(variant, receivers, ControllersFor(universes), kUniversesPerController);
  Offer offer;
  offer.universes = universes;
  offer.fps = fps;
  offer.seconds = seconds;
  offer.pattern = Pattern::kBackToBack;
  // The name is copied out, as the target ends with this function.
  return {target->name, Measure(*target, &receivers, offer)};
}

// The caller chooses the controller count, because fan-out needs double: FanOutCost passes 32 for
// 512 universes. The frame rate stays at Offer's default.
Result Turn(const std::string& name, Variant variant, int controllers, int universes, Pattern pattern) {
  Receivers receivers(controllers);
  receivers.Start();
  auto target = Start(variant, receivers, controllers, kUniversesPerController);
  Offer offer;
  offer.universes = universes;
  offer.seconds = 5;
  offer.pattern = pattern;
  Result r = Measure(*target, &receivers, offer);
  PrintRow(name, target->name, r);
  return r;
}
