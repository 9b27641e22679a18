// The whole benchmark: Veltrane beside both baselines, in every row.
#pragma once

// About twenty-five minutes.
int Benchmark();
