// The whole benchmark: Veltrane beside both baselines, in every row.
#include "benchmark.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "forwarders.h"
#include "instructions.h"

namespace {
constexpr int kDefaultReceiveBufferCap = 212992;  // net.core.rmem_max as Linux ships it

// The highest rate (datagrams a second, as sent) at 512 universes, back to back, with no
// kernel drops and an empty receive queue at the end, for each of `variants`. Each step
// runs three times, the variants taking turns, so that drift on a shared machine falls on
// all alike, and a variant passes it on two of the three, so that one preemption does not
// decide it; each stops at its first step failed. The sender is one thread on the same
// machine: once it falls short of a step's rate, higher steps would only take longer at
// the same rate, so the ramp ends.
std::vector<double> LosslessRates(const std::vector<Variant>& variants) {
  const int universes = 512;
  std::vector<bool> lossless(variants.size(), true);
  std::vector<double> best(variants.size(), 0);
  bool senderBound = false;
  for (double fps : {40.0, 160.0, 320.0, 480.0, 560.0, 640.0, 720.0, 800.0, 880.0, 960.0, 1120.0, 1280.0, 1600.0,
                     1920.0, 2240.0, 2560.0, 3200.0, 3840.0}) {
    constexpr int kRepeats = 3;
    std::vector<int> passes(variants.size(), 0);
    std::vector<double> rate(variants.size(), 0);
    for (int repeat = 0; repeat < kRepeats; ++repeat) {
      for (size_t which = 0; which < variants.size(); ++which) {
        if (!lossless[which]) continue;
        Run run = RunBackToBack(variants[which], universes, fps, 3);
        const Result& r = run.result;
        printf("  ramp %-16s %5.0f fps x %d: offered %ld (%.0f/s as sent), drops %ld, queue %ld bytes\n",
               run.name.c_str(), fps, universes, r.offered, r.offeredPerSecond, r.drops, r.queue);
        if (r.drops == 0 && r.queue <= 64 * 1024) {
          ++passes[which];
          rate[which] = std::max(rate[which], r.offeredPerSecond);
        }
        senderBound = senderBound || r.offeredPerSecond < 0.9 * universes * fps;
      }
    }
    for (size_t which = 0; which < variants.size(); ++which) {
      if (!lossless[which]) continue;
      lossless[which] = passes[which] >= 2;
      if (lossless[which]) best[which] = rate[which];
    }
    if (senderBound) {
      printf("  the sender could not send faster: the ramp ends here\n");
      break;
    }
    if (std::find(lossless.begin(), lossless.end(), true) == lossless.end()) break;
  }
  return best;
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

}  // namespace

int Benchmark() {
  const std::vector<Variant> kFeatures = {Variant::kMerging, Variant::kDdp, Variant::kFanOut, Variant::kSync,
                                          Variant::kStatusPage};
  const std::vector<Variant> targets = {Variant::kVeltrane, Variant::kBaseline, Variant::kBatched};
  printf("Ramp at 512 universes, back to back, 3 s per step, each step three times:\n");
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
