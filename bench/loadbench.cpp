// Drives the real executable and the baseline forwarders over loopback and prints tables.
//   loadbench            the whole benchmark (about twenty-five minutes)
//   loadbench --soak [S] a soak run of S seconds (60 by default) with pass/fail checks
//   loadbench --status   what the status page costs: losses and CPU with and without it, in turn
//   loadbench --faults [S]  the fault soak of S seconds (600 by default); needs root
//   loadbench --faults-smoke  its short form, for the test run
//   loadbench --pacing   the tuning guide's figures: frame rates, burst shapes, keep-alives
//   loadbench --tearing  how often a prop of many universes is shown torn, with and without
//                        synchronization
//   loadbench --ddp      the same show to controllers sent E1.31 and sent DDP, in turn
//   loadbench --fanout   512 universes each to one controller, then each to two, in turn
//   loadbench --slow-controller  a show to a controller behind a slow link with a small
//                        buffer, directly and through Veltrane at several burst settings;
//                        needs root
//   loadbench --instructions [DIR]  user-space instructions per datagram, under callgrind;
//                        the profiles are kept in DIR when one is given
//   loadbench --reload [N]  gaps at 64 controllers while a reload changes one and adds a
//                        universe to another, then N reloads (200 by default) under load
//   loadbench --smoke    a few seconds of each piece, for the test run
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "faults.h"
#include "http.h"
#include "pacing.h"
#include "process.h"
#include "slow_controller.h"
#include "tearing.h"
#include "traffic.h"

namespace {
constexpr int kUniversesPerController = 32;
constexpr int kDefaultReceiveBufferCap = 212992;  // net.core.rmem_max as Linux ships it

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// A forwarder under test, listening on `port`; killed by its PID when the object goes.
// With a status port, its status page is read once a second, as an open browser would.
struct Target {
  Target(std::string name, int port, const Launch& launch, int statusPort = 0)
      : name(std::move(name)), port(port), process(launch), pid(process.Pid()) {
    process.WaitFor("Starting to listen now", 60000);  // slow under valgrind
    if (statusPort == 0) return;
    _poller = std::thread([this, statusPort] {
      for (int second = 0; !_stop && second < 3600; ++second) {
        HttpGet(statusPort, "/status.json");
        for (int tick = 0; !_stop && tick < 10; ++tick) usleep(100 * 1000);
      }
    });
  }
  ~Target() {
    _stop = true;
    if (_poller.joinable()) _poller.join();
  }
  std::string name;
  int port;
  Relay process;
  pid_t pid;

 private:
  std::atomic<bool> _stop{false};
  std::thread _poller;
};

// What runs as the forwarder under test.
enum class Variant {
  kVeltrane,
  kCapHeld,     // Veltrane without CAP_NET_ADMIN, so that the kernel's buffer cap holds
  kStatusPage,  // Veltrane with its status page read once a second
  kMerging,     // Veltrane with the senders of each universe merged
  kDdp,         // Veltrane sending DDP to every controller
  kFanOut,      // Veltrane with FanOut, the controllers in two halves that list the same universes
  kSync,        // Veltrane with every controller's passes ended by a synchronization packet
  kBaseline,    // the minimal forwarder: one system call per datagram in and one out
  kBatched,     // the same forwarder taking and sending datagrams in batches
};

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
    case Variant::kBaseline:
      return "baseline";
    case Variant::kBatched:
      return "batched baseline";
    case Variant::kVeltrane:
      break;
  }
  return "veltrane";
}

int ControllersFor(int universes) { return (universes + kUniversesPerController - 1) / kUniversesPerController; }

// `globals`: further global elements; `settings`: further elements of every controller.
// Controller c lists the universes of block c modulo `blocks`: with as many blocks as
// controllers each universe has one controller, with half as many it has two.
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
  if (variant == Variant::kBatched) launch.command.push_back("--batched");
  launch.command.push_back(std::to_string(port));
  launch.command.push_back(std::to_string(2 * controllers * perController * 1500));
  for (int c = 0; c < controllers; ++c) {
    launch.command.push_back(std::to_string(receivers.Port(c)) + ":" + std::to_string(1 + c * perController) + ":" +
                             std::to_string(perController));
  }
  return launch;
}

