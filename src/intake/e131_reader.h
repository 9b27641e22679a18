// The E1.31 classifier: what one datagram on the E1.31 port is, with a data packet made
// into the frame it carries.
#pragma once

#include "reading.h"

// Reads `datagram`. A data packet becomes `datagram.store`'s datagram: where it is when it
// arrived there, a copy otherwise.
Reading ReadE131(const Datagram& datagram);
