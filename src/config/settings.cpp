// The names of the values the configuration gives.
#include "settings.h"

const char* ProtocolName(Protocol protocol) { return protocol == Protocol::kDdp ? "DDP" : "E1.31"; }
