// Taking the show down, in the reverse of its start.
#pragma once

#include "show.h"

// Takes the show down in the reverse of its start, once every intake loop has been told to
// stop: waits for them, completes the frames under way (a DDP frame with its PUSH, a
// synchronized pass with its packet), ends each stream that leaves under Veltrane's own
// source (merged and multicast output) with three Stream_Terminated packets, leaves every
// group and stops the page, telling the service manager.
void TakeDown(Show* show);
