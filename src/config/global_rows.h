// The global settings: read from the root element, and compared between two readings.
#pragma once

#include <string>
#include <vector>

#include "configuration.h"
#include "setting_row.h"

// Reads the global settings from `root` into `configuration`, from the flags already there.
void ReadGlobalSettings(const tinyxml2::XMLElement* root, Configuration* configuration, const ReadingContext& context);

// The global settings that read differently in `next` than in `running`, by element name:
// those that a reload takes up, with the parts that take them up, and those that keep their
// running value until a restart, which are set back to it in `next`.
struct GlobalChanges {
  std::vector<std::string> changed;
  std::vector<std::string> unchangeable;
  OnReload effects = OnReload::kRestart;
};
GlobalChanges CompareGlobals(const GlobalSettings& running, GlobalSettings* next);
