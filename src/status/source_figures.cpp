// The figures of each source that universe discovery heard.
#include "source_figures.h"

#include <algorithm>
#include <iterator>

#include "figure_row.h"
#include "node_check.h"
#include "own_source.h"
#include "source_directory.h"

namespace {
struct SourceReading {
  const SourceDirectory::Source& source;  // cppcheck-suppress unusedStructMember
  const std::set<int>& listed;            // cppcheck-suppress unusedStructMember
};

using SourceFigure = Figure<SourceReading>;
const SourceFigure kSourceFigures[] = {
    SourceFigure::Name("cid", [](const SourceReading& r) { return CidText(r.source.cid); }),
    SourceFigure::Heard("name", [](const SourceReading& r) { return r.source.name; }),
    SourceFigure::Name("universes",
                       [](const SourceReading& r) {
                         return NumberRanges(std::set<int>(r.source.universes.begin(), r.source.universes.end()));
                       }),
    SourceFigure::Name("unlisted",
                       [](const SourceReading& r) {
                         std::set<int> unlisted;
                         std::set_difference(r.source.universes.begin(), r.source.universes.end(), r.listed.begin(),
                                             r.listed.end(), std::inserter(unlisted, unlisted.end()));
                         return NumberRanges(unlisted);
                       }),
    SourceFigure::Value("heard", [](const SourceReading& r) { return r.source.heardMillis; }).Age(),
    SourceFigure::Gauge("universe_count", "veltrane_discovery_source_universes",
                        "Universes that a source heard by discovery announces.",
                        [](const SourceReading& r) { return static_cast<int64_t>(r.source.universes.size()); })
        .LabelledBy("cid", "cid")
        // Named in the metrics only while a source is heard.
        .When([](const SourceReading&) { return true; }),
};
}  // namespace

const std::vector<FigureShape>& SourceShapes() {
  static const std::vector<FigureShape> shapes = ShapesOf(kSourceFigures);
  return shapes;
}

std::vector<FigureSet> ReadSources(const SourceDirectory& directory, const std::set<int>& listed, int64_t nowMillis) {
  std::vector<SourceDirectory::Source> heard = directory.Sources(nowMillis);
  std::vector<FigureSet> sets(heard.size());
  int64_t key = 0;
  std::transform(heard.begin(), heard.end(), sets.begin(), [&](const SourceDirectory::Source& source) {
    return Read(kSourceFigures, SourceReading{source, listed}, ++key);
  });
  return sets;
}

std::string Unannounced(const SourceDirectory& directory, const std::set<int>& listed, int64_t nowMillis) {
  std::set<int> unannounced = listed;
  for (const SourceDirectory::Source& source : directory.Sources(nowMillis)) {
    for (int universe : source.universes) unannounced.erase(universe);
  }
  return NumberRanges(unannounced);
}
