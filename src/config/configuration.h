// Reading the configuration: the whole file read and checked before anything is built.
// Reading prints nothing: the lines it would print are kept in order, and start-up prints
// them where they belong.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

#include "echo.h"
#include "settings.h"

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

// One entry of a controller's universe list.
struct TargetConfig {
  // Alike when they send the same input as the same number, or are both refused.
  bool operator==(const TargetConfig& other) const {
    return universe == other.universe && output == other.output && refused == other.refused && shared == other.shared;
  }
  int universe = 0;      // the input universe
  int output = 0;        // the number it leaves as: its own unless As renames it
  Echo echo;             // printed after the entry's own line: its renaming, or why not
  bool refused = false;  // another input already leaves as `output`: this one is not sent
  // With UniquePortPerOutput and without FanOut, the universe's one socket sends to the
  // first E1.31 controller that lists it, whichever controller hands it out; empty
  // otherwise.
  struct SharedSocket {
    bool operator==(const SharedSocket& other) const {
      return address == other.address && port == other.port && ttl == other.ttl;
    }
    std::string address;
    int port = 0;
    int ttl = 0;
  } shared;
};

// One controller element, read: its settings, its targets in document order, and the
// lines that echo its settings.
struct ControllerConfig {
  ControllerSettings settings;
  std::vector<TargetConfig> targets;
  Echo echo;
};

// The whole file, read and checked.
struct Configuration {
  GlobalSettings globals;
  Echo globalEcho;  // printed before the controllers are built
  std::vector<ControllerConfig> controllers;
  Echo mirrorEcho;            // the CopyToIP lines, printed when the mirror is set up
  bool mirrorWanted = false;  // CopyToIP has an address text for the mirror to try
};

// Reads the configuration under `root` (the Veltrane element), starting from the flags in
// `flags`. `interfaces` are this machine's addresses, against which MulticastInterface is
// checked.
Configuration ReadConfiguration(const tinyxml2::XMLElement* root, const GlobalSettings& flags,
                                const std::vector<in_addr_t>& interfaces);

// Loads the file at `path` into `document` and returns its Veltrane element. Without one,
// returns null and writes to *cause the line that says why: the file cannot be read, it is
// not well-formed, or its root element has another name.
const tinyxml2::XMLElement* LoadConfiguration(const char* path, tinyxml2::XMLDocument* document, std::string* cause);

// The globals that `controller` reads, as it reads them under `globals`.
ControllerGlobals GlobalsFor(const ControllerConfig& controller, const GlobalSettings& globals);
