// Reloading the show: what changed in the configuration is applied while the show goes on.
#include "reload.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "config_file.h"
#include "reload_plan.h"
#include "service.h"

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
    controller->MarkAllToSendWhole();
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
