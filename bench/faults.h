// The fault soak: a long show on a network that misbehaves.
#pragma once

// 2,048 universes at 40 frames a second, back to back, with garbage among them, to 64
// controllers in a namespace of their own, for `seconds`; meanwhile one controller's
// address disappears and returns, another stops reading, the sequencer pauses for a
// while, and a stranger sends frames from another namespace. `smoke` runs a short form
// with smaller figures. Prints a row per controller and the verdict; returns 0 when every
// target is met, and kSkippedExitCode when it could not run: it needs root for the
// namespaces.
int FaultSoak(double seconds, bool smoke);

// The exit status of a run that could not take place, which CTest reports as skipped.
constexpr int kSkippedExitCode = 77;
