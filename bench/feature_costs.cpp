// What the features cost the data path: the status page, merging, DDP and fan-out, each
// beside Veltrane without it.
#include "feature_costs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "forwarders.h"
#include "instructions.h"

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

namespace {
// Plain Veltrane and `variant` in the 2,048-universe rows, spread and back to back, in turn,
// then under callgrind: each one's median CPU per datagram and its instructions per
// datagram, named `plain` and `with` (the profiles kept in `keepIn` when given).
void InTurns(Variant variant, const char* plain, const char* with, const std::string& keepIn,
             uint8_t alternateLevel = 0) {
  constexpr int kRounds = 5;
  PrintHeading();
  for (Pattern pattern : {Pattern::kSpread, Pattern::kBackToBack}) {
    if (getenv("LOADBENCH_INSTRUCTIONS_ONLY") != nullptr) break;
    std::string name = std::string("2048 x 40 fps, ") + (pattern == Pattern::kSpread ? "spread" : "back to back");
    std::vector<double> cpu[2];
    for (int round = 0; round < kRounds; ++round) {
      for (Variant each : {Variant::kVeltrane, variant}) {
        Receivers receivers(ControllersFor(2048));
        receivers.Start();
        auto target = Start(each, receivers, ControllersFor(2048), kUniversesPerController);
        Offer offer;
        offer.universes = 2048;
        offer.seconds = 5;
        offer.pattern = pattern;
        offer.artNet = each == Variant::kArtNet;
        offer.alternateLevel = alternateLevel;
        Result r = Measure(*target, &receivers, offer);
        PrintRow(name, target->name, r);
        cpu[each == variant ? 1 : 0].push_back(r.cpuMicrosPerDatagram);
      }
    }
    for (auto& each : cpu) std::sort(each.begin(), each.end());
    printf("%s: CPU per datagram, median of %d: %s %.3f us, %s %.3f us, ratio %.3f\n\n", name.c_str(), kRounds, plain,
           cpu[0][kRounds / 2], with, cpu[1][kRounds / 2], Ratio(cpu[1][kRounds / 2], cpu[0][kRounds / 2]));
  }
  Offer counted;
  counted.universes = 512;
  counted.fps = 10;
  counted.seconds = 4;
  counted.alternateLevel = alternateLevel;
  double plainCount = InstructionsPerDatagram(Variant::kVeltrane, counted, 16, keepIn);
  counted.artNet = variant == Variant::kArtNet;
  double withCount = InstructionsPerDatagram(variant, counted, 16, keepIn);
  printf("User-space instructions per datagram under callgrind, 512 x 10 fps spread: %s %.0f, %s %.0f, ratio %.3f\n",
         plain, plainCount, with, withCount, Ratio(withCount, plainCount));
}
}  // namespace

// What merging senders costs with one sender per universe: MergeSources off and on.
int MergeCost(const std::string& keepIn) {
  InTurns(Variant::kMerging, "without merging", "with it", keepIn);
  return 0;
}

// What Art-Net input costs beside E1.31 input: the same show taken on the E1.31 port and,
// as ArtDmx, on the Art-Net port.
int ArtNetCost() {
  InTurns(Variant::kArtNet, "E1.31 in", "Art-Net in", "");
  return 0;
}

// What Art-Net output costs beside E1.31 output: the same show sent to every controller as
// E1.31 and as ArtDmx.
int ArtNetOutCost() {
  InTurns(Variant::kArtNetOut, "E1.31 out", "Art-Net out", "");
  return 0;
}

// What shaping costs: the same show to controllers without and with Gamma 2.2 and a budget
// that every other frame passes. At the load's level the curve leaves 56, so 32 universes
// draw about 72 A dimmed and 328 A at full; the budget is 150 A.
int ShapingCost(const std::string& keepIn) {
  InTurns(Variant::kShaping, "without shaping", "with Gamma and a budget", keepIn, kFullLoadLevel);
  return 0;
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
