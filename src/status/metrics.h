// The figures of a snapshot rendered, as the rows describe them: as JSON for the page, and
// as Prometheus text.
#pragma once

#include <string>

#include "figures.h"

// The JSON document of the page, with rates over the time from `before` to `now`.
std::string RenderJson(const StatusSnapshot& now, const StatusSnapshot& before);

// The figures in the Prometheus text exposition format.
std::string RenderMetrics(const StatusSnapshot& now);
