// The figures of a snapshot rendered as JSON and as Prometheus text.
#include "metrics.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "safe_text.h"

namespace {
// printf into a std::string.
template <typename... Arguments>
void Append(std::string* text, const char* format, Arguments... arguments) {
  char line[512];
  int length = snprintf(line, sizeof line, format, arguments...);
  if (length > 0) text->append(line, std::min<size_t>(static_cast<size_t>(length), sizeof line - 1));
}

double PerSecond(int64_t from, int64_t to, double seconds) {
  return seconds > 0 ? static_cast<double>(to - from) / seconds : 0;
}

double SecondsBetween(int64_t fromMillis, int64_t toMillis) {
  return static_cast<double>(toMillis - fromMillis) / 1000;
}

// A number as its form shows it: thousandths as a decimal, others as they are.
void AppendNumber(std::string* text, FigureForm form, int64_t number) {
  if (form == FigureForm::kThousandths) {
    Append(text, "%" PRId64 ".%03" PRId64, number / 1000, number % 1000);
  } else {
    Append(text, "%" PRId64, number);
  }
}

void AppendRuns(std::string* text, const FigureRuns& runs) {
  *text += '[';
  for (size_t i = 0; i < runs.size(); ++i) Append(text, i == 0 ? "[%d,%d]" : ",[%d,%d]", runs[i].first, runs[i].second);
  *text += ']';
}

const FigureValue kAbsent;

const FigureValue& ValueAt(const FigureSet& set, size_t index) {
  return index < set.values.size() ? set.values[index] : kAbsent;
}

// Writes the members of a JSON object whose keys are dotted paths: the objects a path
// names are opened as it first needs them and closed when a path leaves them.
class JsonObject {
 public:
  explicit JsonObject(std::string* json) : _json(json) {}
  ~JsonObject() {
    while (!_open.empty()) Close();
  }
  JsonObject(const JsonObject&) = delete;
  JsonObject& operator=(const JsonObject&) = delete;

  // Starts the member at `path`; the caller writes its value.
  void Key(const char* path) {
    std::vector<std::string> parts;
    for (const char* at = path;;) {
      const char* dot = strchr(at, '.');
      parts.emplace_back(at, dot == nullptr ? strlen(at) : static_cast<size_t>(dot - at));
      if (dot == nullptr) break;
      at = dot + 1;
    }
    size_t shared = 0;
    while (shared < _open.size() && shared + 1 < parts.size() && _open[shared] == parts[shared]) ++shared;
    while (_open.size() > shared) Close();
    for (size_t i = shared; i + 1 < parts.size(); ++i) {
      Name(parts[i]);
      *_json += '{';
      _open.push_back(parts[i]);
      _first = true;
    }
    Name(parts.back());
  }

 private:
  void Name(const std::string& name) {
    if (!_first) *_json += ',';
    _first = false;
    *_json += '"' + name + "\":";
  }
  void Close() {
    *_json += '}';
    _open.pop_back();
    _first = false;
  }

