// The names of the values the configuration gives.
#include "settings.h"

const char* ProtocolName(Protocol protocol) {
  switch (protocol) {
    case Protocol::kDdp:
      return "DDP";
    case Protocol::kArtNet:
      return "Art-Net";
    default:
      return "E1.31";
  }
}