// `wrapper`, when given, runs the target through another program (valgrind, say).
std::unique_ptr<Target> Start(Variant variant, const Receivers& receivers, int controllers, int perController,
                              const std::vector<std::string>& wrapper = {}) {
  int port = FreePort();
  int statusPort = variant == Variant::kStatusPage ? FreePort() : 0;
  std::string globals = statusPort == 0 ? "" : "<StatusPort>" + std::to_string(statusPort) + "</StatusPort>";
  if (variant == Variant::kMerging) globals += "<MergeSources>true</MergeSources>";
  if (variant == Variant::kFanOut) globals += "<FanOut>true</FanOut>";
  std::string settings = variant == Variant::kDdp    ? "<Protocol>DDP</Protocol>"
                         : variant == Variant::kSync ? "<SyncUniverse>63999</SyncUniverse>"
                                                     : "";
  int blocks = variant == Variant::kFanOut ? controllers / 2 : controllers;
  Launch launch =
      variant == Variant::kBaseline || variant == Variant::kBatched
          ? BaselineLaunch(variant, port, receivers, controllers, perController)
          : VeltraneLaunch(VeltraneConfig(port, receivers, controllers, perController, blocks, globals, settings),
                           {"-q"});
  launch.wrapper = wrapper;
  // Without CAP_NET_ADMIN the kernel's cap on the receive buffer holds even for root.
  if (variant == Variant::kCapHeld) launch.wrapper = {"setpriv", "--bounding-set=-net_admin", "--inh-caps=-net_admin"};
  return std::make_unique<Target>(TargetName(variant), port, launch, statusPort);
}

struct Result {
  long offered = 0, received = 0, drops = 0, queue = 0, forwarded = 0, backwards = 0, breaks = 0, universes = 0;
  long datagrams = 0;  // that the controllers received, of any protocol
  double cpuMicrosPerDatagram = 0, cpuPerSecond = 0, contextSwitchesPerSecond = 0;
  double offeredPerSecond = 0;       // as sent, which falls short of the offer when the sender cannot keep up
  double p50 = 0, p99 = 0, max = 0;  // milliseconds
  long residentKiB = 0;
  std::map<std::string, double> cpuByThread;  // seconds, by thread name
};

Result Measure(const Target& target, Receivers* receivers, const Offer& offer) {
  receivers->Reset();
  ProcessReading before = ReadProcess(target.pid);
  SocketReading socketBefore = ReadUdpSocket(target.port);
  int64_t began = MonotonicNanos();
  Result result;
  if (offer.universes > 0) {
    result.offered = SendLoad(target.port, offer);
    result.offeredPerSecond = result.offered / ((MonotonicNanos() - began) / 1e9);
  } else {
    usleep(static_cast<useconds_t>(offer.seconds * 1e6));
  }
  usleep(300 * 1000);  // let the last frames through
  double seconds = (MonotonicNanos() - began) / 1e9;
  ProcessReading after = ReadProcess(target.pid);
  SocketReading socketAfter = ReadUdpSocket(target.port);
  Receivers::Totals totals = receivers->Read();

  result.drops = socketAfter.drops - socketBefore.drops;
  result.queue = socketAfter.queueBytes;
  result.received = result.offered - result.drops;
  result.forwarded = totals.frames;
  result.datagrams = totals.datagrams;
  result.backwards = totals.backwards;
  result.breaks = totals.sequenceBreaks;
  result.universes = totals.universesSeen;
  double cpu = after.cpuSeconds - before.cpuSeconds;
  result.cpuMicrosPerDatagram = result.received > 0 ? cpu * 1e6 / result.received : 0;
  result.cpuPerSecond = cpu / seconds;
  result.contextSwitchesPerSecond = (after.contextSwitches - before.contextSwitches) / seconds;
  result.p50 = Percentile(totals.latencies, 0.5) / 1e6;
  result.p99 = Percentile(totals.latencies, 0.99) / 1e6;
  result.max = Percentile(totals.latencies, 1.0) / 1e6;
  result.residentKiB = after.residentKiB;
  for (const auto& [thread, cpuSeconds] : after.cpuByThread) {
    result.cpuByThread[thread] = cpuSeconds - before.cpuByThread[thread];
  }
  return result;
}

void PrintHeading() {
  printf("%-34s %-20s %9s %9s %7s %9s %8s %7s %7s %7s %5s %8s\n", "scenario", "target", "offered", "received", "drops",
         "forwarded", "cpu us/dg", "p50 ms", "p99 ms", "max ms", "back", "RSS MiB");
}

