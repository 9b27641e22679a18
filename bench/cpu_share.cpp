// The smallest share of one core that each forwarder needs for a show, found by running it
// under a CPU quota of its own cgroup.
#include "cpu_share.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "forwarders.h"

namespace {
constexpr int kPeriodMicros = 100000;  // the scheduler's usual period
constexpr double kSeconds = 10;
constexpr double kLatencyLimitMs = 60;
constexpr int kSteps = 6;  // halvings of the range: a share to within about 1.6 % of a core

bool Write(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  file.flush();
  return static_cast<bool>(file);
}

// A cgroup holding one process, its CPU limited to `share` of one core: cpu.max under
// cgroup v2, cpu.cfs_quota_us under v1. The process goes back to the root group, and the
// group is removed, when the object goes.
class CpuQuota {
 public:
  CpuQuota(pid_t pid, double share) : _pid(pid) {
    std::string name = "loadbench-" + std::to_string(getpid());
    int quota = static_cast<int>(share * kPeriodMicros);
    for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
      if (access((std::string(root) + "/cgroup.subtree_control").c_str(), F_OK) != 0) continue;
      Write(std::string(root) + "/cgroup.subtree_control", "+cpu");
      std::string group = std::string(root) + "/" + name;
      mkdir(group.c_str(), 0755);
      if (Write(group + "/cpu.max", std::to_string(quota) + " " + std::to_string(kPeriodMicros))) {
        Join(root, group);
        if (_ok) return;
      }
      rmdir(group.c_str());
    }
    const std::string root = "/sys/fs/cgroup/cpu";
    std::string group = root + "/" + name;
    mkdir(group.c_str(), 0755);
    if (Write(group + "/cpu.cfs_period_us", std::to_string(kPeriodMicros)) &&
        Write(group + "/cpu.cfs_quota_us", std::to_string(quota))) {
      Join(root, group);
    }
    if (!_ok) rmdir(group.c_str());
  }
  ~CpuQuota() {
    if (!_ok) return;
    Write(_root + "/cgroup.procs", std::to_string(_pid));
    rmdir(_group.c_str());
  }
  CpuQuota(const CpuQuota&) = delete;
  CpuQuota& operator=(const CpuQuota&) = delete;
  bool Ok() const { return _ok; }

 private:
  void Join(const std::string& root, const std::string& group) {
    _ok = Write(group + "/cgroup.procs", std::to_string(_pid));
    _root = root;
    _group = group;
  }

  pid_t _pid;
  bool _ok = false;
  std::string _root, _group;
};

struct Show {
  int universes;
  Pattern pattern;
};

struct Step {
  Result result;
  long lostAtControllers = 0;  // the controllers' own kernel drops
};

long ControllerDrops(const Receivers& receivers, int count) {
  long drops = 0;
  for (int c = 0; c < count; ++c) drops += ReadUdpSocket(receivers.Port(c)).drops;
  return drops;
}

// One run of `variant` at `share` (0: no quota); false in `*ran` when no quota could be set.
Step RunAt(Variant variant, const Show& show, double share, bool* ran) {
  int controllers = ControllersFor(show.universes);
  int targets = variant == Variant::kFanOut ? 2 * controllers : controllers;
  Receivers receivers(targets);
  receivers.Start();
  auto target = Start(variant, receivers, targets, kUniversesPerController);
  std::unique_ptr<CpuQuota> quota;
  if (share > 0) quota = std::make_unique<CpuQuota>(target->pid, share);
  *ran = quota == nullptr || quota->Ok();
  Step step;
  if (!*ran) return step;
  Offer offer;
  offer.universes = show.universes;
  offer.seconds = kSeconds;
  offer.pattern = show.pattern;
  long before = ControllerDrops(receivers, targets);
  step.result = Measure(*target, &receivers, offer);
  step.lostAtControllers = ControllerDrops(receivers, targets) - before;
  return step;
}

// What pacing sends by design: every universe once a gap (InputPacketGapMS 50 ms, the
// baselines' send period too), to each of its controllers. DDP sends a controller's
// universes together in packets of its own, so for it the run without a quota says.
double DesignedDatagrams(Variant variant, const Show& show, const Result& free) {
  constexpr double kPassesPerSecond = 20;
  if (variant == Variant::kDdp) return static_cast<double>(free.datagrams);
  int copies = variant == Variant::kFanOut ? 2 : 1;
  return std::min(static_cast<double>(free.datagrams), copies * show.universes * kPassesPerSecond * kSeconds);
}

// Whole: no kernel drop at the forwarder or at a controller, every universe seen that the
// run without a quota saw, at least 80 % of what pacing sends by design at the controllers
// (Veltrane's count varies from run to run by a quarter: its passes catch more frames or
// fewer as they fall), and a p99 latency under the limit. DDP carries no E1.31 frames, so
// it has no latency to read.
bool Whole(Variant variant, const Show& show, const Step& step, const Result& free) {
  constexpr double kShareOfDesign = 0.8;
  const Result& r = step.result;
  return r.drops == 0 && step.lostAtControllers == 0 && r.universes >= free.universes &&
         r.datagrams >= kShareOfDesign * DesignedDatagrams(variant, show, free) && r.p99 < kLatencyLimitMs;
}

void PrintStep(const char* name, double share, const Step& step, bool whole) {
  const Result& r = step.result;
  std::string quota = share > 0 ? std::to_string(share * 100).substr(0, 4) + " %" : "no quota";
  printf("  %-22s %-8s: drops %ld, at the controllers %ld, universes %ld, datagrams out %ld, p99 %.1f ms: %s\n", name,
         quota.c_str(), r.drops, step.lostAtControllers, r.universes, r.datagrams, r.p99, whole ? "whole" : "short");
}
}  // namespace

int CpuShareFigures(int universes) {
  std::vector<int> sizes = universes > 0 ? std::vector<int>{universes} : std::vector<int>{1024, 2048};
  const std::vector<Variant> variants = {Variant::kVeltrane, Variant::kBaseline, Variant::kBatched,
                                         Variant::kMerging,  Variant::kDdp,      Variant::kFanOut};
  printf("The smallest share of one core for each show, %.0f s a run at 40 fps\n", kSeconds);
  printf("%-30s %-20s %10s %12s\n", "show", "target", "share %", "p99 ms there");
  for (int size : sizes) {
    for (Pattern pattern : {Pattern::kSpread, Pattern::kBackToBack}) {
      Show show{size, pattern};
      std::string name =
          std::to_string(size) + " x 40 fps, " + (pattern == Pattern::kSpread ? "spread" : "back to back");
      for (Variant variant : variants) {
        bool ran = false;
        Step free = RunAt(variant, show, 0, &ran);
        PrintStep(TargetName(variant), 0, free, true);
        double low = 0, high = 1;  // a share known to fail, and one known (or taken) to pass
        Result atHigh = free.result;
        for (int step = 0; step < kSteps; ++step) {
          double middle = (low + high) / 2;
          Step at = RunAt(variant, show, middle, &ran);
          if (!ran) {
            printf("no CPU quota could be set: needs root and the cpu controller\n");
            return 1;
          }
          bool whole = Whole(variant, show, at, free.result);
          PrintStep(TargetName(variant), middle, at, whole);
          if (whole) {
            high = middle;
            atHigh = at.result;
          } else {
            low = middle;
          }
        }
        printf("%-30s %-20s %10.1f %12.1f\n", name.c_str(), TargetName(variant), high * 100, atHigh.p99);
      }
    }
  }
  return 0;
}
