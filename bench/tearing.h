// How often a prop of many universes is shown torn, with and without synchronization.
#pragma once

// Runs each arrangement in turn over loopback and prints its table; returns 0.
int TearingFigures();