void PrintRow(const std::string& scenario, const std::string& target, const Result& r) {
  printf("%-34s %-20s %9ld %9ld %7ld %9ld %8.2f %7.1f %7.1f %7.1f %5ld %8.1f\n", scenario.c_str(), target.c_str(),
         r.offered, r.received, r.drops, r.forwarded, r.cpuMicrosPerDatagram, r.p50, r.p99, r.max, r.backwards,
         r.residentKiB / 1024.0);
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

void PrintRatio(const std::string& scenario, const char* label, const Result& v, const Result& b) {
  printf("%-34s %-20s %9s %9.2f %7s %9.2f %8.2f %7.2f %7.2f %7.2f %5s %8.2f\n", scenario.c_str(), label, "",
         Ratio(v.received, b.received), "", Ratio(v.forwarded, b.forwarded),
         Ratio(v.cpuMicrosPerDatagram, b.cpuMicrosPerDatagram), Ratio(v.p50, b.p50), Ratio(v.p99, b.p99),
         Ratio(v.max, b.max), "", Ratio(v.residentKiB, b.residentKiB));
}

// Where a target's CPU went, per datagram received, by thread name.
void PrintThreads(const Result& r) {
  printf("%-34s %-20s", "", "  CPU us/dg by thread:");
  for (const auto& [thread, cpuSeconds] : r.cpuByThread) {
    printf(" %s %.2f", thread.c_str(), r.received > 0 ? cpuSeconds * 1e6 / r.received : 0);
  }
  putchar('\n');
}

// Runs one scenario on Veltrane and both baselines, and on each of `features` (Veltrane
// with one feature on), each with receivers of its own, three times in turn, and shows
// each target's run of median CPU per datagram: one run on a shared machine can be off by
// a third. Returns Veltrane's.
Result Compare(const std::string& scenario, int controllers, const Offer& offer,
               const std::vector<Variant>& features = {}) {
  constexpr int kRounds = 3;
  std::vector<Variant> variants = {Variant::kVeltrane, Variant::kBaseline, Variant::kBatched};
  variants.insert(variants.end(), features.begin(), features.end());
  std::vector<std::vector<Result>> runs(variants.size());
  for (int round = 0; round < kRounds; ++round) {
    for (size_t which = 0; which < variants.size(); ++which) {
      // Fanned out, each universe goes to two controllers, twice as many of them.
      int targets = variants[which] == Variant::kFanOut ? 2 * controllers : controllers;
      Receivers receivers(targets);
      receivers.Start();
      auto target = Start(variants[which], receivers, targets, kUniversesPerController);
      runs[which].push_back(Measure(*target, &receivers, offer));
    }
  }
  std::vector<Result> results;
  for (std::vector<Result>& each : runs) {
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
  return results[0];
}

struct Run {
  std::string name;
  Result result;
};

// One target, on receivers of its own, taking `universes` at `fps` back to back.
Run RunBackToBack(Variant variant, int universes, double fps, double seconds) {
  Receivers receivers(ControllersFor(universes));
  receivers.Start();
  auto target = Start(variant, receivers, ControllersFor(universes), kUniversesPerController);
  Offer offer;
  offer.universes = universes;
  offer.fps = fps;
  offer.seconds = seconds;
  offer.pattern = Pattern::kBackToBack;
  return {target->name, Measure(*target, &receivers, offer)};
}

// The highest rate (datagrams a second, as sent) at 512 universes, back to back, with no
// kernel drops and an empty receive queue at the end, for each of `variants`. They take
// each step in turn, so that drift on a shared machine falls on all alike; each stops at
// its first loss. The sender is one thread on the same machine: once it falls short of a
// step's rate, higher steps would only take longer at the same rate, so the ramp ends.
std::vector<double> LosslessRates(const std::vector<Variant>& variants) {
  const int universes = 512;
  std::vector<bool> lossless(variants.size(), true);
  std::vector<double> best(variants.size(), 0);
  bool senderBound = false;
  for (double fps : {40.0, 160.0, 320.0, 480.0, 560.0, 640.0, 720.0, 800.0, 880.0, 960.0, 1120.0, 1280.0, 1600.0,
                     1920.0, 2240.0, 2560.0, 3200.0, 3840.0}) {
    for (size_t which = 0; which < variants.size(); ++which) {
      if (!lossless[which]) continue;
      Run run = RunBackToBack(variants[which], universes, fps, 3);
      const Result& r = run.result;
      printf("  ramp %-16s %5.0f fps x %d: offered %ld (%.0f/s as sent), drops %ld, queue %ld bytes\n",
             run.name.c_str(), fps, universes, r.offered, r.offeredPerSecond, r.drops, r.queue);
      lossless[which] = r.drops == 0 && r.queue <= 64 * 1024;
      if (lossless[which]) best[which] = r.offeredPerSecond;
      senderBound = senderBound || r.offeredPerSecond < 0.9 * universes * fps;
    }
    if (senderBound) {
      printf("  the sender could not send faster: the ramp ends here\n");
      break;
    }
    if (std::find(lossless.begin(), lossless.end(), true) == lossless.end()) break;
  }
  return best;
}

// User-space instructions per datagram received, counted by callgrind: a run under load
// less a run that only starts and stops, so that start-up is not charged to the datagrams.
// With a directory, the loaded run's profile is kept there for callgrind_annotate.
double InstructionsPerDatagram(Variant variant, const Offer& offer, int controllers, const std::string& keepIn) {
  long long counts[2] = {0, 0};
  long received = 0;
  for (int loaded = 0; loaded < 2; ++loaded) {
    std::string output = "/tmp/loadbench-callgrind-" + std::to_string(getpid()) + ".out";
    Receivers receivers(controllers);
    receivers.Start();
    auto target = Start(variant, receivers, controllers, offer.universes / controllers,
                        {"valgrind", "--tool=callgrind", "--callgrind-out-file=" + output});
    if (loaded == 1) received = Measure(*target, &receivers, offer).received;
    kill(target->pid, SIGTERM);  // callgrind writes its counts as the process ends
    target->process.WaitForExit(60000);
    std::ifstream file(output);
    std::string line;
    while (std::getline(file, line)) {
      if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0) {
        std::istringstream(line.substr(line.find(':') + 1)) >> counts[loaded];
      }
    }
    if (loaded == 1 && !keepIn.empty()) {
      std::string kept = keepIn + "/callgrind." + TargetName(variant) + ".out";
      std::replace(kept.begin() + static_cast<long>(keepIn.size()), kept.end(), ' ', '-');
      rename(output.c_str(), kept.c_str());
    }
    unlink(output.c_str());
  }
  return received > 0 ? static_cast<double>(counts[1] - counts[0]) / received : 0;
}

void PrintScaling(const std::map<int, Result>& spread, const std::map<int, Result>& backToBack) {
  printf("\nVeltrane's CPU per datagram received as the show grows (40 fps, %d universes per controller):\n",
         kUniversesPerController);
  printf("  %-24s %14s %20s\n", "universes / controllers", "spread us/dg", "back to back us/dg");
  for (const auto& [universes, result] : spread) {
    printf("  %-24s %14.2f %20.2f\n",
           (std::to_string(universes) + " / " + std::to_string(ControllersFor(universes))).c_str(),
           result.cpuMicrosPerDatagram, backToBack.at(universes).cpuMicrosPerDatagram);
  }
  int smallest = spread.begin()->first, largest = spread.rbegin()->first;
  printf("  %d row / %d row: spread %.2f, back to back %.2f\n", largest, smallest,
         Ratio(spread.at(largest).cpuMicrosPerDatagram, spread.at(smallest).cpuMicrosPerDatagram),
         Ratio(backToBack.at(largest).cpuMicrosPerDatagram, backToBack.at(smallest).cpuMicrosPerDatagram));
}

// The instruction counts alone: they take a few minutes of their own under callgrind.
int Instructions(const std::string& keepIn) {
  Offer counted;
  counted.universes = 512;
  counted.fps = 10;
  counted.seconds = 4;
  printf(
      "\nUser-space instructions per datagram received, under callgrind, 512 universes on 16 controllers, "
      "10 fps spread:\n");
  std::vector<double> instructions;
  for (Variant variant : {Variant::kVeltrane, Variant::kBaseline, Variant::kBatched}) {
    instructions.push_back(InstructionsPerDatagram(variant, counted, 16, keepIn));
    printf("  %-16s %.0f\n", TargetName(variant), instructions.back());
  }
  printf("  ratio to baseline %.2f, to batched baseline %.2f\n", Ratio(instructions[0], instructions[1]),
         Ratio(instructions[0], instructions[2]));
  return 0;
}

int Benchmark() {
  const std::vector<Variant> kFeatures = {Variant::kMerging, Variant::kDdp, Variant::kFanOut, Variant::kSync,
                                          Variant::kStatusPage};
  const std::vector<Variant> targets = {Variant::kVeltrane, Variant::kBaseline, Variant::kBatched};
  printf("Ramp at 512 universes, back to back, 3 s per step:\n");
  std::vector<double> rates = LosslessRates(targets);
  printf("Lossless intake rate (datagrams/s): veltrane %.0f, baseline %.0f, batched baseline %.0f\n", rates[0],
         rates[1], rates[2]);
  printf("  ratio to baseline %.2f, to batched baseline %.2f\n\n", Ratio(rates[0], rates[1]),
         Ratio(rates[0], rates[2]));

  PrintHeading();
  std::map<int, Result> spread, backToBack;
  for (int universes : {512, 2048, 4096}) {
    for (Pattern pattern : {Pattern::kSpread, Pattern::kBackToBack}) {
      Offer offer;
      offer.universes = universes;
      offer.fps = 40;
      offer.seconds = 5;
      offer.pattern = pattern;
      std::string name =
          std::to_string(universes) + " x 40 fps, " + (pattern == Pattern::kSpread ? "spread" : "back to back");
      // At 2,048 universes every feature takes the same show too.
      std::vector<Variant> features;
      if (universes == 2048) features = kFeatures;
      (pattern == Pattern::kSpread ? spread : backToBack)[universes] =
          Compare(name, ControllersFor(universes), offer, features);
    }
  }
  PrintScaling(spread, backToBack);
  putchar('\n');

  // The receive buffer: 2048 universes back to back, with and without passing the kernel's
  // cap, at the kernel's default cap (put back afterwards) so that the cap matters.
  {
    const char* capFile = "/proc/sys/net/core/rmem_max";
    std::string saved = ReadFile(capFile);
    bool lowered = static_cast<bool>(std::ofstream(capFile) << kDefaultReceiveBufferCap);
    printf("%-34s net.core.rmem_max %s during these two runs\n", "",
           lowered ? std::to_string(kDefaultReceiveBufferCap).c_str() : "unchanged (not root)");
    Offer offer;
    offer.universes = 2048;
    offer.seconds = 5;
    offer.pattern = Pattern::kBackToBack;
    for (bool withoutForce : {false, true}) {
      Receivers receivers(ControllersFor(2048));
      receivers.Start();
      auto target = Start(withoutForce ? Variant::kCapHeld : Variant::kVeltrane, receivers, ControllersFor(2048),
                          kUniversesPerController);
      Result r = Measure(*target, &receivers, offer);
      PrintRow("2048 x 40 fps, receive buffer", target->name, r);
    }
    if (lowered) std::ofstream(capFile) << saved;
  }

  // Idle: 512 universes on 16 controllers and no traffic.
  Offer idle;
  idle.universes = 0;
  idle.seconds = 10;
  printf("\nIdle, 512 universes on 16 controllers, 10 s:\n");
  for (Variant variant : targets) {
    Receivers receivers(16);
    auto target = Start(variant, receivers, 16, 32);
    Result r = Measure(*target, &receivers, idle);
    printf("  %-16s CPU %.2f ms/s (%.3f%% of a core), %.0f context switches/s, RSS %.1f MiB\n", target->name.c_str(),
           r.cpuPerSecond * 1000, r.cpuPerSecond * 100, r.contextSwitchesPerSecond, r.residentKiB / 1024.0);
  }

  return Instructions("");
}

// 512 universes at 40 fps with garbage among them, to four controllers, for `seconds`.
int Soak(double seconds) {
  const int controllers = 4;
  const int perController = 128;
  Receivers receivers(controllers);
  receivers.Start();
  auto target = Start(Variant::kVeltrane, receivers, controllers, perController);
  Offer offer;
  offer.universes = controllers * perController;
  offer.fps = 40;
  offer.seconds = seconds;
  offer.garbageEvery = 20;

  std::vector<long> resident;
  std::thread sampler([&] {
    for (int second = 0; second < static_cast<int>(seconds); ++second) {
      resident.push_back(ReadProcess(target->pid).residentKiB);
      sleep(1);
    }
  });
  Result r = Measure(*target, &receivers, offer);
  sampler.join();
  long settled = resident.size() > 10 ? resident[10] : resident.front();
  long growth = r.residentKiB - settled;
  bool alive = kill(target->pid, 0) == 0;

  printf("Soak: %.0f s, %d universes x 40 fps to %d controllers, one garbage datagram per 20 frames\n", seconds,
         offer.universes, controllers);
  printf("  frames offered %ld, kernel drops %ld, forwarded %ld\n", r.offered, r.drops, r.forwarded);
  printf("  universes that reached their controller: %ld of %d\n", r.universes, offer.universes);
  printf("  frames that went backwards: %ld\n", r.backwards);
  printf("  breaks in a universe's run of sequence numbers: %ld\n", r.breaks);
  printf("  latency p50 %.1f ms, p99 %.1f ms, max %.1f ms; CPU %.2f us per datagram\n", r.p50, r.p99, r.max,
         r.cpuMicrosPerDatagram);
  printf("  resident memory: %ld KiB after 10 s, %ld KiB at the end (growth %ld KiB)\n", settled, r.residentKiB,
         growth);
  bool passed = alive && r.universes == offer.universes && r.backwards == 0 && r.breaks == 0 && growth <= 512;
  printf("soak: %s\n", passed ? "1 passed, 0 failed" : "0 passed, 1 failed");
  return passed ? 0 : 1;
}

// What the status page costs the data path: Veltrane with and without it, the page read
// once a second, taking turns so that drift on a shared machine falls on both alike.
int StatusCost() {
  const int rounds = 5;
  // The ramp stops at a variant's first lost datagram, and at these rates a few hundred in a
  // million are lost now and then by either, so its threshold says little about a few
  // percent. Instead both take the same high rate in turn, and their losses are added up.
  long plainDrops = 0, statusDrops = 0, plainOffered = 0, statusOffered = 0;
  for (int round = 0; round < rounds; ++round) {
    for (Variant variant : {Variant::kVeltrane, Variant::kStatusPage}) {
      Run run = RunBackToBack(variant, 512, 640, 5);
      const Result& r = run.result;
      printf("  %-20s 640 fps x 512 back to back: offered %ld, kernel drops %ld\n", run.name.c_str(), r.offered,
             r.drops);
      (variant == Variant::kVeltrane ? plainDrops : statusDrops) += r.drops;
      (variant == Variant::kVeltrane ? plainOffered : statusOffered) += r.offered;
    }
  }
  printf(
      "Intake at 327,680 datagrams/s, %d rounds of 5 s each: lost %ld of %ld without the page, %ld of %ld with it\n\n",
      rounds, plainDrops, plainOffered, statusDrops, statusOffered);
  PrintHeading();
  std::vector<double> plainCpu, statusCpu;
  for (int round = 0; round < rounds; ++round) {
    for (Variant variant : {Variant::kVeltrane, Variant::kStatusPage}) {
      Run run = RunBackToBack(variant, 2048, 40, 5);
      PrintRow("2048 x 40 fps, back to back", run.name, run.result);
      (variant == Variant::kVeltrane ? plainCpu : statusCpu).push_back(run.result.cpuMicrosPerDatagram);
    }
  }
  std::sort(plainCpu.begin(), plainCpu.end());
  std::sort(statusCpu.begin(), statusCpu.end());
  printf("CPU per datagram, median of %d: without the page %.3f us, with it %.3f us, ratio %.3f\n", rounds,
         plainCpu[rounds / 2], statusCpu[rounds / 2], Ratio(statusCpu[rounds / 2], plainCpu[rounds / 2]));
  return 0;
}

// What merging senders costs with one sender per universe: the 2,048-universe rows with
// MergeSources off and on in turn, and the instructions per datagram of each (their
// profiles kept in `keepIn` when given).
int MergeCost(const std::string& keepIn) {
  constexpr int kRounds = 5;
  PrintHeading();
  for (Pattern pattern : {Pattern::kSpread, Pattern::kBackToBack}) {
    if (getenv("LOADBENCH_INSTRUCTIONS_ONLY") != nullptr) break;
    std::string name = std::string("2048 x 40 fps, ") + (pattern == Pattern::kSpread ? "spread" : "back to back");
    std::vector<double> cpu[2];
    for (int round = 0; round < kRounds; ++round) {
      for (Variant variant : {Variant::kVeltrane, Variant::kMerging}) {
        Receivers receivers(ControllersFor(2048));
        receivers.Start();
        auto target = Start(variant, receivers, ControllersFor(2048), kUniversesPerController);
        Offer offer;
        offer.universes = 2048;
        offer.seconds = 5;
        offer.pattern = pattern;
        Result r = Measure(*target, &receivers, offer);
        PrintRow(name, target->name, r);
        cpu[variant == Variant::kMerging ? 1 : 0].push_back(r.cpuMicrosPerDatagram);
      }
    }
    for (auto& each : cpu) std::sort(each.begin(), each.end());
    printf("%s: CPU per datagram, median of %d: without merging %.3f us, with it %.3f us, ratio %.3f\n\n", name.c_str(),
           kRounds, cpu[0][kRounds / 2], cpu[1][kRounds / 2], Ratio(cpu[1][kRounds / 2], cpu[0][kRounds / 2]));
  }
  Offer counted;
  counted.universes = 512;
  counted.fps = 10;
  counted.seconds = 4;
  double plain = InstructionsPerDatagram(Variant::kVeltrane, counted, 16, keepIn);
  double merging = InstructionsPerDatagram(Variant::kMerging, counted, 16, keepIn);
  printf(
      "User-space instructions per datagram under callgrind, 512 x 10 fps spread: without merging %.0f, with it "
      "%.0f, ratio %.3f\n",
      plain, merging, Ratio(merging, plain));
  return 0;
}

// One turn of a comparison: `universes` at 40 fps for 5 s in `pattern` to `controllers`
// controllers of 32 universes each, printed as a row of scenario `name`.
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

// What DDP saves: the same 2,048-universe show to 64 controllers of 32 universes, sent E1.31
// and sent DDP (510 channels a universe, 1440 octets a packet) in turn: the datagrams the
// controllers receive per frame of the show, and the CPU per datagram taken in.
int DdpCost() {
  constexpr int kRounds = 3;
  constexpr int kUniverses = 2048;
  PrintHeading();
  for (Pattern pattern : {Pattern::kSpread, Pattern::kBackToBack}) {
    std::string name = std::string("2048 x 40 fps, ") + (pattern == Pattern::kSpread ? "spread" : "back to back");
    std::vector<double> perFrame[2], cpu[2];
    for (int round = 0; round < kRounds; ++round) {
      for (Variant variant : {Variant::kVeltrane, Variant::kDdp}) {
        Result r = Turn(name, variant, ControllersFor(kUniverses), kUniverses, pattern);
        int which = variant == Variant::kDdp ? 1 : 0;
        perFrame[which].push_back(Ratio(r.datagrams, static_cast<double>(r.offered) / kUniverses));
        cpu[which].push_back(r.cpuMicrosPerDatagram);
      }
    }
    for (auto* each : {perFrame, cpu}) {
      for (int which = 0; which < 2; ++which) std::sort(each[which].begin(), each[which].end());
    }
    printf(
        "%s, median of %d: datagrams to the controllers per frame: E1.31 %.0f, DDP %.0f (ratio %.3f); CPU per "
        "datagram received: E1.31 %.3f us, DDP %.3f us (ratio %.3f)\n\n",
        name.c_str(), kRounds, perFrame[0][kRounds / 2], perFrame[1][kRounds / 2],
        Ratio(perFrame[1][kRounds / 2], perFrame[0][kRounds / 2]), cpu[0][kRounds / 2], cpu[1][kRounds / 2],
        Ratio(cpu[1][kRounds / 2], cpu[0][kRounds / 2]));
  }
  return 0;
}

// What fan-out costs: 512 universes at 40 fps to 16 controllers of 32, then each universe
// to two controllers (32 of them, FanOut on), in turn: the datagrams the controllers receive
// per datagram taken in, the CPU per datagram received and per datagram sent, and the
// sequence breaks that any controller saw.
int FanOutCost() {
  constexpr int kRounds = 3;
  constexpr int kUniverses = 512;
  PrintHeading();
  for (Pattern pattern : {Pattern::kSpread, Pattern::kBackToBack}) {
    std::string name = std::string("512 x 40 fps, ") + (pattern == Pattern::kSpread ? "spread" : "back to back");
    std::vector<double> perIn[2], cpuIn[2], cpuOut[2];
    long breaks[2] = {0, 0};
    for (int round = 0; round < kRounds; ++round) {
      for (Variant variant : {Variant::kVeltrane, Variant::kFanOut}) {
        int which = variant == Variant::kFanOut ? 1 : 0;
        Result r = Turn(name, variant, ControllersFor(kUniverses) * (which + 1), kUniverses, pattern);
        perIn[which].push_back(Ratio(r.datagrams, r.received));
        cpuIn[which].push_back(r.cpuMicrosPerDatagram);
        cpuOut[which].push_back(Ratio(r.cpuMicrosPerDatagram * r.received, r.datagrams));
        breaks[which] += r.breaks;
      }
    }
    for (auto* each : {perIn, cpuIn, cpuOut}) {
      for (int which = 0; which < 2; ++which) std::sort(each[which].begin(), each[which].end());
    }
    int middle = kRounds / 2;
    printf(
        "%s, median of %d: datagrams out per datagram in: one controller %.2f, two %.2f; CPU per datagram "
        "received: %.3f us, %.3f us (ratio %.3f); CPU per datagram sent: %.3f us, %.3f us (ratio %.3f); sequence "
        "breaks in all rounds: %ld, %ld\n\n",
        name.c_str(), kRounds, perIn[0][middle], perIn[1][middle], cpuIn[0][middle], cpuIn[1][middle],
        Ratio(cpuIn[1][middle], cpuIn[0][middle]), cpuOut[0][middle], cpuOut[1][middle],
        Ratio(cpuOut[1][middle], cpuOut[0][middle]), breaks[0], breaks[1]);
  }
  return 0;
}

// Each piece once, briefly: the sender, the receivers, the targets and the readings.
// The threads of process `pid`.
int ThreadCount(pid_t pid) {
  int threads = 0;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) threads = std::stoi(line.substr(8));
  }
  return threads;
}

