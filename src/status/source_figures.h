// The figures of each source that universe discovery heard: its CID, name and universes,
// which of those no controller lists, and when it was last heard.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "figure_set.h"

class SourceDirectory;

const std::vector<FigureShape>& SourceShapes();

// Each source of `directory` heard by `nowMillis`, against the universes that `listed`
// holds.
std::vector<FigureSet> ReadSources(const SourceDirectory& directory, const std::set<int>& listed, int64_t nowMillis);

// The universes of `listed` that no source of `directory` announces.
FigureRuns Unannounced(const SourceDirectory& directory, const std::set<int>& listed, int64_t nowMillis);
