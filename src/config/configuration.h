// The configuration as read: each controller with its settings and targets, the global
// settings, and the lines that echo them.
#pragma once

#include <string>
#include <vector>

#include "echo.h"
#include "settings.h"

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
  // A reload took its synchronization away: a receiver that was synchronized waits for a
  // packet that no longer comes while data names an address, so its data names none.
  bool endsSynchronization = false;
};

// The whole file, read and checked.
struct Configuration {
  GlobalSettings globals;
  Echo globalEcho;  // printed before the controllers are built
  std::vector<ControllerConfig> controllers;
  Echo mirrorEcho;            // the CopyToIP lines, printed when the mirror is set up
  bool mirrorWanted = false;  // CopyToIP has an address text for the mirror to try
};

// The address of the interface that multicast output leaves from: MulticastOutputInterface,
// else MulticastInterface; 0 when neither is set, for the routing table's choice.
in_addr_t MulticastOutputInterface(const GlobalSettings& globals);

// The synchronization address that `controller`'s data names, for its wire form: its
// SyncUniverse, none once a reload took that away, or else (0) the one each frame came with.
int DataSyncAddress(const ControllerConfig& controller);

// The globals that `controller` reads, as it reads them under `globals`.
ControllerGlobals GlobalsFor(const ControllerConfig& controller, const GlobalSettings& globals);
