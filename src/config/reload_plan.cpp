// What a reload changes.
#include "reload_plan.h"

#include <algorithm>
#include <map>

#include "controller_rows.h"
#include "global_rows.h"

namespace {
// Whether the successor may simply be the running controller: nothing it was built from
// differs, the globals it reads included.
bool SameController(const ControllerConfig& was, const GlobalSettings& globalsWas, const ControllerConfig& is,
                    const GlobalSettings& globalsIs) {
  return SameControllerSettings(was.settings, is.settings) && was.targets == is.targets &&
         GlobalsFor(was, globalsWas) == GlobalsFor(is, globalsIs);
}
}  // namespace

size_t ReloadPlan::Count(Fate fate) const {
  return static_cast<size_t>(
      std::count_if(controllers.begin(), controllers.end(), [fate](const Next& next) { return next.fate == fate; }));
}

ReloadPlan PlanReload(const Configuration& running, Configuration* next) {
  ReloadPlan plan;
  GlobalChanges globals = CompareGlobals(running.globals, &next->globals);
  plan.changed = std::move(globals.changed);
  plan.unchangeable = std::move(globals.unchangeable);
  plan.effects = globals.effects;
  // The running controllers of each Id, in their order, waiting for a successor.
  std::map<int, std::vector<size_t>> waiting;
  for (size_t place = running.controllers.size(); place-- > 0;) {
    waiting[running.controllers[place].settings.id].push_back(place);
  }
  for (const ControllerConfig& controller : next->controllers) {
    std::vector<size_t>& same = waiting[controller.settings.id];
    if (same.empty()) {
      plan.controllers.push_back({ReloadPlan::Fate::kAdded, 0});
      continue;
    }
    size_t place = same.back();
    same.pop_back();
    bool kept = SameController(running.controllers[place], running.globals, controller, next->globals);
    plan.controllers.push_back({kept ? ReloadPlan::Fate::kKept : ReloadPlan::Fate::kReplaced, place});
  }
  for (const auto& [id, places] : waiting) plan.removed.insert(plan.removed.end(), places.begin(), places.end());
  std::sort(plan.removed.begin(), plan.removed.end());
  return plan;
}
