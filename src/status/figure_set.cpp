// Finding a figure among its scope's rows.
#include "figure_set.h"

#include <algorithm>
#include <cstring>

// Maps a JSON path or metric name to a row's place by a linear search, the first match winning.
// The set's methods use that place as the index into values, so values must keep the order of its
// scope's rows. The setters go through ShownValue, which grows the set to the scope's full length,
// while Find only looks. The run helpers pack ascending numbers into pairs of first and last.
int FigureIndex(Scope scope, const char* name) {
  auto named = [name](const char* own) { return own != nullptr && strcmp(own, name) == 0; };
  const std::vector<FigureShape>& shapes = FigureShapes(scope);
  for (size_t i = 0; i < shapes.size(); ++i) {
    // A label's own name does not count: among the controller rows "id" gives 0, but its label
    // name "controller" gives -1.
    if (named(shapes[i].json) || (shapes[i].metric != MetricKind::kLabel && named(shapes[i].metricName))) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool AddToRuns(FigureRuns* runs, int number) {
  // 1, 2, 3, 7 become [1, 3] and [7, 7]; even at kShownRuns a number may still lengthen the last
  // run.
  if (!runs->empty() && runs->back().second == number - 1) {
    runs->back().second = number;
  } else if (runs->size() == kShownRuns) {
    return false;
  } else {
    runs->emplace_back(number, number);
  }
  return true;
}

FigureRuns RunsOf(const std::set<int>& numbers) {
  FigureRuns runs;
  auto number = numbers.begin();
  while (number != numbers.end() && AddToRuns(&runs, *number)) ++number;
  return runs;
}

const FigureValue* FigureSet::Find(Scope scope, const char* name) const {
  int index = FigureIndex(scope, name);
  return index < 0 || static_cast<size_t>(index) >= values.size() ? nullptr : &values[static_cast<size_t>(index)];
}

FigureValue* FigureSet::ShownValue(Scope scope, const char* name) {
  int index = FigureIndex(scope, name);
  if (index < 0) return nullptr;
  values.resize(std::max(values.size(), FigureShapes(scope).size()));
  values[static_cast<size_t>(index)].shown = true;
  return &values[static_cast<size_t>(index)];
}

void FigureSet::Set(Scope scope, const char* name, int64_t number) {
  if (FigureValue* value = ShownValue(scope, name)) value->number = number;
}

void FigureSet::SetText(Scope scope, const char* name, std::string text) {
  if (FigureValue* value = ShownValue(scope, name)) value->text = std::move(text);
}

void FigureSet::SetHeard(Scope scope, const char* name, NetworkText text) {
  if (FigureValue* value = ShownValue(scope, name)) value->heard = std::move(text);
}
