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

const char* MergedSourceName(const GlobalSettings& settings) {
  return settings.sourceName[0] != '\0' ? settings.sourceName : kMergedSourceName;
}
