// Reloading the show: what changed in the configuration is applied while the show goes on.
#pragma once

#include "show.h"

// Reads the configuration file at `path` again and applies what changed, printing what it
// does. A file that would not start the program changes nothing. Runs on one thread at a
// time, while the intake and the controllers run.
void Reload(Show* show, const char* path);