// The largest gap between two datagrams of one universe at each receiver, in ms.
std::vector<double> LargestGaps(Receivers* receivers, int count) {
  std::vector<double> gaps;
  for (int i = 0; i < count; ++i) gaps.push_back(receivers->Read(i).largestGapNanos / 1e6);
  return gaps;
}

// 2,048 universes at 40 fps to 64 controllers, a frame re-sent at least once a second. A
// run without a reload gives each controller its usual largest gap; in a run of the same
// length the configuration is reloaded halfway with controller 1's MaxBurst changed and a
// universe added to controller 2. Then `reloads` reloads, back and forth, under the load.
int ReloadCost(int reloads) {
  const int controllers = 64;
  const int perController = kUniversesPerController;
  Receivers receivers(controllers);
  receivers.Start();
  auto target = Start(Variant::kVeltrane, receivers, controllers, perController);
  std::string before = VeltraneConfig(target->port, receivers, controllers, perController, controllers, "", "");
  std::string after = before;
  after.replace(after.find("<MaxBurst>-1</MaxBurst>"), 23, "<MaxBurst>1000</MaxBurst>");
  std::string last = "<Universe>" + std::to_string(2 * perController) + "</Universe>";
  after.insert(after.find(last) + last.size(),
               "<Universe>" + std::to_string(controllers * perController + 1) + "</Universe>");
  Offer offer;
  offer.universes = controllers * perController;
  offer.fps = 40;
  offer.seconds = 6;
  Result quiet = Measure(*target, &receivers, offer);
  std::vector<double> usual = LargestGaps(&receivers, controllers);
  std::thread reloader([&] {
    usleep(3 * 1000 * 1000);
    target->process.Reload(after);
  });
  Result reloaded = Measure(*target, &receivers, offer);
  reloader.join();
  std::vector<double> gaps = LargestGaps(&receivers, controllers);
  bool applied = target->process.Count("Reloaded: 62 kept, 2 replaced, 0 added, 0 removed.") == 1;
  double worstKept = 0;
  double worstKeptOver = -1e9;
  for (int i = 2; i < controllers; ++i) {
    worstKept = std::max(worstKept, gaps[i]);
    worstKeptOver = std::max(worstKeptOver, gaps[i] - usual[i]);
  }
  double worstChanged = std::max(gaps[0], gaps[1]);
  double usualChanged = std::max(usual[0], usual[1]);
  printf(
      "Reload: %d universes x 40 fps to %d controllers, reloaded halfway (controller 1 MaxBurst, a universe more "
      "for controller 2)\n",
      offer.universes, controllers);
  printf("  reload applied: %s\n", applied ? "yes, 62 kept, 2 replaced" : "NO");
  printf("  untouched controllers: largest gap %.1f ms, at most %.1f ms over their usual largest\n", worstKept,
         worstKeptOver);
  printf("  changed controllers: largest gap %.1f ms (usual %.1f ms)\n", worstChanged, usualChanged);
  printf("  kernel drops: %ld without the reload, %ld with it; sequence breaks %ld and %ld\n", quiet.drops,
         reloaded.drops, quiet.breaks, reloaded.breaks);

  int threadsBefore = ThreadCount(target->pid);
  long residentBefore = ReadProcess(target->pid).residentKiB;
  std::atomic<bool> loading{true};
  std::thread load([&] {
    Offer steady = offer;
    steady.seconds = 1;
    while (loading) SendLoad(target->port, steady);
  });
  std::vector<long> resident;
  for (int i = 0; i < reloads; ++i) {
    size_t from = target->process.Output().size();
    target->process.Reload(i % 2 == 0 ? before : after);
    target->process.WaitFor("Reloaded: ", 10000, from);
    if (i % 50 == 49) resident.push_back(ReadProcess(target->pid).residentKiB);
  }
  loading = false;
  load.join();
  usleep(500 * 1000);
  int threadsAfter = ThreadCount(target->pid);
  long residentAfter = ReadProcess(target->pid).residentKiB;
  bool alive = kill(target->pid, 0) == 0;
  int done = target->process.Count("Reloaded: ");
  // Under a sanitizer, what it found is in the console.
  int reports = target->process.Count("Sanitizer");
  printf(
      "  %d reloads under load: %d done, threads %d before and %d after, resident %ld KiB before and %ld KiB "
      "after",
      reloads, done - 1, threadsBefore, threadsAfter, residentBefore, residentAfter);
  for (long kib : resident) printf(" %ld", kib);
  printf(" (every 50); sanitizer reports %d\n", reports);
  bool passed = applied && alive && reports == 0 && done == reloads + 1 && threadsAfter == threadsBefore &&
                worstKeptOver <= 50 && worstChanged <= usualChanged + 100 && reloaded.drops == 0;
  printf("reload: %s\n", passed ? "1 passed, 0 failed" : "0 passed, 1 failed");
  return passed ? 0 : 1;
}

