// A soak run with pass/fail checks.
#include "soak.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "forwarders.h"

// Loads one Veltrane process for the given time while a second thread samples its resident memory,
// and returns 0 only if all the checks at the end hold.
int Soak(double seconds) {
  const int controllers = 4;
  const int perController = 128;
  Receivers receivers(controllers);
  receivers.Start();
  auto target = Start(Variant::kVeltrane, receivers, controllers, perController);
  Offer offer;
  // 4 x 128 = 512 universes, so at 40 fps 20,480 frames are offered a second.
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
  // The join must come before the samples are read: the vector has no lock, and the sampler
  // appends to it until it ends.
  sampler.join();
  // Sample 10 follows ten one-second sleeps, which keeps start-up growth out of the figure; with
  // ten samples or fewer the first one is the base.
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
  // Kernel drops are printed but do not fail the run; memory that shrank gives a negative growth
  // and passes.
  bool passed = alive && r.universes == offer.universes && r.backwards == 0 && r.breaks == 0 && growth <= 512;
  printf("soak: %s\n", passed ? "1 passed, 0 failed" : "0 passed, 1 failed");
  return passed ? 0 : 1;
}
