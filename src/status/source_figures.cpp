// The figures of each source that universe discovery heard.
#include "source_figures.h"

#include <algorithm>
#include <iterator>

#include "figure_row.h"
#include "node_check.h"
#include "own_source.h"
#include "source_directory.h"

namespace {
// Holds references only, so it must not outlive the source and the set it is made from;
// ReadSources makes one per source, for a single Read.
struct SourceReading {
  const SourceDirectory::Source& source;  // cppcheck-suppress unusedStructMember
  const std::set<int>& listed;            // cppcheck-suppress unusedStructMember
};

// The runs of the universes of `universes` for which `shown` holds, the first kShownRuns
// of them.
template <typename Shown>
FigureRuns RunsWhere(const SourceDirectory::Universes& universes, Shown shown) {
  FigureRuns runs;
  for (int universe = 1; universe < SourceDirectory::kUniverseLimit; ++universe) {
    // The order of the tests matters: only a universe that passes both reaches AddToRuns, so those
    // that `shown` rejects use up none of the runs.
    if (universes.test(static_cast<size_t>(universe)) && shown(universe) && !AddToRuns(&runs, universe)) break;
  }
  return runs;
}

using SourceFigure = Figure<SourceReading>;
// The order of the rows is shared: the shapes and the values both come from this table, and the
// renderers pair them by index.
const SourceFigure kSourceFigures[] = {
    SourceFigure::Name("cid", [](const SourceReading& r) { return CidText(r.source.cid); }),
    SourceFigure::Heard("name", [](const SourceReading& r) { return r.source.name; }),
    SourceFigure::Runs("universes",
                       [](const SourceReading& r) { return RunsWhere(r.source.universes, [](int) { return true; }); }),
    SourceFigure::Runs("unlisted",
                       [](const SourceReading& r) {
                         // A source that announces 1, 2 and 5 while only 2 is listed gives 1 and 5
                         // here.
                         return RunsWhere(r.source.universes,
                                          [&r](int universe) { return r.listed.count(universe) == 0; });
                       }),
    SourceFigure::Value("heard", [](const SourceReading& r) { return r.source.heardMillis; }).Age(),
    SourceFigure::Gauge("universe_count", "veltrane_discovery_source_universes",
                        "Universes that a source heard by discovery announces.",
                        [](const SourceReading& r) { return static_cast<int64_t>(r.source.universes.count()); })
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
    // Keys count from 1 by place in this reading, so they tell the sets of one snapshot apart but
    // do not identify a source.
    return Read(kSourceFigures, SourceReading{source, listed}, ++key);
  });
  return sets;
}

FigureRuns Unannounced(const SourceDirectory& directory, const std::set<int>& listed, int64_t nowMillis) {
  // Starts from all that is listed and strikes out what each source announces: with 1, 2 and 7
  // listed and sources announcing 1 and 7, 2 is left. When no source is heard, the whole list is
  // returned.
  std::set<int> unannounced = listed;
  for (const SourceDirectory::Source& source : directory.Sources(nowMillis)) {
    for (auto universe = unannounced.begin(); universe != unannounced.end();) {
      // The limit is checked first, so that no bit past it is tested; a listed universe at or
      // above it stays unannounced.
      bool announced =
          *universe < SourceDirectory::kUniverseLimit && source.universes.test(static_cast<size_t>(*universe));
      // Erasing invalidates the iterator, so the next one comes from erase itself; std::next
      // serves only for a universe that stays.
      universe = announced ? unannounced.erase(universe) : std::next(universe);
    }
  }
  return RunsOf(unannounced);
}
