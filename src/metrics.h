// The figures of the status page: counters read at one moment, and their renderings as
// JSON and as Prometheus text.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Controller;
class UniverseTable;
struct SyncCounts;

// Counted by the intake loop alone and read by the status page.
struct IntakeCounters {
  std::atomic<long> received{0};    // every datagram the listening socket gave
  std::atomic<long> invalid{0};     // not an E1.31 data packet
  std::atomic<long> unexpected{0};  // for a universe that no controller names
  std::atomic<long> refused{0};     // from a sender that AllowedSources leaves out
};

// Counted by the reloads, one at a time, and read by the status page.
struct ReloadCounts {
  std::atomic<long> done{0};    // configurations read again and applied
  std::atomic<long> failed{0};  // files that would not start the program: nothing changed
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
    long received = 0;
    long sent = 0;
    int64_t lastStoredMillis = 0;  // 0: never
    long terminated = 0;           // packets that ended their sender's stream
    // With merged sources: who feeds the universe, and what the merge left out.
    bool merged = false;
    int sources = 0;
    std::string winner;  // as sent, made valid UTF-8
    int priority = 0;
    long preview = 0;
    long outOfOrder = 0;
    long lost = 0;
  };
  // One universe as it leaves a controller: the number it leaves as, the input it came in
  // as, and the hand-outs made for it there.
  struct OutputRow {
    int universe = 0;
    int input = 0;
    long sent = 0;
  };
  struct ControllerRow {
    int id = 0;
    std::string address;
    int port = 0;
    long sent = 0;
    long bytes = 0;
    long errors = 0;
    long bursts = 0;
    int syncUniverse = 0;  // 0: the controller gets no synchronization packets
    long syncSent = 0;
    bool ddp = false;  // it speaks DDP rather than E1.31: its packets, and those that carried PUSH
    long ddpPackets = 0;
    long ddpPushes = 0;
    std::vector<OutputRow> outputs = {};
    long serial = 0;  // tells the running controller from one a reload replaced
  };
  // With ReceiveSync: the synchronization packets taken and left, and the universes held.
  struct SyncRow {
    long received = 0;
    long outOfOrder = 0;
    long held = 0;
    long released = 0;
  };

  int64_t atMillis = 0;
  int64_t startedMillis = 0;
  long received = 0;
  long invalid = 0;
  long unexpected = 0;
  long refused = 0;
  long kernelDrops = 0;
  int receiveBuffer = 0;
  int receiveBufferRequest = 0;
  bool receivesSync = false;
  long reloads = 0;
  long failedReloads = 0;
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
