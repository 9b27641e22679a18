// Every figure of the status page, one row each: what it is read from, where it stands in
// the JSON, and its metric. The snapshot, the JSON (which the page reads) and the
// Prometheus text all come from these rows, so that adding a figure is adding a row.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Controller;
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
  const SyncCounts* sync = nullptr;        // with ReceiveSync alone
  const ArtNetCounters* artNet = nullptr;  // with ArtNet alone
  int artNetSocket = -1;
  const ReloadCounts* reloads = nullptr;
  bool fanOut = false;  // FanOut is on
  int listeningSocket = -1;
  int receiveBufferRequest = 0;
  int64_t startedMillis = 0;  // on the monotonic clock
};

// What one row describes: the whole program, each universe, each controller, or each
// universe as it leaves a controller.
enum class Scope { kProgram, kUniverse, kController, kOutput };

enum class FigureForm {
  kNumber,
  kAge,   // a time on the monotonic clock, shown as the milliseconds before the snapshot; null while 0
  kText,  // a name, made valid UTF-8; null while empty
};

enum class MetricKind {
  kNone,  // the JSON alone
  kCounter,
  kGauge,
  kLabel,  // a label of every metric of its scope, in the order of the rows
};

// How one figure is shown, whatever it is read from.
struct FigureShape {
  const char* json;  // its dotted path inside its scope's JSON object; null: not in the JSON
  FigureForm form;
  MetricKind metric;
  const char* metricName;  // with kLabel, the label's name
  const char* help;
  const char* rate;  // the JSON name of its rate per second, written beside it; null: none
  // The name of one more label of its metric, and the figure (by JSON path) that gives it; a
  // sample whose label would be empty is left out.
  const char* labelName;
  const char* labelFrom;
  bool always;  // it applies to everything of its scope, rather than to some
};

// The rows of `scope`, in their order.
const std::vector<FigureShape>& FigureShapes(Scope scope);
// The place among them of the row whose JSON path or metric is `name`; -1 when there is none.
int FigureIndex(Scope scope, const char* name);

// One figure as read from one thing.
struct FigureValue {
  bool shown = false;  // the figure applies to it: DDP's to a DDP controller, say
  int64_t number = 0;
  std::string text;
};

// The figures of one thing, read at one moment, in the order of its scope's rows.
struct FigureSet {
  int64_t key = 0;  // tells it from its like in an earlier snapshot: a number, or a controller's serial
  std::vector<FigureValue> values;
  std::vector<FigureSet> outputs;  // a controller's universes as they leave it

  // The value of the row named `name` (as FigureIndex names it), or null when its scope has
  // no such row or the set is short.
  const FigureValue* Find(Scope scope, const char* name) const;
  // Sets the number (or the text) of the row named `name`, shown; for sets made by hand.
  void Set(Scope scope, const char* name, int64_t number);
  void SetText(Scope scope, const char* name, std::string text);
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
};

// Reads every figure from `sources`.
StatusSnapshot TakeSnapshot(const StatusSources& sources);

// Datagrams the kernel dropped for `socket` because its buffer was full, from
// /proc/self/net/udp; 0 when it is not listed there.
long KernelDrops(int socket);