  std::string* _json;
  std::vector<std::string> _open;
  bool _first = true;
};

// The members of `set`, as the rows of `scope` place them; rates from `was` over `seconds`.
void RenderMembers(std::string* json, Scope scope, const FigureSet& set, const FigureSet& was, double seconds,
                   int64_t atMillis, JsonObject* object) {
  const std::vector<FigureShape>& shapes = FigureShapes(scope);
  for (size_t i = 0; i < shapes.size(); ++i) {
    const FigureShape& shape = shapes[i];
    const FigureValue& value = ValueAt(set, i);
    if (shape.json == nullptr || !value.shown) continue;
    object->Key(shape.json);
    switch (shape.form) {
      case FigureForm::kNumber:
      case FigureForm::kThousandths:
        AppendNumber(json, shape.form, value.number);
        break;
      case FigureForm::kAge:
        if (value.number == 0) {
          *json += "null";
        } else {
          Append(json, "%" PRId64, atMillis - value.number);
        }
        break;
      case FigureForm::kText:
        *json += value.text.empty() ? "null" : "\"" + JsonEscaped(value.text) + "\"";
        break;
      case FigureForm::kHeard:
        *json += value.heard.Empty() ? "null" : "\"" + value.heard.Json() + "\"";
        break;
      case FigureForm::kRuns:
        AppendRuns(json, value.runs);
        break;
    }
    if (shape.rate == nullptr) continue;
    // A figure the earlier snapshot lacks has no rate yet.
    const FigureValue& before = ValueAt(was, i);
    const char* dot = strrchr(shape.json, '.');
    std::string beside = dot == nullptr ? "" : std::string(shape.json, static_cast<size_t>(dot - shape.json) + 1);
    object->Key((beside + shape.rate).c_str());
    Append(json, "%.1f", PerSecond(before.shown ? before.number : value.number, value.number, seconds));
  }
}

// The set of `earlier` with the key of `set`, or `set` itself when there is none: its rates
// are then 0. A reload may list universes anew and replace controllers.
const FigureSet& Earlier(const std::vector<FigureSet>& earlier, const FigureSet& set) {
  auto found =
      std::find_if(earlier.begin(), earlier.end(), [&set](const FigureSet& other) { return other.key == set.key; });
  return found == earlier.end() ? set : *found;
}

void RenderList(std::string* json, Scope scope, const std::vector<FigureSet>& sets,
                const std::vector<FigureSet>& before, double seconds, const StatusSnapshot& now) {
  *json += '[';
  for (size_t i = 0; i < sets.size(); ++i) {
    if (i > 0) *json += ',';
    const FigureSet& set = sets[i];
    const FigureSet& was = Earlier(before, set);
    *json += '{';
    {
      JsonObject object(json);
      RenderMembers(json, scope, set, was, seconds, now.atMillis, &object);
      if (scope == Scope::kController && now.outputs) {
        object.Key("outputs");
        *json += '[';
        for (size_t j = 0; j < set.outputs.size(); ++j) {
          if (j > 0) *json += ',';
          *json += '{';
          {
            JsonObject output(json);
            // The universes of one controller stay in their order.
            RenderMembers(json, Scope::kOutput, set.outputs[j],
                          j < was.outputs.size() ? was.outputs[j] : set.outputs[j], seconds, now.atMillis, &output);
          }
          *json += '}';
        }
        *json += ']';
      }
    }
    *json += '}';
  }
  *json += ']';
}
}  // namespace

std::string RenderJson(const StatusSnapshot& now, const StatusSnapshot& before) {
  double seconds = SecondsBetween(before.atMillis, now.atMillis);
  std::string json = "{";
  {
    JsonObject object(&json);
    object.Key("uptime_s");
    Append(&json, "%.1f", SecondsBetween(now.startedMillis, now.atMillis));
    RenderMembers(&json, Scope::kProgram, now.program, before.program, seconds, now.atMillis, &object);
    object.Key("universes");
    RenderList(&json, Scope::kUniverse, now.universes, before.universes, seconds, now);
    object.Key("controllers");
    RenderList(&json, Scope::kController, now.controllers, before.controllers, seconds, now);
    if (now.discovery) {
      object.Key("sources");
      RenderList(&json, Scope::kSource, now.sources, before.sources, seconds, now);
    }
  }
  json += "}\n";
  return json;
}

