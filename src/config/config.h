// Reading the configuration: the value kinds, the table of settings, and the whole file
// read and checked before anything is built. Reading prints nothing: the lines it would
// print are kept in order, and start-up prints them where they belong.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "ddp.h"
#include "source_rules.h"
#include "values.h"

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

constexpr const char* kConfigFileName = "Veltrane.xml";
constexpr int kExecutablePathSize = 512;
constexpr int kAddressTextSize = 100;
constexpr int kCopyToAddressSize = 1500;
constexpr int kDottedQuadSize = 16;  // "255.255.255.255" and its terminator

// The command-line flags and the global settings. The defaults of those read from the
// file are in the table in config.cpp.
// The source name merged universes leave with.
constexpr const char* kMergedSourceName = "Veltrane";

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
  // The CID that merged universes leave under: Veltrane is their source, whichever sender
  // wins, so that a receiver that follows E1.31's source rules never sees one fall silent.
  std::array<unsigned char, 16> mergeCid{};
  bool receiveSync = false;  // data that names a synchronization address waits for its packet
  bool fanOut = false;       // every controller that lists a universe receives it
};

// What a controller's datagrams speak.
enum class Protocol { kE131, kDdp };
const char* ProtocolName(Protocol protocol);

// One controller's settings. Their defaults are in the table in config.cpp.
struct ControllerSettings {
  bool operator==(const ControllerSettings& other) const;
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
  bool trace = false;                                          // this is the controller named by TraceController
};

// Lines to print later, in the order in which they were added, each under the setting
// that was being read when it was added.
class Echo {
 public:
  // The setting that the lines added from now on belong to.
  void SetTopic(const char* topic) { _topic = topic; }
  // Adds one line, printf-style; the line break is added here.
  void Add(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Print() const;
  // Prints the lines of setting `topic` alone.
  void PrintTopic(const std::string& topic) const;
  const std::vector<std::string>& Lines() const { return _lines; }

 private:
  std::vector<std::string> _lines;
  std::vector<std::string> _topics;  // beside _lines
  const char* _topic = "";
};

// One entry of a controller's universe list.
struct TargetConfig {
  // Alike when they send the same input as the same number, or are both refused.
  bool operator==(const TargetConfig& other) const {
    return universe == other.universe && output == other.output && refused == other.refused && shared == other.shared;
  }
  int universe = 0;      // the input universe
  int output = 0;        // the number it leaves as: its own unless As renames it
  Echo echo;             // printed after the entry's own line: its renaming, or why not
  bool refused = false;  // another input already leaves as `output`: this one is not sent
  // With UniquePortPerOutput and without FanOut, the universe's one socket sends to the
  // first E1.31 controller that lists it, whichever controller hands it out; empty
  // otherwise.
  struct SharedSocket {
    bool operator==(const SharedSocket& other) const {
      return address == other.address && port == other.port && ttl == other.ttl;
    }
    std::string address;
    int port = 0;
    int ttl = 0;
  } shared;
};

// One controller element, read: its settings, its targets in document order, and the
// lines that echo its settings.
struct ControllerConfig {
  ControllerSettings settings;
  std::vector<TargetConfig> targets;
  Echo echo;
};

// The whole file, read and checked.
struct Configuration {
  GlobalSettings globals;
  Echo globalEcho;  // printed before the controllers are built
  std::vector<ControllerConfig> controllers;
  Echo mirrorEcho;            // the CopyToIP lines, printed when the mirror is set up
  bool mirrorWanted = false;  // CopyToIP has an address text for the mirror to try
};

// Reads the configuration under `root` (the Veltrane element), starting from the flags in
// `flags`. `interfaces` are this machine's addresses, against which MulticastInterface is
// checked.
Configuration ReadConfiguration(const tinyxml2::XMLElement* root, const GlobalSettings& flags,
                                const std::vector<in_addr_t>& interfaces);

// Loads the file at `path` into `document` and returns its Veltrane element. Without one,
// returns null and writes to *cause the line that says why: the file cannot be read, it is
// not well-formed, or its root element has another name.
const tinyxml2::XMLElement* LoadConfiguration(const char* path, tinyxml2::XMLDocument* document, std::string* cause);

// The value kinds. Each reads the first direct child of `parent` named `name` and
// returns whether that element is present; the value changes only when it has text.
bool ReadInteger(const tinyxml2::XMLElement* parent, const char* name, int* value);
bool ReadLong(const tinyxml2::XMLElement* parent, const char* name, long* value);
bool ReadByte(const tinyxml2::XMLElement* parent, const char* name, int* value);
bool ReadOnWord(const tinyxml2::XMLElement* parent, const char* name, bool* value);
bool ReadOffWord(const tinyxml2::XMLElement* parent, const char* name, bool* value);
// Copies the text into `value` when it fits with its terminator; a longer text is
// refused (the value stays as it was) and *tooLong is set.
bool ReadAddress(const tinyxml2::XMLElement* parent, const char* name, char* value, size_t size, bool* tooLong);

// The text of the first direct child of that name, or null when it is absent or empty.
const char* ChildText(const tinyxml2::XMLElement* parent, const char* name);

// The command-line flags, compared whole and ignoring case; anything else is ignored.
void ReadFlags(int argc, char** argv, GlobalSettings* settings);

// The configuration file beside the executable. Writes into `path` (kExecutablePathSize
// bytes) and prints the lines about the executable and the configuration path.
void FormConfigPath(char* path);
// The pure core of FormConfigPath: the directory of `executable` followed by the file name,
// or the bare file name when there is no directory or the result would not fit.
void ConfigPathFor(const char* executable, char* path, size_t size);
