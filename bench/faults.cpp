// The fault soak: a long show on a network that misbehaves, measured from the controllers.
#include "faults.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "namespaces.h"
#include "process.h"
#include "traffic.h"

namespace {
constexpr int kControllerPort = 5569;
constexpr int kKeepAliveMillis = 1000;
constexpr int kInputGapMillis = 50;
// Added to the bound on a healthy controller's largest gap: 1000 ms keep-alive + 50 ms pacing +
// 300 ms margin = 1350 ms.
constexpr int kGapMarginMillis = 300;  // scheduling on a busy 2-core machine
constexpr int kReturnTargetMillis = 100 + kInputGapMillis;
constexpr long kMemoryGrowthLimitKiB = 1024;
constexpr int kFailingController = 1;  // its address disappears and returns
constexpr int kDeafController = 2;     // stops reading its socket

// Every "At" is in seconds from the start of the show and every "For" is a length in seconds.
// PlanFor fills the struct by position, so reordering or inserting a field silently shifts its
// figures.
struct Plan {
  int controllers;
  int universesPerController;
  double seconds;
  double warmUp;  // before the first reading of memory
  double addressGoneAt, addressGoneFor;
  double deafAt, deafFor;
  double pauseAt, pauseFor;
  double strangerAt, strangerFor;
};

// The smoke form ignores `seconds`: address gone from 3 to 5 s, deaf from 5 to 6, pause from 7 to
// 9, stranger from 10 to 12, end at 16. With 600 s the address goes at 60, deafness starts at 150,
// the pause at 300 and the stranger at 420. FaultSoak walks through the warm-up, the address and
// the deafness on one thread, so they must stay in that order.
Plan PlanFor(double seconds, bool smoke) {
  if (smoke) return {8, 32, 16, 2, 3, 2, 5, 1, 7, 2, 10, 2};
  return {64, 32, seconds, 10, seconds * 0.1, 10, seconds * 0.25, 10, seconds * 0.5, 5, seconds * 0.7, 30};
}

std::string ControllerAddress(int index) { return "198.18.1." + std::to_string(index + 1); }

std::string SoakConfig(int port, const Plan& plan) {
  std::vector<std::string> controllers;
  for (int c = 0; c < plan.controllers; ++c) {
    std::string xml = "<Controller><Id>" + std::to_string(c + 1) + "</Id><IPAddress>" + ControllerAddress(c) +
                      "</IPAddress><Port>" + std::to_string(kControllerPort) +
                      "</Port><MaxBurst>-1</MaxBurst><MaximumMillisBetweenSends>" + std::to_string(kKeepAliveMillis) +
                      "</MaximumMillisBetweenSends><Universes>";
    for (int u = 0; u < plan.universesPerController; ++u) {
      // Consecutive blocks without overlap: with 32 per controller, index 1 lists universes 33 to
      // 64, and 64 controllers end at 2048.
      xml += "<Universe>" + std::to_string(1 + c * plan.universesPerController + u) + "</Universe>";
    }
    controllers.push_back(xml + "</Universes></Controller>");
  }
  return Config(PortXml(port, "<InputPacketGapMS>" + std::to_string(kInputGapMillis) +
                                  "</InputPacketGapMS><BufferMultiplier>8</BufferMultiplier>"
                                  "<AllowedSources><Source>127.0.0.1</Source></AllowedSources>"),
                controllers);
}

// Sleeps to an absolute moment, so time spent on earlier steps does not add up; a moment already
// past returns at once.
void SleepUntil(std::chrono::steady_clock::time_point start, double seconds) {
  std::this_thread::sleep_until(start + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
}

double Millis(int64_t nanos) { return static_cast<double>(nanos) / 1e6; }
}  // namespace

int FaultSoak(double seconds, bool smoke) {
  const Plan plan = PlanFor(seconds, smoke);
  // The program and the sequencer (on loopback) in one namespace, the controllers in a
  // second, a stranger in a third.
  Namespace relay("relay"), controllers("controllers"), stranger("stranger");
  bool ready = relay.Ready() && controllers.Ready() && stranger.Ready() &&
               Join(relay, "r0", "198.18.0.1/16", controllers, "c0", "198.18.0.2/16") &&
               Join(relay, "r1", "198.19.0.1/16", stranger, "s0", "198.19.0.2/16");
  // Stops at the first address that cannot be added, which leaves `ready` false and the run
  // skipped.
  for (int c = 0; ready && c < plan.controllers; ++c)
    ready = controllers.Ip("addr add " + ControllerAddress(c) + "/16 dev c0");
  if (!ready) {
    printf("fault soak: skipped, it needs root and network namespaces\n");
    return kSkippedExitCode;
  }

  std::vector<std::string> addresses;
  for (int c = 0; c < plan.controllers; ++c) addresses.push_back(ControllerAddress(c));
  // A socket or child process belongs to the network namespace it is created in. So the receivers
  // are built inside the controllers' namespace, and the port is picked and the program launched
  // inside the relay's, before this thread leaves.
  controllers.Enter();
  Receivers receivers(addresses, kControllerPort, false);
  relay.Enter();
  int port = FreePort();
  Relay program(VeltraneLaunch(SoakConfig(port, plan), {"-q"}));
  Namespace::Leave();
  if (!program.WaitFor("Starting to listen now")) {
    printf("fault soak: the program did not start:\n%s\n", program.Output().c_str());
    return 1;
  }
  receivers.Start();

  Offer offer;
  offer.universes = plan.controllers * plan.universesPerController;
  offer.pattern = Pattern::kBackToBack;
  offer.seconds = plan.seconds;
  offer.garbageEvery = 50;
  offer.pauseAt = plan.pauseAt;
  offer.pauseSeconds = plan.pauseFor;
  long offered = 0;
  std::thread sequencer([&] {
    // The main thread has already left the relay's namespace, so this thread must enter it to
    // reach the program over loopback.
    relay.Enter();
    offered = SendLoad(port, offer);
  });
  Offer strange = offer;
  // The relay's end of the link to the stranger. The rest of the copied offer keeps the same
  // universes and pattern, so the stranger contends for the sequencer's own universes.
  strange.address = "198.19.0.1";
  strange.level = kStrangerLevel;
  strange.seconds = plan.strangerFor;
  strange.garbageEvery = 0;
  strange.pauseAt = -1;
  auto start = std::chrono::steady_clock::now();
  std::thread intruder([&] {
    stranger.Enter();
    SleepUntil(start, plan.strangerAt);
    SendLoad(port, strange);
  });

  SleepUntil(start, plan.warmUp);
  long residentAtStart = ReadProcess(program.Pid()).residentKiB;
  // The memory reading above and this reset share one moment, so start-up affects neither the
  // growth nor the gaps.
  receivers.Reset();  // gaps and counts from here on, past the start-up

  SleepUntil(start, plan.addressGoneAt);
  controllers.Ip("addr del " + ControllerAddress(kFailingController) + "/16 dev c0");
  SleepUntil(start, plan.addressGoneAt + plan.addressGoneFor);
  controllers.Ip("addr add " + ControllerAddress(kFailingController) + "/16 dev c0");
  // Marked only once the address is back, so that the return time leaves out the outage itself.
  receivers.MarkReturn(kFailingController);

  SleepUntil(start, plan.deafAt);
  receivers.Hold(kDeafController, true);
  SleepUntil(start, plan.deafAt + plan.deafFor);
  receivers.Hold(kDeafController, false);

  // `offered` is written by the sequencer's thread and may be read only after this join.
  sequencer.join();
  intruder.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long residentAtEnd = ReadProcess(program.Pid()).residentKiB;
  bool alive = program.WaitForExit(0) == -1;
  receivers.Stop();

  printf("Fault soak: %.0f s, %d universes x 40 fps back to back to %d controllers, garbage among them\n", plan.seconds,
         offer.universes, plan.controllers);
  printf(
      "  controller %d's address gone %.0f s at %.0f s; controller %d deaf %.0f s at %.0f s; sequencer paused "
      "%.0f s at %.0f s; stranger sending %.0f s at %.0f s\n",
      kFailingController + 1, plan.addressGoneFor, plan.addressGoneAt, kDeafController + 1, plan.deafFor, plan.deafAt,
      plan.pauseFor, plan.pauseAt, plan.strangerFor, plan.strangerAt);
  printf("  %-10s %-12s %9s %9s %7s %12s %12s %8s\n", "controller", "address", "frames", "backwards", "breaks",
         "max gap ms", "return ms", "foreign");
  long backwards = 0, foreign = 0;
  double healthyGap = 0;
  // Stays -1 when the returning controller was never fed, which fails the verdict.
  double returned = -1;
  for (int c = 0; c < plan.controllers; ++c) {
    Receivers::Totals totals = receivers.Read(c);
    char returnText[32] = "-";
    backwards += totals.backwards;
    foreign += totals.foreign;
    // The two controllers with planned faults are left out of the gap bound, but their backward
    // and foreign frames still count.
    bool healthy = c != kFailingController && c != kDeafController;
    if (healthy) healthyGap = std::max(healthyGap, Millis(totals.largestGapNanos));
    if (c == kFailingController && totals.returnedAfterNanos >= 0) {
      returned = Millis(totals.returnedAfterNanos);
      snprintf(returnText, sizeof returnText, "%.1f", returned);
    }
    printf("  %-10d %-12s %9ld %9ld %7ld %12.1f %12s %8ld%s\n", c + 1, ControllerAddress(c).c_str(), totals.frames,
           totals.backwards, totals.sequenceBreaks, Millis(totals.largestGapNanos), returnText, totals.foreign,
           healthy ? "" : (c == kFailingController ? "  (address gone)" : "  (deaf)"));
  }
  long growth = residentAtEnd - residentAtStart;
  bool strangerReported = program.Output().find("Refusing datagrams from 198.19.0.2") != std::string::npos;
  printf("  console lines: %d failed sends reported, %d refused senders reported\n",
         Relay::CountIn(program.Output(), "Attempt to send packet failed"),
         Relay::CountIn(program.Output(), "Refusing datagrams from"));
  printf("  frames offered %ld; resident memory %ld KiB after %.0f s, %ld KiB at the end (growth %ld KiB)\n", offered,
         residentAtStart, plan.warmUp, residentAtEnd, growth);
  printf(
      "  largest gap of a healthy controller %.1f ms (bound %d ms); returning controller fed after %.1f ms "
      "(target %d ms); stranger %s\n",
      healthyGap, kKeepAliveMillis + kInputGapMillis + kGapMarginMillis, returned, kReturnTargetMillis,
      strangerReported ? "refused and reported" : "NOT reported");

  // The sequencer's pause (2 s in smoke, 5 s otherwise) outlasts the 1350 ms gap bound, so healthy
  // controllers meet it only if the program re-sends frames by itself. Sequence breaks are printed
  // but not judged, and shrinking memory gives a negative growth, which passes.
  bool passed = alive && backwards == 0 && foreign == 0 && strangerReported &&
                healthyGap <= kKeepAliveMillis + kInputGapMillis + kGapMarginMillis && returned >= 0 &&
                returned <= kReturnTargetMillis && growth <= kMemoryGrowthLimitKiB;
  printf("fault soak: %s\n", passed ? "1 passed, 0 failed" : "0 passed, 1 failed");
  return passed ? 0 : 1;
}
