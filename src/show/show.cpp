// Building the show from the configuration, and reloading it while it runs.
#include "show.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <tinyxml2.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "artnet.h"
#include "clock.h"
#include "config_file.h"
#include "listener.h"
#include "reload_plan.h"
#include "universe.h"

namespace {
constexpr int kMirrorTtl = 1;

ControllerShared SharedWith(Show* show) {
  return {&show->universes, &show->gate,
          &show->mirror,    show->settings.uniquePortPerOutput ? &show->universeSockets : nullptr,
          &show->sequences, show->nodes.get()};
}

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
}  // namespace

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

namespace {
// Whether `controller` sends input `input` as universe `output`.
bool Sends(const ControllerConfig& controller, int input, int output) {
  return std::any_of(controller.targets.begin(), controller.targets.end(), [&](const TargetConfig& target) {
    return !target.refused && target.universe == input && target.output == output;
  });
}

// A stopped controller ends each stream it sent that no controller of `next` sends on to
// the same destination.
void EndStreams(Show* show, const std::vector<bool>& stopped, const Configuration& next,
                const std::vector<int>& nextKeys) {
  for (size_t place = 0; place < show->controllers.size(); ++place) {
    if (!stopped[place]) continue;
    int key = show->keys[place];
    show->controllers[place]->EndStreams([&](int input, int output) {
      for (size_t i = 0; i < next.controllers.size(); ++i) {
        if (nextKeys[i] == key && Sends(next.controllers[i], input, output)) return true;
      }
      return false;
    });
  }
}

// Builds the controllers of `next` under the lock held whole: the kept ones ask for their
// universes again, so that they stay listed, and the others are made. Returns those made,
// whose threads are not started yet; what is left in show->controllers then is what goes.
std::vector<Controller*> Rebuild(Show* show, const ReloadPlan& plan, const Configuration& next,
                                 const std::vector<int>& keys, std::vector<std::unique_ptr<Controller>>* built) {
  std::vector<Controller*> made;
  ControllerShared shared = SharedWith(show);
  for (size_t i = 0; i < plan.controllers.size(); ++i) {
    const ReloadPlan::Next& fate = plan.controllers[i];
    if (fate.fate == ReloadPlan::Fate::kKept) {
      built->push_back(std::move(show->controllers[fate.running]));
      built->back()->Relist();
      if (plan.Changes(OnReload::kPacing)) built->back()->SetInputPacketGap(next.globals.inputPacketGapMS);
      continue;
    }
    next.controllers[i].echo.Print();
    built->push_back(std::make_unique<Controller>(next.controllers[i], GlobalsFor(next.controllers[i], next.globals),
                                                  shared, keys[i]));
    made.push_back(built->back().get());
  }
  return made;
}

// The groups of the universes listed now that were not, joined; those of the universes set
// aside, left.
void FollowMembership(Show* show, const std::vector<int>& listedBefore, const std::vector<int>& setAside) {
  if (show->memberships == nullptr) return;
  LeaveMulticastGroups(show->memberships.get(), setAside);
  std::vector<int> listed;
  for (int number : show->universes.Numbers()) {
    if (std::find(listedBefore.begin(), listedBefore.end(), number) == listedBefore.end()) listed.push_back(number);
  }
  if (!listed.empty()) JoinMulticastGroups(show->memberships.get(), listed);
}
}  // namespace

