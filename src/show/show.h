// Everything start-up builds from the configuration, and what a reload changes of it while
// the show goes on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "configuration.h"
#include "controller.h"
#include "delivery.h"
#include "discovery_announcer.h"
#include "intake.h"
#include "listener.h"
#include "metrics.h"
#include "multicast.h"
#include "node_check.h"
#include "service.h"
#include "status_page.h"
#include "stream_sequences.h"
#include "universe_table.h"
#include "wakeups.h"

// Declared in the order of building, so that it is taken down in reverse: the status page
// stops reading before what it reads goes, and the controllers' threads stop before the
// table and the sockets they use go.
//
// What the intake reads and the controllers change only under the table's membership lock
// held whole; the intake and the status page read them under it.
struct Show {
  // `path` is where the configuration was read from, and is read again on a reload.
  Show(const GlobalSettings& flags, const Configuration& configuration, std::string path);

  const GlobalSettings flags;  // the command line's, which every reading starts from
  const std::string configPath;
  Configuration running;  // as last applied
  GlobalSettings& settings = running.globals;
  StartGate gate;
  Mirror mirror;
  UniverseSockets universeSockets;
  UniverseTable universes;
  StreamSequences sequences;
  // With ArtNetPoll, once its socket is there: the Art-Net input's on port 6454, or else one
  // of its own on that port (pollSocket).
  std::unique_ptr<NodeCheck> nodes;
  int pollSocket = -1;
  std::vector<std::unique_ptr<Controller>> controllers;
  std::vector<int> keys;                          // beside controllers: the key of each one's destination
  std::unique_ptr<DiscoveryAnnouncer> announcer;  // with Discovery alone, once started
  // Every destination ever named, with its key: its address and port, and how many
  // controllers before it in the file send there too.
  std::map<std::tuple<std::string, int, int>, int> destinations;
  ReloadCounts reloadCounts;
  std::unique_ptr<MulticastMemberships> memberships;  // with Multicast alone, once listening
  Intake intake;
  Listeners listeners;  // after the intake, which its loops file into
  int listening = -1;
  int artNetListening = -1;   // with ArtNet alone, once listening
  int64_t startedMillis = 0;  // on the monotonic clock
  std::unique_ptr<StatusPage> statusPage;
  std::unique_ptr<Watchdog> watchdog;
};

// Builds and starts the controllers, then sets up the mirror and the intake, printing
// start-up's lines. False when a controller's threads could
// not be started: the show would run half-built.
bool BuildShow(Show* show);

// With ArtNetPoll, starts polling the nodes, on the socket that hears their replies.
void StartNodeCheck(Show* show);

// With Discovery, starts announcing the universes that leave by multicast.
void StartDiscovery(Show* show);

// Starts the status page, when the settings ask for one; forwarding goes on without it.
void StartStatusPage(Show* show);

// What building does that a reload does again.
// What the controllers of `show` share.
ControllerShared SharedWith(Show* show);
// The key of each controller of `configuration`, named anew where it names a destination
// that no controller named before.
std::vector<int> DestinationKeys(Show* show, const Configuration& configuration);
// Sets up the mirror as `configuration` asks, printing its lines.
void SetUpMirror(const Configuration& configuration, Mirror* mirror);
// What the status page reads of `show`.
StatusSources StatusSourcesOf(Show* show);
// The lines that say which traces are on.
void PrintTraceLines(const GlobalSettings& settings);
