// What the features cost the data path: the status page, merging, DDP and fan-out, each
// beside Veltrane without it.
#pragma once

#include <string>

// Veltrane with and without the status page, read once a second, taking turns.
int StatusCost();
// The 2,048-universe rows with MergeSources off and on in turn, and the instructions per
// datagram of each (their profiles kept in `keepIn` when given).
int MergeCost(const std::string& keepIn);
// The 2,048-universe rows taken as E1.31 and as Art-Net in turn, and the instructions per
// datagram of each.
int ArtNetCost();
// Sent to every controller as E1.31 and as Art-Net in turn, and the instructions of each.
int ArtNetOutCost();
// The same 2,048-universe show sent E1.31 and sent DDP in turn.
int DdpCost();
// 512 universes each to one controller, then each to two, in turn.
int FanOutCost();
// Without and with Gamma and a power budget on every controller, the budget passed by every
// other frame (the profiles kept in `keepIn` when given).
int ShapingCost(const std::string& keepIn);