int Smoke() {
  Offer offer;
  offer.universes = 64;
  offer.fps = 40;
  offer.seconds = 1;
  bool passed = true;
  long single = 0;  // frames forwarded with each universe to one controller
  for (Variant variant : {Variant::kVeltrane, Variant::kBaseline, Variant::kDdp, Variant::kFanOut}) {
    // With fan-out twice the controllers take the same 64 universes.
    int controllers = variant == Variant::kFanOut ? 4 : 2;
    Receivers receivers(controllers);
    receivers.Start();
    auto target = Start(variant, receivers, controllers, 32);
    Result r = Measure(*target, &receivers, offer);
    PrintRow("smoke", target->name, r);
    // DDP carries no E1.31 frames: only its datagrams are seen. Fanned out, each universe
    // reaches two controllers, each numbering it on its own without a break. The pace
    // forwards about half the frames to each, fewer on a loaded machine, so the copies are
    // counted against the single run's rather than against what came in.
    bool delivered = variant == Variant::kDdp ? r.datagrams > 0 && r.forwarded == 0
                                              : r.forwarded > 0 && r.universes == 64 && r.backwards == 0;
    if (variant == Variant::kVeltrane) single = r.forwarded;
    if (variant == Variant::kFanOut) delivered = delivered && 2 * r.forwarded > 3 * single && r.breaks == 0;
    passed = passed && r.offered == 40 * 64 && delivered && r.residentKiB > 0 && r.drops >= 0;
  }
  return passed ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--smoke") return Smoke();
  if (mode == "--soak") return Soak(argc > 2 ? atof(argv[2]) : 60);
  if (mode == "--status") return StatusCost();
  if (mode == "--merge") return MergeCost(argc > 2 ? argv[2] : "");
  if (mode == "--faults") return FaultSoak(argc > 2 ? atof(argv[2]) : 600, false);
  if (mode == "--faults-smoke") return FaultSoak(0, true);
  if (mode == "--pacing") return PacingFigures();
  if (mode == "--tearing") return TearingFigures();
  if (mode == "--ddp") return DdpCost();
  if (mode == "--fanout") return FanOutCost();
  if (mode == "--slow-controller") return SlowControllerFigures();
  if (mode == "--reload") return ReloadCost(argc > 2 ? atoi(argv[2]) : 200);
  if (mode == "--instructions") return Instructions(argc > 2 ? argv[2] : "");
  return Benchmark();
}
