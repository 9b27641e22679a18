// The figures of the tuning guide: what a controller gets for a given input rate, pacing
// gap, burst shape and keep-alive.
#pragma once

// Runs each setting in turn over loopback and prints a table per question; returns 0.
int PacingFigures();
