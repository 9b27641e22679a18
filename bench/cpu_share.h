// The smallest share of one core that each forwarder needs for a show.
#pragma once

// Runs each forwarder under a CPU quota and narrows the quota down to the smallest share of
// one core at which the show goes through whole: shows of `universes` (0: 1,024 and 2,048),
// spread and back to back. Needs root and the cpu controller of cgroup v1 or v2.
int CpuShareFigures(int universes);
