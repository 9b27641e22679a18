// What a reload costs a running show, and many reloads under load.
#include "reload_cost.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "forwarders.h"

namespace {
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

}  // namespace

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
