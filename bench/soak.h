// A soak run with pass/fail checks.
#pragma once

// 512 universes at 40 fps with garbage among them, to four controllers, for `seconds`.
int Soak(double seconds);
