// What a controller reads of the global settings.
#include "configuration.h"

#include <algorithm>

ControllerGlobals GlobalsFor(const ControllerConfig& controller, const GlobalSettings& globals) {
  ControllerGlobals view;
  view.fanOut = globals.fanOut;
  view.traced = controller.settings.id == globals.traceController;
  view.listsTraced = std::any_of(controller.targets.begin(), controller.targets.end(),
                                 [&](const TargetConfig& target) { return target.universe == globals.traceUniverse; });
  view.quiet = globals.quiet;
  view.listenPort = globals.listenPort;
  view.artNetPort = globals.artNet ? globals.artNetPort : 0;
  // Other controllers number without it, and need no successor when it changes.
  if (controller.settings.protocol == Protocol::kArtNet) view.artNetUniverseOffset = globals.artNetUniverseOffset;
  view.multicast = globals.multicast;
  view.inputPacketGapMS = globals.inputPacketGapMS;
  return view;
}