void Reload(Show* show, const char* path) {
  NotifyReloading();
  puts("Reloading the configuration.");
  tinyxml2::XMLDocument document;
  std::string cause;
  const tinyxml2::XMLElement* root = LoadConfiguration(path, &document, &cause);
  if (root == nullptr) {
    printf("%s The configuration in use goes on.\n", cause.c_str());
    show->reloadCounts.failed.fetch_add(1, std::memory_order_relaxed);
    NotifyReloaded(static_cast<int>(show->universes.Size()), static_cast<int>(show->controllers.size()));
    return;
  }
  Configuration next = ReadConfiguration(root, show->flags, InterfaceAddresses());
  ReloadPlan plan = PlanReload(show->running, &next);
  std::vector<int> nextKeys = DestinationKeys(show, next);
  // A controller whose threads could not be started last time is tried again, and one whose
  // destination is now another's in the order of the file takes on that one's key.
  for (size_t i = 0; i < plan.controllers.size(); ++i) {
    ReloadPlan::Next& fate = plan.controllers[i];
    if (fate.fate == ReloadPlan::Fate::kKept &&
        (!show->controllers[fate.running]->Running() || show->keys[fate.running] != nextKeys[i])) {
      fate.fate = ReloadPlan::Fate::kReplaced;
    }
  }
  // A controller that synchronized, or whose predecessor did, goes on naming no address.
  for (size_t i = 0; i < plan.controllers.size(); ++i) {
    const ReloadPlan::Next& fate = plan.controllers[i];
    if (fate.fate == ReloadPlan::Fate::kAdded) continue;
    const ControllerConfig& before = show->running.controllers[fate.running];
    next.controllers[i].endsSynchronization = next.controllers[i].settings.syncUniverse == 0 &&
                                              (before.settings.syncUniverse != 0 || before.endsSynchronization);
  }
  for (const std::string& setting : plan.unchangeable) {
    printf("**** %s cannot change while Veltrane runs ... it keeps its value until a restart.\n", setting.c_str());
  }
  for (const std::string& setting : plan.changed) next.globalEcho.PrintTopic(setting);

  // What goes stops outside the lock: its threads may be waiting for it.
  std::vector<bool> stopped(show->controllers.size(), true);
  for (const ReloadPlan::Next& fate : plan.controllers) {
    if (fate.fate == ReloadPlan::Fate::kKept) stopped[fate.running] = false;
  }
  for (size_t i = 0; i < show->controllers.size(); ++i) {
    if (!stopped[i]) continue;
    show->controllers[i]->Stop();
    show->controllers[i]->Complete();
  }
  EndStreams(show, stopped, next, nextKeys);

  std::vector<std::unique_ptr<Controller>> built;
  std::vector<Controller*> made;
  {
    MembershipLock::Changing change(show->universes.Membership());
    std::vector<int> listedBefore = show->universes.Numbers();
    show->universes.Relist(next.globals.traceUniverse);
    made = Rebuild(show, plan, next, nextKeys, &built);
    std::vector<int> setAside = show->universes.Settle();
    FollowMembership(show, listedBefore, setAside);
    // The controllers left behind, stopped, go with the lock released.
    built.swap(show->controllers);
    show->keys = nextKeys;
    show->running = std::move(next);
    show->intake.Apply(
        show->settings,
        {plan.Changes(OnReload::kSyncHold), plan.Changes(OnReload::kMerging), plan.Changes(OnReload::kAllowList)},
        setAside);
  }
  built.clear();
  // One that cannot run stays listed, silent, and the reload counts as failed: the next
  // one tries it again.
  bool allStarted = true;
  for (Controller* controller : made) {
    controller->SendHeldScene();
    if (controller->Start()) continue;
    allStarted = false;
    printf("**** Reload: controller %d is not running ... it sends nothing until a reload starts it.\n",
           controller->Id());
  }
  if (plan.Changes(OnReload::kMirror)) SetUpMirror(show->running, &show->mirror);
  if (plan.Changes(OnReload::kTraceLines)) PrintTraceLines(show->settings);
  if (plan.Changes(OnReload::kStatusPage)) {
    StartStatusPage(show);
  } else if (show->statusPage != nullptr) {
    show->statusPage->Update(StatusSourcesOf(show));
  }
  (allStarted ? show->reloadCounts.done : show->reloadCounts.failed).fetch_add(1, std::memory_order_relaxed);
  printf("Reloaded: %zu kept, %zu replaced, %zu added, %zu removed.\n", plan.Count(ReloadPlan::Fate::kKept),
         plan.Count(ReloadPlan::Fate::kReplaced), plan.Count(ReloadPlan::Fate::kAdded), plan.removed.size());
  NotifyReloaded(static_cast<int>(show->universes.Size()), static_cast<int>(show->controllers.size()));
}
