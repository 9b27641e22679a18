// What a figure is, whatever it is read from: its scope, its shape, and the values of one
// thing's figures read at one moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "safe_text.h"

// What one row describes: the whole program, each universe, each controller, each
// universe as it leaves a controller, or each source that discovery heard.
enum class Scope { kProgram, kUniverse, kController, kOutput, kSource };

enum class FigureForm {
  kNumber,
  kAge,          // a time on the monotonic clock, shown as the milliseconds before the snapshot; null while 0
  kText,         // a name of the program's own; null while empty
  kHeard,        // a text that a datagram gave, shown through its own escaping; null while empty
  kRuns,         // a list of numbers, as an array of its runs, each [first, last]
  kThousandths,  // a number kept in thousandths, shown as a decimal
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

// Runs of consecutive numbers, in order, each its first and last.
using FigureRuns = std::vector<std::pair<int, int>>;
// A list shows at most this many runs: whatever anyone on the network announces, a
// response stays small.
constexpr size_t kShownRuns = 64;
// Adds `number`, above every number in `runs`, to them; false, leaving them as they were,
// once it would begin a run past the first kShownRuns.
bool AddToRuns(FigureRuns* runs, int number);
// The runs of `numbers`, the first kShownRuns of them.
FigureRuns RunsOf(const std::set<int>& numbers);

// One figure as read from one thing.
struct FigureValue {
  bool shown = false;  // the figure applies to it: DDP's to a DDP controller, say
  int64_t number = 0;
  std::string text;
  NetworkText heard;
  FigureRuns runs;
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
  void SetHeard(Scope scope, const char* name, NetworkText text);

 private:
  // The value of the row named `name`, marked shown; null when there is no such row.
  FigureValue* ShownValue(Scope scope, const char* name);
};
