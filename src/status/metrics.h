// The figures of the status page: counters read at one moment, and their renderings as
// JSON and as Prometheus text.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Controller;
struct IntakeCounters;
class UniverseTable;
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
  const SyncCounts* sync = nullptr;  // with ReceiveSync alone
  const ReloadCounts* reloads = nullptr;
  bool fanOut = false;  // FanOut is on
  int listeningSocket = -1;
  int receiveBufferRequest = 0;
  int64_t startedMillis = 0;  // on the monotonic clock
};

// Everything the page shows, read at one moment.
struct StatusSnapshot {
  struct UniverseRow {
    int universe = 0;
    int controller = 0;  // the owner's Id
    int64_t received = 0;
    int64_t sent = 0;
    int64_t lastStoredMillis = 0;  // 0: never
    int64_t terminated = 0;        // packets that ended their sender's stream
    // With merged sources: who feeds the universe, and what the merge left out.
    bool merged = false;
    int sources = 0;
    std::string winner;  // as sent, made valid UTF-8
    int priority = 0;
    int64_t preview = 0;
    int64_t outOfOrder = 0;
    int64_t lost = 0;
  };
  // One universe as it leaves a controller: the number it leaves as, the input it came in
  // as, and the hand-outs made for it there.
  struct OutputRow {
    int universe = 0;
    int input = 0;
    int64_t sent = 0;
  };
  struct ControllerRow {
    int id = 0;
    std::string address;
    int port = 0;
    int64_t sent = 0;
    int64_t bytes = 0;
    int64_t errors = 0;
    int64_t bursts = 0;
    int syncUniverse = 0;  // 0: the controller gets no synchronization packets
    int64_t syncSent = 0;
    bool ddp = false;  // it speaks DDP rather than E1.31: its packets, and those that carried PUSH
    int64_t ddpPackets = 0;
    int64_t ddpPushes = 0;
    std::vector<OutputRow> outputs = {};
    int64_t serial = 0;  // tells the running controller from one a reload replaced
  };
  // With ReceiveSync: the synchronization packets taken and left, and the universes held.
  struct SyncRow {
    int64_t received = 0;
    int64_t outOfOrder = 0;
    int64_t held = 0;
    int64_t released = 0;
  };

  int64_t atMillis = 0;
  int64_t startedMillis = 0;
  int64_t received = 0;
  int64_t invalid = 0;
  int64_t notData = 0;
  int64_t unexpected = 0;
  int64_t refused = 0;
  int64_t kernelDrops = 0;
  int receiveBuffer = 0;
  int receiveBufferRequest = 0;
  bool receivesSync = false;
  int64_t reloads = 0;
  int64_t failedReloads = 0;
  // With fan-out, or once a universe leaves as another number, each controller lists the
  // universes as they leave it.
  bool outputs = false;
  SyncRow sync;
  std::vector<UniverseRow> universes;
  std::vector<ControllerRow> controllers;
};

// Reads the counters, the listening socket's buffer and its kernel drops.
StatusSnapshot TakeSnapshot(const StatusSources& sources);

// Datagrams the kernel dropped for `socket` because its buffer was full, from
// /proc/self/net/udp; 0 when it is not listed there.
long KernelDrops(int socket);

// The JSON document of the page, with rates over the time from `before` to `now`.
std::string RenderJson(const StatusSnapshot& now, const StatusSnapshot& before);

// The counters in the Prometheus text exposition format.
std::string RenderMetrics(const StatusSnapshot& now);
