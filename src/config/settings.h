// The values the configuration gives: the command-line flags, the global settings, each
// controller's settings, and the few globals a controller reads.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "ddp.h"
#include "source_rules.h"

constexpr int kAddressTextSize = 100;
constexpr int kCopyToAddressSize = 1500;
constexpr int kDottedQuadSize = 16;  // "255.255.255.255" and its terminator
constexpr int kArtNetNameSize = 18;  // an Art-Net short name and its terminator
constexpr int kSourceNameSize = 64;  // an E1.31 source name and its terminator

// The source name merged universes leave with.
constexpr const char* kMergedSourceName = "Veltrane";

// The command-line flags and the global settings. The defaults of those read from the
// file are in their rows, in global_rows.cpp.
struct GlobalSettings {
  bool debug = false;
  bool quiet = false;
  bool statistics = false;
  int listenPort = 0;
  int traceUniverse = 0;
  int traceController = 0;
  int bufferMultiplier = 0;
  int inputPacketGapMS = 0;
  bool uniquePortPerOutput = false;
  char copyToAddress[kCopyToAddressSize] = "";
  int statusPort = 0;  // 0: no status page
  char statusAddress[kDottedQuadSize] = "127.0.0.1";
  bool filterSources = false;  // AllowedSources is present: only its senders are heard
  std::vector<SourceRule> allowedSources;
  bool ignoreAlternateStartCodes = false;
  bool multicast = false;                         // join the E1.31 groups of the configured universes
  char multicastInterface[kDottedQuadSize] = "";  // empty: the kernel chooses
  bool mergeSources = false;                      // senders of a universe are told apart and merged
  int sourceTimeoutMS = 0;                        // how long a merged sender may be silent before it is lost
  // Veltrane's own CID, that merged universes and multicast output leave under: Veltrane is
  // their source, whichever sender wins, so that a receiver that follows E1.31's source
  // rules never sees one fall silent, nor one source with two sequences.
  std::array<unsigned char, 16> ownCid{};
  char sourceName[kSourceNameSize] = "";                // SourceName as set; empty when absent
  char ownName[kSourceNameSize] = "";                   // what multicast output and discovery are named
  char multicastOutputInterface[kDottedQuadSize] = "";  // empty: MulticastInterface's, or the routing table's
  bool discovery = false;    // the universes sent by multicast are announced, and the network's sources listed
  bool receiveSync = false;  // data that names a synchronization address waits for its packet
  bool fanOut = false;       // every controller that lists a universe receives it
  bool artNet = false;       // Art-Net is heard too, on its own port
  int artNetPort = 0;
  int artNetUniverseOffset = 0;  // Port-Address P is universe P + this
  int artNetPriority = 0;        // an Art-Net sender's, in a merge
  char artNetName[kArtNetNameSize] = "";
  bool artNetPoll = false;  // each Art-Net controller's node is polled for the Port-Addresses it takes
};

// What a controller's datagrams speak.
enum class Protocol { kE131, kDdp, kArtNet };
const char* ProtocolName(Protocol protocol);

// One controller's settings. Their defaults are in their rows, in controller_rows.cpp.
struct ControllerSettings {
  int id = 0;
  int port = 0;
  int ttl = 0;
  bool filterUnchangedPackets = false;
  bool trimUnchangedTrailingData = false;
  bool minimalHeader = false;
  long minMillisBetweenPackets = 0;
  int maxBurst = 0;
  int burstByteLimit = 0;
  long maximumMillisBetweenSends = 0;
  int brightness = 0;
  int whiteAdjustment = 0;
  char ipAddressText[kAddressTextSize] = "";
  int syncUniverse = 0;  // 0: the controller gets no synchronization packets
  Protocol protocol = Protocol::kE131;
  int channelsPerUniverse = Ddp::kDefaultChannelsPerUniverse;  // DDP: each universe's share of the channel space
  int ddpMaxData = Ddp::kMaxData;                              // DDP: octets of data per packet
  bool artSync = false;                                        // Art-Net: an ArtSync after each pass that sent data
  bool sendMulticast = false;  // E1.31: each universe to its group rather than to the address
  int multicastTtl = 1;
  int gammaHundredths = 0;                   // the levels' curve, 100 to 300; 0: none
  int maxMilliamps = 0;                      // the power budget; 0: none
  int milliampsPerChannelHundredths = 2000;  // what one channel draws at full level
};

// What a controller reads of the global settings, as it reads them: the planner of a
// reload replaces a controller whose view changed, and no other global reaches it.
struct ControllerGlobals {
  // The pause between pacing passes is taken up in place, and is left out.
  bool operator==(const ControllerGlobals& other) const {
    return fanOut == other.fanOut && traced == other.traced && listsTraced == other.listsTraced &&
           quiet == other.quiet && listenPort == other.listenPort && multicast == other.multicast &&
           artNetPort == other.artNetPort && artNetUniverseOffset == other.artNetUniverseOffset &&
           ownCid == other.ownCid && ownName == other.ownName && multicastInterface == other.multicastInterface;
  }
  bool fanOut = false;
  bool traced = false;           // it is the controller that TraceController names
  bool listsTraced = false;      // it lists the universe that TraceUniverse names
  bool quiet = false;            // -q: no spinner
  int listenPort = 0;            // what its feedback guard looks for
  int artNetPort = 0;            // and, with Art-Net input, this too; 0 without
  int artNetUniverseOffset = 0;  // what an Art-Net controller's universes were numbered with
  bool multicast = false;
  int inputPacketGapMS = 0;
  // A controller that sends by multicast: the source it sends as, and the address of the
  // interface it sends from (0: the routing table's choice). Left alone for any other.
  std::array<unsigned char, 16> ownCid{};
  std::string ownName;
  in_addr_t multicastInterface = 0;
};

// The name merged universes leave under: SourceName, or Veltrane's own.
const char* MergedSourceName(const GlobalSettings& settings);
