// Reading settings from the configuration document: the value kinds and the global settings.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "sources.h"

namespace tinyxml2 {
class XMLElement;
}

constexpr const char* kConfigFileName = "Veltrane.xml";
constexpr int kExecutablePathSize = 512;
constexpr int kAddressTextSize = 100;
constexpr int kCopyToAddressSize = 1500;
constexpr int kDottedQuadSize = 16;  // "255.255.255.255" and its terminator

struct GlobalSettings {
  bool debug = false;
  bool quiet = false;
  bool statistics = false;
  int listenPort = 5568;
  int traceUniverse = -1;
  int traceController = -1;
  int bufferMultiplier = 2;
  int inputPacketGapMS = 50;
  bool uniquePortPerOutput = false;
  char copyToAddress[kCopyToAddressSize] = "";
  int statusPort = 0;  // 0: no status page
  char statusAddress[kDottedQuadSize] = "127.0.0.1";
  bool filterSources = false;  // AllowedSources is present: only its senders are heard
  std::vector<SourceRule> allowedSources;
  bool ignoreAlternateStartCodes = false;
  bool multicast = false;                         // join the E1.31 groups of the configured universes
  char multicastInterface[kDottedQuadSize] = "";  // empty: the kernel chooses
};

// What every controller, and each universe through its owner, takes from the global settings.
struct ForwardingOptions {
  bool debug = false;
  bool quiet = false;
  bool uniquePortPerOutput = false;
  int traceController = -1;
  int traceUniverse = -1;
  int inputPacketGapMS = 50;
  int listenPort = 5568;
  bool multicast = false;
};
ForwardingOptions ForwardingOptionsOf(const GlobalSettings& settings);

// One controller's settings, as read from its element.
struct ControllerSettings {
  int id = 0;
  int port = 5568;
  int ttl = 1;
  bool filterUnchangedPackets = true;
  bool trimUnchangedTrailingData = false;
  bool minimalHeader = false;
  long minMillisBetweenPackets = -1;
  int maxBurst = 1;
  int burstByteLimit = -1;
  long maximumMillisBetweenSends = -1;
  int brightness = 255;
  int whiteAdjustment = 255;
  char ipAddressText[kAddressTextSize] = "";
  bool trace = false;  // this is the controller named by TraceController
};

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

// Integers as atoi reads them, but saturated at the int range instead of wrapping.
int ParseInteger(const char* text);
long ParseLong(const char* text);

// The command-line flags, compared whole and ignoring case; anything else is ignored.
void ReadFlags(int argc, char** argv, GlobalSettings* settings);

// The configuration file beside the executable. Writes into `path` (kExecutablePathSize
// bytes) and prints the lines about the executable and the configuration path.
void FormConfigPath(char* path);
// The pure core of FormConfigPath: the directory of `executable` followed by the file name,
// or the bare file name when there is no directory or the result would not fit.
void ConfigPathFor(const char* executable, char* path, size_t size);

// Reads and echoes the global settings, in their fixed order. `root` is the Veltrane element.
void ReadGlobalSettings(const tinyxml2::XMLElement* root, GlobalSettings* settings);

// Whether `text` is a port number: digits only, 1 to 65535.
bool ParsePort(const char* text, int* port);
// Whether `text` is an IPv4 address written as four numbers 0 to 255 joined by dots.
bool IsDottedQuad(const char* text);

// Reads StatusPort and StatusAddress when they are present; a bad value prints one line
// naming it, and then there is no status page (statusPort stays 0).
void ReadStatusSettings(const tinyxml2::XMLElement* root, GlobalSettings* settings);

// Reads AllowedSources when it is present: each usable Source becomes a rule, each bad one
// is named in a line, and a list left empty says that every datagram will be refused.
void ReadAllowedSources(const tinyxml2::XMLElement* root, GlobalSettings* settings);

// Reads Multicast and MulticastInterface when they are present. An interface that is not
// an address of this machine is named in a line, and the kernel chooses instead.
void ReadMulticastSettings(const tinyxml2::XMLElement* root, GlobalSettings* settings);

// Reads CopyToIP into settings->copyToAddress and prints the line for a missing, empty or
// overlong text; true when there is an address text for the mirror to try.
bool ReadCopyToAddress(const tinyxml2::XMLElement* root, GlobalSettings* settings);

// Reads and echoes one controller's settings, in their fixed order.
void ReadControllerSettings(const tinyxml2::XMLElement* element, int traceController, ControllerSettings* settings);
// Walks the controller's universe list: each number is echoed and handed to `onTarget`
// before the next one is read. Entries without text are skipped.
void ReadTargetUniverses(const tinyxml2::XMLElement* element, const std::function<void(int)>& onTarget);