namespace {
// The labels of `set`, as the rows of `scope` name them, after those of `outer`.
std::string Labels(Scope scope, const FigureSet& set, const std::string& outer) {
  std::string labels = outer;
  const std::vector<FigureShape>& shapes = FigureShapes(scope);
  for (size_t i = 0; i < shapes.size(); ++i) {
    if (shapes[i].metric != MetricKind::kLabel) continue;
    if (!labels.empty()) labels += ',';
    Append(&labels, "%s=\"%" PRId64 "\"", shapes[i].metricName, ValueAt(set, i).number);
  }
  return labels;
}

// The extra label of the row `shape` for `set`: empty when the row has none, and false when
// it would be empty, which leaves the sample out.
// `from` is the place of the row that gives the label, -1 when the row has no extra label.
bool ExtraLabel(Scope scope, const FigureShape& shape, int from, const FigureSet& set, std::string* label) {
  label->clear();
  if (from < 0) return true;
  const FigureValue& value = ValueAt(set, static_cast<size_t>(from));
  if (!value.shown) return false;
  std::string shown;
  switch (FigureShapes(scope)[static_cast<size_t>(from)].form) {
    case FigureForm::kText:
      if (value.text.empty()) return false;
      shown = LabelEscaped(value.text);
      break;
    case FigureForm::kHeard:
      if (value.heard.Empty()) return false;
      shown = value.heard.Label();
      break;
    default:
      shown = std::to_string(value.number);
  }
  *label = std::string(shape.labelName) + "=\"" + shown + "\"";
  return true;
}

// One sample of each shown metric row of `scope`, for each of `sets` (with the labels of
// their owners in `outer`, beside them); help and type first, where there is any sample or
// the row applies to everything of its scope.
void RenderScope(std::string* text, Scope scope, const std::vector<const FigureSet*>& sets,
                 const std::vector<std::string>& outer) {
  const std::vector<FigureShape>& shapes = FigureShapes(scope);
  for (size_t i = 0; i < shapes.size(); ++i) {
    const FigureShape& shape = shapes[i];
    if (shape.metric != MetricKind::kCounter && shape.metric != MetricKind::kGauge) continue;
    std::string samples;
    std::string extra;
    int from = shape.labelFrom == nullptr ? -1 : FigureIndex(scope, shape.labelFrom);
    for (size_t s = 0; s < sets.size(); ++s) {
      const FigureValue& value = ValueAt(*sets[s], i);
      if (!value.shown || !ExtraLabel(scope, shape, from, *sets[s], &extra)) continue;
      std::string labels = Labels(scope, *sets[s], outer[s]);
      if (!extra.empty()) labels += (labels.empty() ? "" : ",") + extra;
      samples += shape.metricName;
      if (!labels.empty()) samples += "{" + labels + "}";
      samples += ' ';
      AppendNumber(&samples, shape.form, value.number);
      samples += '\n';
    }
    if (samples.empty() && !shape.always) continue;
    const char* type = shape.metric == MetricKind::kCounter ? "counter" : "gauge";
    Append(text, "# HELP %s %s\n# TYPE %s %s\n", shape.metricName, shape.help, shape.metricName, type);
    *text += samples;
  }
}

void RenderScope(std::string* text, Scope scope, const std::vector<FigureSet>& sets) {
  std::vector<const FigureSet*> pointers(sets.size());
  std::transform(sets.begin(), sets.end(), pointers.begin(), [](const FigureSet& set) { return &set; });
  RenderScope(text, scope, pointers, std::vector<std::string>(sets.size()));
}
}  // namespace

std::string RenderMetrics(const StatusSnapshot& now) {
  std::string text;
  Append(&text, "# HELP %s %s\n# TYPE %s %s\n", "veltrane_uptime_seconds", "Seconds since Veltrane started.",
         "veltrane_uptime_seconds", "gauge");
  Append(&text, "veltrane_uptime_seconds %.1f\n", SecondsBetween(now.startedMillis, now.atMillis));
  RenderScope(&text, Scope::kProgram, {now.program});
  RenderScope(&text, Scope::kUniverse, now.universes);
  RenderScope(&text, Scope::kController, now.controllers);
  RenderScope(&text, Scope::kSource, now.sources);
  if (now.outputs) {
    std::vector<const FigureSet*> outputs;
    std::vector<std::string> owners;
    for (const FigureSet& controller : now.controllers) {
      for (const FigureSet& output : controller.outputs) {
        outputs.push_back(&output);
        owners.push_back(Labels(Scope::kController, controller, ""));
      }
    }
    RenderScope(&text, Scope::kOutput, outputs, owners);
  }
  return text;
}
