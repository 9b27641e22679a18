// What a reload costs a running show, and many reloads under load.
#pragma once

// Gaps at 64 controllers while a reload changes one and adds a universe to another, then
// `reloads` reloads under load.
int ReloadCost(int reloads);
