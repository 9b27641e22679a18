// User-space instructions per datagram received, counted under callgrind.
#pragma once

#include <string>

#include "forwarders.h"

// A run under load less a run that only starts and stops, so that start-up is not charged
// to the datagrams. With a directory, the loaded run's profile is kept there for
// callgrind_annotate.
double InstructionsPerDatagram(Variant variant, const Offer& offer, int controllers, const std::string& keepIn);

// The counts of Veltrane and both baselines: they take a few minutes of their own.
int Instructions(const std::string& keepIn);
