// One figure row: how it is shown and how it is read from what its scope describes. The
// row tables of the status layer are made of these.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "figure_set.h"

// One figure: how it is shown, how it is read from its scope's `Source`, and, when it
// applies to some of them alone, which.
template <typename Source>
struct Figure {
  using Number = int64_t (*)(const Source& source);
  using Text = std::string (*)(const Source& source);
  using HeardText = NetworkText (*)(const Source& source);
  using RunsOf = FigureRuns (*)(const Source& source);
  using Applies = bool (*)(const Source& source);

  static Figure Counter(const char* json, const char* name, const char* help, Number read) {
    return Numbered(json, MetricKind::kCounter, name, help, read);
  }
  static Figure Gauge(const char* json, const char* name, const char* help, Number read) {
    return Numbered(json, MetricKind::kGauge, name, help, read);
  }
  // A number of the JSON alone.
  static Figure Value(const char* json, Number read) {
    return Numbered(json, MetricKind::kNone, nullptr, nullptr, read);
  }
  // A number in the JSON that labels every metric of the scope as `name`.
  static Figure Label(const char* json, const char* name, Number read) {
    return Numbered(json, MetricKind::kLabel, name, nullptr, read);
  }
  static Figure Name(const char* json, Text read) {
    return {
        {json, FigureForm::kText, MetricKind::kNone, nullptr, nullptr, nullptr, nullptr, nullptr, true}, nullptr, read};
  }
  static Figure Runs(const char* json, RunsOf read) {
    return {{json, FigureForm::kRuns, MetricKind::kNone, nullptr, nullptr, nullptr, nullptr, nullptr, true},
            nullptr,
            nullptr,
            nullptr,
            read};
  }
  // A text that a datagram gave.
  static Figure Heard(const char* json, HeardText read) {
    return {{json, FigureForm::kHeard, MetricKind::kNone, nullptr, nullptr, nullptr, nullptr, nullptr, true},
            nullptr,
            nullptr,
            read};
  }

  static Figure Numbered(const char* json, MetricKind metric, const char* name, const char* help, Number read) {
    return {{json, FigureForm::kNumber, metric, name, help, nullptr, nullptr, nullptr, true}, read};
  }

  Figure Age() const {
    Figure figure = *this;
    figure.shape.form = FigureForm::kAge;
    return figure;
  }
  Figure Thousandths() const {
    Figure figure = *this;
    figure.shape.form = FigureForm::kThousandths;
    return figure;
  }
  Figure Rate(const char* name) const {
    Figure figure = *this;
    figure.shape.rate = name;
    return figure;
  }
  Figure LabelledBy(const char* name, const char* from) const {
    Figure figure = *this;
    figure.shape.labelName = name;
    figure.shape.labelFrom = from;
    return figure;
  }
  Figure When(Applies test) const {
    Figure figure = *this;
    figure.applies = test;
    figure.shape.always = false;
    return figure;
  }

  FigureValue Read(const Source& source) const {
    FigureValue value;
    value.shown = applies == nullptr || applies(source);
    if (!value.shown) return value;
    if (number != nullptr) value.number = number(source);
    if (text != nullptr) value.text = text(source);
    if (heard != nullptr) value.heard = heard(source);
    if (runs != nullptr) value.runs = runs(source);
    return value;
  }

  FigureShape shape;
  Number number = nullptr;
  Text text = nullptr;
  HeardText heard = nullptr;
  RunsOf runs = nullptr;
  Applies applies = nullptr;
};

template <typename Source, size_t kRows>
std::vector<FigureShape> ShapesOf(const Figure<Source> (&figures)[kRows]) {
  std::vector<FigureShape> shapes(kRows);
  std::transform(std::begin(figures), std::end(figures), shapes.begin(),
                 [](const Figure<Source>& figure) { return figure.shape; });
  return shapes;
}

template <typename Source, size_t kRows>
FigureSet Read(const Figure<Source> (&figures)[kRows], const Source& source, int64_t key) {
  FigureSet set;
  set.key = key;
  for (const Figure<Source>& figure : figures) set.values.push_back(figure.Read(source));
  return set;
}
