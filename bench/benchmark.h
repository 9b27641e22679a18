// The whole benchmark: Veltrane beside both baselines, in every row.
#pragma once

// About fifteen minutes.
int Benchmark();
