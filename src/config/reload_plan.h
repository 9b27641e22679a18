// What a reload changes: the running configuration against the one read again, decided
// before anything is touched.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "configuration.h"
#include "setting_row.h"

struct ReloadPlan {
  enum class Fate {
    kKept,      // its settings and universes are as they were: it runs on untouched
    kReplaced,  // it changed: a successor takes over its outlets
    kAdded,     // it is new
  };
  // One for each controller of the new configuration, in its order: its fate, and for a
  // kept or replaced one its place among the running controllers.
  struct Next {
    Fate fate;
    size_t running;
  };
  std::vector<Next> controllers;
  std::vector<size_t> removed;  // places of the running controllers that have no successor
  // Global settings, by element name, that changed: those that change in place, and those
  // that keep their running value until a restart.
  std::vector<std::string> changed;
  std::vector<std::string> unchangeable;
  OnReload effects = OnReload::kRestart;  // the parts that take up what changed

  // Whether `part` takes up some setting that changed.
  bool Changes(OnReload part) const { return Includes(effects, part); }

  size_t Count(Fate fate) const;
};

// Plans the move from `running` to `next`. A controller's successor is the controller with
// the same Id, the first with the first and so on. The settings that cannot change while
// the program runs are set back in `next` to their running values.
ReloadPlan PlanReload(const Configuration& running, Configuration* next);
