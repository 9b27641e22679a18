// Drives the real executable and the baseline forwarders over loopback and prints tables.
//   loadbench            the whole benchmark (about fifteen minutes)
//   loadbench --soak [S] a soak run of S seconds (60 by default) with pass/fail checks
//   loadbench --status   what the status page costs: losses and CPU with and without it, in turn
//   loadbench --faults [S]  the fault soak of S seconds (600 by default); needs root
//   loadbench --faults-smoke  its short form, for the test run
//   loadbench --hostile [S]  a show while strangers attack every port for S seconds (600 by
//                        default); needs root
//   loadbench --pacing   the tuning guide's figures: frame rates, burst shapes, keep-alives
//   loadbench --tearing  how often a prop of many universes is shown torn, with and without
//                        synchronization
//   loadbench --ddp      the same show to controllers sent E1.31 and sent DDP, in turn
//   loadbench --art-net  the same show taken as E1.31 and as Art-Net, in turn
//   loadbench --art-net-out  the same show sent as E1.31 and as Art-Net, in turn
//   loadbench --fanout   512 universes each to one controller, then each to two, in turn
//   loadbench --shaping [DIR]  the same show without and with Gamma and a power budget, in
//                        turn; the profiles are kept in DIR when one is given
//   loadbench --slow-controller  a show to a controller behind a slow link with a small
//                        buffer, directly and through Veltrane at several burst settings;
//                        needs root
//   loadbench --instructions [DIR]  user-space instructions per datagram, under callgrind;
//                        the profiles are kept in DIR when one is given
//   loadbench --reload [N]  gaps at 64 controllers while a reload changes one and adds a
//                        universe to another, then N reloads (200 by default) under load
//   loadbench --cpu-share [U]  the smallest share of one core at which each forwarder takes
//                        a show of U universes (1,024 and 2,048 by default) whole; needs root
//   loadbench --smoke    a few seconds of each piece, for the test run
#include <cstdio>
#include <cstdlib>
#include <string>

#include "benchmark.h"
#include "cpu_share.h"
#include "faults.h"
#include "feature_costs.h"
#include "hostile.h"
#include "instructions.h"
#include "pacing.h"
#include "reload_cost.h"
#include "slow_controller.h"
#include "smoke.h"
#include "soak.h"
#include "tearing.h"

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--smoke") return Smoke();
  if (mode == "--soak") return Soak(argc > 2 ? atof(argv[2]) : 60);
  if (mode == "--status") return StatusCost();
  if (mode == "--merge") return MergeCost(argc > 2 ? argv[2] : "");
  if (mode == "--faults") return FaultSoak(argc > 2 ? atof(argv[2]) : 600, false);
  if (mode == "--faults-smoke") return FaultSoak(0, true);
  if (mode == "--hostile") return HostileSoak(argc > 2 ? atof(argv[2]) : 600);
  if (mode == "--pacing") return PacingFigures();
  if (mode == "--tearing") return TearingFigures();
  if (mode == "--ddp") return DdpCost();
  if (mode == "--art-net") return ArtNetCost();
  if (mode == "--art-net-out") return ArtNetOutCost();
  if (mode == "--fanout") return FanOutCost();
  if (mode == "--shaping") return ShapingCost(argc > 2 ? argv[2] : "");
  if (mode == "--slow-controller") return SlowControllerFigures();
  if (mode == "--reload") return ReloadCost(argc > 2 ? atoi(argv[2]) : 200);
  if (mode == "--instructions") return Instructions(argc > 2 ? argv[2] : "");
  if (mode == "--cpu-share") return CpuShareFigures(argc > 2 ? atoi(argv[2]) : 0);
  return Benchmark();
}
