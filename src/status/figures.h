// Every figure of the status page, one row each: what it is read from, where it stands in
// the JSON, and its metric. The snapshot, the JSON (which the page reads) and the
// Prometheus text all come from these rows, so that adding a figure is adding a row.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "figure_set.h"

class Controller;
class DiscoveryAnnouncer;
class SourceDirectory;
class UniverseTable;
struct ArtNetCounters;
struct IntakeCounters;
struct SyncCounts;

// Counted by the reloads, one at a time, and read by the status page.
struct ReloadCounts {
  std::atomic<int64_t> done{0};  // configurations read again and applied
  // Files that would not start the program, which changed nothing, and reloads whose new
  // controllers could not all be started.
  std::atomic<int64_t> failed{0};
};

// What the status page reads from; all of it outlives the page. The universes' membership
// lock is held while they and the controllers are read.
struct StatusSources {
  const UniverseTable* universes = nullptr;
  const std::vector<std::unique_ptr<Controller>>* controllers = nullptr;
  const IntakeCounters* intake = nullptr;
  const SyncCounts* sync = nullptr;               // with ReceiveSync alone
  const ArtNetCounters* artNet = nullptr;         // with ArtNet alone
  const SourceDirectory* directory = nullptr;     // with Discovery alone
  const DiscoveryAnnouncer* announcer = nullptr;  // with Discovery, once it announces
  int artNetSocket = -1;
  const ReloadCounts* reloads = nullptr;
  bool fanOut = false;  // FanOut is on
  int listeningSocket = -1;
  int receiveBufferRequest = 0;
  int64_t startedMillis = 0;  // on the monotonic clock
};

// Everything the page shows, read at one moment.
struct StatusSnapshot {
  int64_t atMillis = 0;
  int64_t startedMillis = 0;
  // With fan-out, or once a universe leaves as another number, each controller lists the
  // universes as they leave it.
  bool outputs = false;
  FigureSet program;
  std::vector<FigureSet> universes;
  std::vector<FigureSet> controllers;
  bool discovery = false;  // Discovery is on: the sources it heard are listed
  std::vector<FigureSet> sources;
};

// Reads every figure from `sources`.
StatusSnapshot TakeSnapshot(const StatusSources& sources);

// Datagrams the kernel dropped for `socket` because its buffer was full, from
// /proc/self/net/udp; 0 when it is not listed there.
long KernelDrops(int socket);
