// What pacing buys a controller that cannot take a burst: `loadbench --slow-controller`.
#pragma once

// Prints the table; needs root for its network namespaces. Returns the exit status.
int SlowControllerFigures();
