// Each piece of the benchmark once, briefly, for the test run.
#include "smoke.h"

#include "forwarders.h"

int Smoke() {
  Offer offer;
  offer.universes = 64;
  offer.fps = 40;
  offer.seconds = 1;
  bool passed = true;
  long single = 0;  // frames forwarded with each universe to one controller
  for (Variant variant : {Variant::kVeltrane, Variant::kBaseline, Variant::kDdp, Variant::kFanOut, Variant::kArtNet,
                          Variant::kArtNetOut, Variant::kShaping}) {
    // With fan-out twice the controllers take the same 64 universes.
    int controllers = variant == Variant::kFanOut ? 4 : 2;
    Receivers receivers(controllers);
    receivers.Start();
    auto target = Start(variant, receivers, controllers, 32);
    offer.artNet = variant == Variant::kArtNet;
    offer.alternateLevel = variant == Variant::kShaping ? kFullLoadLevel : 0;
    Result r = Measure(*target, &receivers, offer);
    PrintRow("smoke", target->name, r);
    // DDP carries no E1.31 frames: only its datagrams are seen. Fanned out, each universe
    // reaches two controllers, each numbering it on its own without a break. The pace
    // forwards about half the frames to each, fewer on a loaded machine, so the copies are
    // counted against the single run's rather than against what came in.
    // Shaped, the stamps in the slots are curved and scaled too: only the universes are read.
    bool delivered = variant == Variant::kDdp       ? r.datagrams > 0 && r.forwarded == 0
                     : variant == Variant::kShaping ? r.universes == 64
                                                    : r.forwarded > 0 && r.universes == 64 && r.backwards == 0;
    if (variant == Variant::kVeltrane) single = r.forwarded;
    if (variant == Variant::kFanOut) delivered = delivered && 2 * r.forwarded > 3 * single && r.breaks == 0;
    passed = passed && r.offered == 40 * 64 && delivered && r.residentKiB > 0 && r.drops >= 0;
  }
  return passed ? 0 : 1;
}
