// Building the show from the configuration, and reloading it while it runs.
#include "show.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "artnet.h"
#include "clock.h"
#include "listener.h"
#include "universe.h"

namespace {
constexpr int kMirrorTtl = 1;
}  // namespace

ControllerShared SharedWith(Show* show) {
  return {&show->universes, &show->gate,
          &show->mirror,    show->settings.uniquePortPerOutput ? &show->universeSockets : nullptr,
          &show->sequences, show->nodes.get()};
}

namespace {
// Polls leave from Art-Net's own port, where nodes send their replies whatever port they
// were polled from. Unless Art-Net input listens there, the check binds that port itself;
// when it cannot, nothing is polled.
void MakeNodeCheck(Show* show) {
  const GlobalSettings& settings = show->settings;
  if (!settings.artNetPoll) return;
  if (!settings.artNet || settings.artNetPort != ArtNet::kPort) {
    show->pollSocket = OpenBound(ArtNet::kPort);
    if (show->pollSocket < 0) {
      printf("**** ArtNetPoll: cannot %s UDP port %d: %s ... no node is polled.\n",
             show->pollSocket == kNoSocket ? "open a socket for" : "bind", ArtNet::kPort, strerror(errno));
      show->pollSocket = -1;
      return;
    }
  }
  show->nodes = std::make_unique<NodeCheck>([show](const unsigned char* data, int length, const sockaddr_in& to) {
    int socket = show->pollSocket >= 0 ? show->pollSocket : show->artNetListening;
    return sendto(socket, data, static_cast<size_t>(length), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           length;
  });
}

}  // namespace

// Keys follow destinations, not Ids: a controller that sends where another sent before a
// reload takes over its outlets, sockets and sequence numbers, whatever their Ids.
std::vector<int> DestinationKeys(Show* show, const Configuration& configuration) {
  std::vector<int> keys;
  std::map<std::pair<std::string, int>, int> earlier;
  for (const ControllerConfig& controller : configuration.controllers) {
    std::pair<std::string, int> place{controller.settings.ipAddressText, controller.settings.port};
    std::tuple<std::string, int, int> destination{place.first, place.second, earlier[place]++};
    int next = static_cast<int>(show->destinations.size());
    keys.push_back(show->destinations.emplace(destination, next).first->second);
  }
  return keys;
}

namespace {
// The mirror sends to the listening port: at one of our own addresses, or at a group we
// joined, it would feed our output back in, and with dimming each round trip would darken
// the lights further. Says why, or null when the mirror is safe.
const char* MirrorFeedback(const GlobalSettings& settings) {
  in_addr mirror{};
  if (inet_aton(settings.copyToAddress, &mirror) == 0) return nullptr;
  if (IsOwnAddress(mirror.s_addr)) return "is an address of this machine";
  if (settings.multicast && IN_MULTICAST(ntohl(mirror.s_addr))) return "is a multicast group and Multicast is on";
  return nullptr;
}

}  // namespace

// Unique ports or not, there is one mirror; only the end of its line, and whether a
// rejected address says so, still differ between the two.
void SetUpMirror(const Configuration& configuration, Mirror* mirror) {
  const GlobalSettings& settings = configuration.globals;
  mirror->Close();
  configuration.mirrorEcho.Print();
  if (!configuration.mirrorWanted) return;
  if (const char* reason = MirrorFeedback(settings)) {
    printf("**** CopyToIP %s %s: the mirror would feed Veltrane's output back into it ... not copying.\n",
           settings.copyToAddress, reason);
    return;
  }
  bool unique = settings.uniquePortPerOutput;
  if (!mirror->Open(settings.copyToAddress, settings.listenPort, kMirrorTtl, unique ? "" : ".") && unique) {
    printf("Not copying to IP Address '%s'\n", settings.copyToAddress);
  }
}

StatusSources StatusSourcesOf(Show* show) {
  StatusSources sources;
  sources.universes = &show->universes;
  sources.controllers = &show->controllers;
  sources.intake = &show->intake.Counters();
  sources.artNet = show->intake.ArtNetCounts();
  sources.artNetSocket = show->artNetListening;
  sources.directory = show->intake.Directory();
  sources.announcer = show->announcer.get();
  sources.sync = show->intake.Sync();
  sources.reloads = &show->reloadCounts;
  sources.fanOut = show->settings.fanOut;
  sources.listeningSocket = show->listening;
  sources.receiveBufferRequest = ReceiveBufferRequest(show->settings.bufferMultiplier, show->universes.Size());
  sources.startedMillis = show->startedMillis;
  return sources;
}

void PrintTraceLines(const GlobalSettings& settings) {
  if (settings.traceController >= 0) printf("****** Trace Controller %d.\n", settings.traceController);
  if (settings.traceUniverse > 0) printf("****** Trace Universe %d.\n", settings.traceUniverse);
}
Show::Show(const GlobalSettings& commandLine, const Configuration& configuration, std::string path)
    : flags(commandLine),
      configPath(std::move(path)),
      running(configuration),
      universes(configuration.globals.traceUniverse),
      // The groups are joined on the listening socket, which is not open at start-up yet:
      // by the time data names an address, it is.
      intake(
          &universes,
          {[this](int address) { return memberships != nullptr && JoinSyncGroup(memberships.get(), address); },
           [this](int address) {
             if (memberships != nullptr) LeaveSyncGroup(memberships.get(), address);
           }},
          // Answers leave from the Art-Net port, as the protocol asks.
          [this](const unsigned char* data, int length, const sockaddr_in& to) {
            return sendto(artNetListening, data, static_cast<size_t>(length), 0, reinterpret_cast<const sockaddr*>(&to),
                          sizeof to) == length;
          },
          MonotonicMillis),
      startedMillis(MonotonicMillis()) {}

bool BuildShow(Show* show) {
  MakeNodeCheck(show);
  puts("Creating controllers.");
  ControllerShared shared = SharedWith(show);
  show->keys = DestinationKeys(show, show->running);
  for (size_t i = 0; i < show->running.controllers.size(); ++i) {
    const ControllerConfig& config = show->running.controllers[i];
    config.echo.Print();
    show->controllers.push_back(
        std::make_unique<Controller>(config, GlobalsFor(config, show->settings), shared, show->keys[i]));
    if (!show->controllers.back()->Start()) return false;
  }
  puts("Controllers created.\n");
  SetUpMirror(show->running, &show->mirror);
  show->intake.Apply(show->settings, IntakeChanges{});
  PrintTraceLines(show->settings);
  return true;
}

void StartNodeCheck(Show* show) {
  if (show->nodes == nullptr) return;
  if (show->pollSocket >= 0) {
    show->nodes->Start(show->pollSocket, true);
    return;
  }
  NodeCheck* nodes = show->nodes.get();
  show->intake.HandNodeRepliesTo(
      [nodes](const unsigned char* data, int length, const sockaddr_in& from) { nodes->Take(data, length, from); });
  show->nodes->Start(show->artNetListening, false);
}

// What leaves by multicast now, and under which source, read as the status page reads the
// controllers.
Announcement Announced(const Show& show) {
  Announcement announced;
  MembershipLock::Reading members(show.universes.Membership());
  const GlobalSettings& settings = show.settings;
  announced.cid = settings.ownCid;
  announced.name = settings.ownName;
  announced.interface = MulticastOutputInterface(settings);
  for (const auto& controller : show.controllers) {
    const ControllerSettings& sends = controller->Settings();
    if (!sends.sendMulticast) continue;
    for (const Controller::OutputCount& output : controller->Outputs()) announced.universes.push_back(output.output);
    auto port = std::find_if(announced.ports.begin(), announced.ports.end(),
                             [&](const std::pair<int, int>& known) { return known.first == sends.port; });
    if (port == announced.ports.end()) {
      announced.ports.emplace_back(sends.port, sends.multicastTtl);
    } else {
      port->second = std::max(port->second, sends.multicastTtl);
    }
  }
  return announced;
}

void StartDiscovery(Show* show) {
  if (!show->settings.discovery) return;
  show->announcer = std::make_unique<DiscoveryAnnouncer>([show] { return Announced(*show); });
  if (!show->announcer->Start()) show->announcer.reset();
}

void StartStatusPage(Show* show) {
  show->statusPage.reset();
  if (show->settings.statusPort == 0) return;
  StatusSources sources = StatusSourcesOf(show);
  show->statusPage = std::make_unique<StatusPage>(sources);
  show->statusPage->Start(show->settings.statusAddress, show->settings.statusPort);
}
