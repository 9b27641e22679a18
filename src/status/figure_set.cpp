// Finding a figure among its scope's rows.
#include "figure_set.h"

#include <algorithm>
#include <cstring>

int FigureIndex(Scope scope, const char* name) {
  auto named = [name](const char* own) { return own != nullptr && strcmp(own, name) == 0; };
  const std::vector<FigureShape>& shapes = FigureShapes(scope);
  for (size_t i = 0; i < shapes.size(); ++i) {
    if (named(shapes[i].json) || (shapes[i].metric != MetricKind::kLabel && named(shapes[i].metricName))) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

const FigureValue* FigureSet::Find(Scope scope, const char* name) const {
  int index = FigureIndex(scope, name);
  return index < 0 || static_cast<size_t>(index) >= values.size() ? nullptr : &values[static_cast<size_t>(index)];
}

void FigureSet::Set(Scope scope, const char* name, int64_t number) {
  int index = FigureIndex(scope, name);
  if (index < 0) return;
  values.resize(std::max(values.size(), FigureShapes(scope).size()));
  values[static_cast<size_t>(index)].shown = true;
  values[static_cast<size_t>(index)].number = number;
}

void FigureSet::SetText(Scope scope, const char* name, std::string text) {
  int index = FigureIndex(scope, name);
  if (index < 0) return;
  values.resize(std::max(values.size(), FigureShapes(scope).size()));
  values[static_cast<size_t>(index)].shown = true;
  values[static_cast<size_t>(index)].text = std::move(text);
}
