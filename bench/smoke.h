// Each piece of the benchmark once, briefly, for the test run.
#pragma once

// The sender, the receivers, the targets and the readings.
int Smoke();
