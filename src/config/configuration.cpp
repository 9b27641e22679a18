// What a controller reads of the global settings.
#include "configuration.h"

#include <arpa/inet.h>

#include <algorithm>

#include "wire_form.h"

// An address of its own wins: endsSynchronization is looked at only while syncUniverse is 0.
int DataSyncAddress(const ControllerConfig& controller) {
  if (controller.settings.syncUniverse != 0) return controller.settings.syncUniverse;
  return controller.endsSynchronization ? WireForm::kNoSyncAddress : 0;
}

ControllerGlobals GlobalsFor(const ControllerConfig& controller, const GlobalSettings& globals) {
  ControllerGlobals view;
  view.fanOut = globals.fanOut;
  view.traced = controller.settings.id == globals.traceController;
  // Compares input numbers alone, so a universe that As renames is matched by the number it is
  // listed under, and a refused target counts as well.
  view.listsTraced = std::any_of(controller.targets.begin(), controller.targets.end(),
                                 [&](const TargetConfig& target) { return target.universe == globals.traceUniverse; });
  view.quiet = globals.quiet;
  view.listenPort = globals.listenPort;
  // With Art-Net input off the port reads as 0, so a change to an unused artNetPort leaves the
  // view as it was.
  view.artNetPort = globals.artNet ? globals.artNetPort : 0;
  // Other controllers number without it, and need no successor when it changes.
  if (controller.settings.protocol == Protocol::kArtNet) view.artNetUniverseOffset = globals.artNetUniverseOffset;
  view.multicast = globals.multicast;
  view.inputPacketGapMS = globals.inputPacketGapMS;
  if (controller.settings.sendMulticast) {
    view.ownCid = globals.ownCid;
    view.ownName = globals.ownName;
    view.multicastInterface = MulticastOutputInterface(globals);
  }
  return view;
}

in_addr_t MulticastOutputInterface(const GlobalSettings& globals) {
  // The choice goes by which text is empty, before parsing: an output interface that is set but
  // does not parse gives 0 and never falls back to multicastInterface.
  const char* interface =
      globals.multicastOutputInterface[0] != '\0' ? globals.multicastOutputInterface : globals.multicastInterface;
  in_addr address{};
  return interface[0] != '\0' && inet_aton(interface, &address) != 0 ? address.s_addr : 0;
}
