// What a reload changes.
#include "reload_plan.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace {
// One global setting, named by its element: whether two readings of it agree, and, for one
// that cannot change while the program runs, how its running value is kept.
struct GlobalRule {
  const char* name;
  bool (*same)(const GlobalSettings& was, const GlobalSettings& is);
  void (*keep)(const GlobalSettings& was, GlobalSettings* is);  // null: it changes in place
};

bool SameRules(const std::vector<SourceRule>& was, const std::vector<SourceRule>& is) {
  return std::equal(was.begin(), was.end(), is.begin(), is.end(), [](const SourceRule& a, const SourceRule& b) {
    return a.network == b.network && a.mask == b.mask;
  });
}

// The listening socket, its buffer, the sockets of unique ports and the multicast
// memberships are made once, at start-up.
const GlobalRule kGlobalRules[] = {
    {"Port", [](const GlobalSettings& a, const GlobalSettings& b) { return a.listenPort == b.listenPort; },
     [](const GlobalSettings& was, GlobalSettings* is) { is->listenPort = was.listenPort; }},
    {"BufferMultiplier",
     [](const GlobalSettings& a, const GlobalSettings& b) { return a.bufferMultiplier == b.bufferMultiplier; },
     [](const GlobalSettings& was, GlobalSettings* is) { is->bufferMultiplier = was.bufferMultiplier; }},
    {"UniquePortPerOutput",
     [](const GlobalSettings& a, const GlobalSettings& b) { return a.uniquePortPerOutput == b.uniquePortPerOutput; },
     [](const GlobalSettings& was, GlobalSettings* is) { is->uniquePortPerOutput = was.uniquePortPerOutput; }},
    {"Multicast", [](const GlobalSettings& a, const GlobalSettings& b) { return a.multicast == b.multicast; },
     [](const GlobalSettings& was, GlobalSettings* is) { is->multicast = was.multicast; }},
    {"MulticastInterface",
     [](const GlobalSettings& a, const GlobalSettings& b) {
       return strcmp(a.multicastInterface, b.multicastInterface) == 0;
     },
     [](const GlobalSettings& was, GlobalSettings* is) {
       memcpy(is->multicastInterface, was.multicastInterface, sizeof is->multicastInterface);
     }},
    {"TraceUniverse",
     [](const GlobalSettings& a, const GlobalSettings& b) { return a.traceUniverse == b.traceUniverse; }, nullptr},
    {"TraceController",
     [](const GlobalSettings& a, const GlobalSettings& b) { return a.traceController == b.traceController; }, nullptr},
    {"InputPacketGapMS",
     [](const GlobalSettings& a, const GlobalSettings& b) { return a.inputPacketGapMS == b.inputPacketGapMS; },
     nullptr},
    {"StatusPort",
     [](const GlobalSettings& a, const GlobalSettings& b) {
       return a.statusPort == b.statusPort && strcmp(a.statusAddress, b.statusAddress) == 0;
     },
     nullptr},
    {"AllowedSources",
     [](const GlobalSettings& a, const GlobalSettings& b) {
       return a.filterSources == b.filterSources && SameRules(a.allowedSources, b.allowedSources);
     },
     nullptr},
    {"IgnoreAlternateStartCodes",
     [](const GlobalSettings& a, const GlobalSettings& b) {
       return a.ignoreAlternateStartCodes == b.ignoreAlternateStartCodes;
     },
     nullptr},
    {"MergeSources",
     [](const GlobalSettings& a, const GlobalSettings& b) {
       return a.mergeSources == b.mergeSources && a.sourceTimeoutMS == b.sourceTimeoutMS && a.mergeCid == b.mergeCid;
     },
     nullptr},
    {"ReceiveSync", [](const GlobalSettings& a, const GlobalSettings& b) { return a.receiveSync == b.receiveSync; },
     nullptr},
    {"FanOut", [](const GlobalSettings& a, const GlobalSettings& b) { return a.fanOut == b.fanOut; }, nullptr},
    {"CopyToIP",
     [](const GlobalSettings& a, const GlobalSettings& b) { return strcmp(a.copyToAddress, b.copyToAddress) == 0; },
     nullptr},
};

// Whether a controller lists the traced universe: it then prints as its bursts go.
bool ListsTraced(const ControllerConfig& controller, const GlobalSettings& globals) {
  return std::any_of(controller.targets.begin(), controller.targets.end(),
                     [&](const TargetConfig& target) { return target.universe == globals.traceUniverse; });
}

// Whether the successor may simply be the running controller: nothing it was built from
// differs, the globals it reads included.
bool SameController(const ControllerConfig& was, const GlobalSettings& globalsWas, const ControllerConfig& is,
                    const GlobalSettings& globalsIs) {
  return was.settings == is.settings && was.targets == is.targets && globalsWas.fanOut == globalsIs.fanOut &&
         ListsTraced(was, globalsWas) == ListsTraced(is, globalsIs);
}
}  // namespace

size_t ReloadPlan::Count(Fate fate) const {
  return static_cast<size_t>(
      std::count_if(controllers.begin(), controllers.end(), [fate](const Next& next) { return next.fate == fate; }));
}

ReloadPlan PlanReload(const Configuration& running, Configuration* next) {
  ReloadPlan plan;
  for (const GlobalRule& rule : kGlobalRules) {
    if (rule.same(running.globals, next->globals)) continue;
    if (rule.keep != nullptr) {
      rule.keep(running.globals, &next->globals);
      plan.unchangeable.emplace_back(rule.name);
    } else {
      plan.changed.emplace_back(rule.name);
    }
  }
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
