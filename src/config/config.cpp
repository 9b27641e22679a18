// Reading the configuration: the value kinds, the table of settings, and the whole file.
#include "config.h"

#include <arpa/inet.h>
#include <strings.h>
#include <systemd/sd-id128.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "packet.h"

using tinyxml2::XMLElement;

const char* ProtocolName(Protocol protocol) { return protocol == Protocol::kDdp ? "DDP" : "E1.31"; }

const char* ChildText(const XMLElement* parent, const char* name) {
  const XMLElement* element = parent->FirstChildElement(name);
  return element == nullptr ? nullptr : element->GetText();
}

// Looks the element up and hands its text, when it has any, to `store`.
template <typename Store>
static bool ReadText(const XMLElement* parent, const char* name, Store store) {
  const XMLElement* element = parent->FirstChildElement(name);
  if (element == nullptr) return false;
  const char* text = element->GetText();
  if (text != nullptr) store(text);
  return true;
}

bool ReadInteger(const XMLElement* parent, const char* name, int* value) {
  return ReadText(parent, name, [value](const char* text) { *value = ParseInteger(text); });
}

bool ReadLong(const XMLElement* parent, const char* name, long* value) {
  return ReadText(parent, name, [value](const char* text) { *value = ParseLong(text); });
}

bool ReadByte(const XMLElement* parent, const char* name, int* value) {
  return ReadText(parent, name, [value](const char* text) {
    *value = static_cast<int>(static_cast<unsigned long>(ParseLong(text)) & 0xFF);
  });
}

bool ReadOnWord(const XMLElement* parent, const char* name, bool* value) {
  return ReadText(parent, name, [value](const char* text) {
    if (strcasecmp(text, "true") == 0) *value = true;
  });
}

bool ReadOffWord(const XMLElement* parent, const char* name, bool* value) {
  return ReadText(parent, name, [value](const char* text) {
    if (strcasecmp(text, "false") == 0) *value = false;
  });
}

bool ReadAddress(const XMLElement* parent, const char* name, char* value, size_t size, bool* tooLong) {
  *tooLong = false;
  return ReadText(parent, name, [=](const char* text) {
    size_t length = strlen(text);
    if (length >= size) {
      *tooLong = true;
      return;
    }
    memcpy(value, text, length + 1);
  });
}

void ReadFlags(int argc, char** argv, GlobalSettings* settings) {
  for (int i = 1; i < argc; ++i) {
    if (strcasecmp(argv[i], "-d") == 0) settings->debug = true;
    if (strcasecmp(argv[i], "-q") == 0) settings->quiet = true;
    if (strcasecmp(argv[i], "-s") == 0) settings->statistics = true;
  }
}

void ConfigPathFor(const char* executable, char* path, size_t size) {
  const char* slash = strrchr(executable, '/');
  size_t directory = slash == nullptr ? 0 : static_cast<size_t>(slash - executable) + 1;
  if (directory + strlen(kConfigFileName) + 1 > size) directory = 0;
  memmove(path, executable, directory);
  snprintf(path + directory, size - directory, "%s", kConfigFileName);
}

void FormConfigPath(char* path) {
  char executable[kExecutablePathSize];
  ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
  if (length < 0) {
    printf("Error reading the executable path : %d. Looking for %s in the working directory.\n", errno,
           kConfigFileName);
    length = 0;
  } else if (length == static_cast<ssize_t>(sizeof executable - 1)) {
    // readlink truncates silently: a path that fills the buffer may be cut short.
    printf("The executable path is longer than %d characters. Looking for %s in the working directory.\n",
           kExecutablePathSize - 2, kConfigFileName);
    length = 0;
  }
  executable[length] = '\0';
  if (length > 0) printf("Runnning %s\n", executable);
  ConfigPathFor(executable, path, kExecutablePathSize);
  printf("Config file %s\n", path);
}

void Echo::Add(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  char line[2048];
  // The analyzer takes a va_list handed on after va_start for an uninitialized one.
  int length = vsnprintf(line, sizeof line, format, arguments);  // NOLINT(clang-analyzer-valist.Uninitialized)
  va_end(arguments);
  if (length < 0) return;
  _lines.emplace_back(line, std::min<size_t>(static_cast<size_t>(length), sizeof line - 1));
  _lines.back() += '\n';
  _topics.emplace_back(_topic);
}

void Echo::Print() const {
  for (const std::string& line : _lines) fputs(line.c_str(), stdout);
}

void Echo::PrintTopic(const std::string& topic) const {
  for (size_t i = 0; i < _lines.size(); ++i) {
    if (_topics[i] == topic) fputs(_lines[i].c_str(), stdout);
  }
}

bool ControllerSettings::operator==(const ControllerSettings& other) const {
  return id == other.id && port == other.port && ttl == other.ttl &&
         filterUnchangedPackets == other.filterUnchangedPackets &&
         trimUnchangedTrailingData == other.trimUnchangedTrailingData && minimalHeader == other.minimalHeader &&
         minMillisBetweenPackets == other.minMillisBetweenPackets && maxBurst == other.maxBurst &&
         burstByteLimit == other.burstByteLimit && maximumMillisBetweenSends == other.maximumMillisBetweenSends &&
         brightness == other.brightness && whiteAdjustment == other.whiteAdjustment &&
         strcmp(ipAddressText, other.ipAddressText) == 0 && syncUniverse == other.syncUniverse &&
         protocol == other.protocol && channelsPerUniverse == other.channelsPerUniverse &&
         ddpMaxData == other.ddpMaxData && trace == other.trace;
}

namespace {
// What reading MulticastInterface checks against, handed in so that reading never asks
// the network itself.
struct Context {
  const std::vector<in_addr_t>& interfaces;
};

enum class Kind {
  kInteger,
  kLong,
  kByte,
  kOnWord,
  kOffWord,
  kEcho,    // no element of its own: prints the value of an earlier row again, here
  kCustom,  // read by the row's own function
};

// The field of a settings record that a row fills.
template <typename Settings>
struct Field {
  constexpr Field() = default;
  // Implicit, so that a row names its field as plainly as &ControllerSettings::port.
  // cppcheck-suppress noExplicitConstructor
  constexpr Field(int Settings::*member) : integer(member) {}
  // cppcheck-suppress noExplicitConstructor
  constexpr Field(long Settings::*member) : number(member) {}
  // cppcheck-suppress noExplicitConstructor
  constexpr Field(bool Settings::*member) : flag(member) {}

  long Get(const Settings& settings) const {
    if (integer != nullptr) return settings.*integer;
    if (number != nullptr) return settings.*number;
    return settings.*flag ? 1 : 0;
  }
  void Set(Settings* settings, long value) const {
    if (integer != nullptr) {
      settings->*integer = static_cast<int>(value);
    } else if (number != nullptr) {
      settings->*number = value;
    } else {
      settings->*flag = value != 0;
    }
  }

  int Settings::*integer = nullptr;
  long Settings::*number = nullptr;
  bool Settings::*flag = nullptr;
};

constexpr long kNoMinimum = LONG_MIN;

// One setting: its element, kind, default and range, and the lines it prints. `Target` is
// what is being read (the whole configuration or one controller), `Settings` its record.
template <typename Target, typename Settings>
struct Row {
  const char* name;
  Kind kind;
  Field<Settings> field{};
  long defaultValue = 0;
  // Printed when the element is present, with the value now stored.
  const char* presentLine = nullptr;
  // Printed when the element is absent, with the controller's Id.
  const char* absentLine = nullptr;
  // Printed in every case, with the value now stored.
  const char* everyLine = nullptr;
  // A value below `minimum` is replaced by it, after `belowLine` (with the controller's Id).
  long minimum = kNoMinimum;
  const char* belowLine = nullptr;
  // Printed when the element has text, with the text as written.
  const char* textLine = nullptr;
  void (*custom)(const XMLElement* parent, Target* target, const Context& context) = nullptr;
};

// A row read by its own function.
template <typename Target, typename Settings>
constexpr Row<Target, Settings> CustomRow(const char* name, void (*read)(const XMLElement*, Target*, const Context&)) {
  Row<Target, Settings> row{name, Kind::kCustom};
  row.custom = read;
  return row;
}

// The value of `text` read as `kind` into `field`: on- and off-words change the value only
// when they are their own word.
template <typename Settings>
void Store(Kind kind, const char* text, const Field<Settings>& field, Settings* settings) {
  switch (kind) {
    case Kind::kInteger:
      field.Set(settings, ParseInteger(text));
      break;
    case Kind::kLong:
      field.Set(settings, ParseLong(text));
      break;
    case Kind::kByte:
      field.Set(settings, static_cast<long>(static_cast<unsigned long>(ParseLong(text)) & 0xFF));
      break;
    case Kind::kOnWord:
      if (strcasecmp(text, "true") == 0) field.Set(settings, 1);
      break;
    case Kind::kOffWord:
      if (strcasecmp(text, "false") == 0) field.Set(settings, 0);
      break;
    case Kind::kEcho:
    case Kind::kCustom:
      break;
  }
}

GlobalSettings& SettingsOf(Configuration* configuration) { return configuration->globals; }
Echo& EchoOf(Configuration* configuration) { return configuration->globalEcho; }
ControllerSettings& SettingsOf(ControllerConfig* controller) { return controller->settings; }
Echo& EchoOf(ControllerConfig* controller) { return controller->echo; }
int IdOf(Configuration*) { return 0; }
int IdOf(ControllerConfig* controller) { return controller->settings.id; }

template <typename Target, typename Settings, size_t kRows>
void ReadRows(const XMLElement* parent, const Row<Target, Settings> (&rows)[kRows], Target* target,
              const Context& context) {
  Settings& settings = SettingsOf(target);
  for (const auto& row : rows) {
    if (row.kind != Kind::kEcho && row.kind != Kind::kCustom) row.field.Set(&settings, row.defaultValue);
  }
  Echo& echo = EchoOf(target);
  for (const auto& row : rows) {
    echo.SetTopic(row.name);
    if (row.kind == Kind::kCustom) {
      row.custom(parent, target, context);
      continue;
    }
    if (row.kind == Kind::kEcho) {
      echo.Add(row.everyLine, row.field.Get(settings));
      continue;
    }
    const XMLElement* element = parent->FirstChildElement(row.name);
    const char* text = element == nullptr ? nullptr : element->GetText();
    if (text != nullptr) Store(row.kind, text, row.field, &settings);
    if (element != nullptr && row.field.Get(settings) < row.minimum) {
      echo.Add(row.belowLine, IdOf(target));
      row.field.Set(&settings, row.minimum);
    }
    if (element == nullptr) {
      if (row.absentLine != nullptr) echo.Add(row.absentLine, IdOf(target));
    } else {
      if (row.presentLine != nullptr) echo.Add(row.presentLine, row.field.Get(settings));
      if (row.textLine != nullptr && text != nullptr) echo.Add(row.textLine, text);
    }
    if (row.everyLine != nullptr) echo.Add(row.everyLine, row.field.Get(settings));
  }
}

using GlobalRow = Row<Configuration, GlobalSettings>;
using ControllerRow = Row<ControllerConfig, ControllerSettings>;
constexpr auto GlobalCustom = CustomRow<Configuration, GlobalSettings>;
constexpr auto ControllerCustom = CustomRow<ControllerConfig, ControllerSettings>;

void ReadStatusSettings(const XMLElement* root, Configuration* configuration, const Context&) {
  GlobalSettings& settings = configuration->globals;
  const XMLElement* portElement = root->FirstChildElement("StatusPort");
  if (portElement == nullptr) return;
  const char* portText = portElement->GetText();
  int port = 0;
  if (!ParsePort(portText, &port)) {
    configuration->globalEcho.Add("**** StatusPort '%s' is not a port from 1 to 65535 ... no status page.",
                                  portText == nullptr ? "" : portText);
    return;
  }
  if (const XMLElement* addressElement = root->FirstChildElement("StatusAddress")) {
    const char* addressText = addressElement->GetText();
    if (!IsDottedQuad(addressText)) {
      configuration->globalEcho.Add(
          "**** StatusAddress '%s' is not an IPv4 address such as 127.0.0.1 ... no status page.",
          addressText == nullptr ? "" : addressText);
      return;
    }
    snprintf(settings.statusAddress, sizeof settings.statusAddress, "%s", addressText);
  }
  settings.statusPort = port;
}

void ReadAllowedSources(const XMLElement* root, Configuration* configuration, const Context&) {
  GlobalSettings& settings = configuration->globals;
  const XMLElement* list = root->FirstChildElement("AllowedSources");
  if (list == nullptr) return;
  settings.filterSources = true;
  std::string accepted;
  for (const XMLElement* source = list->FirstChildElement("Source"); source != nullptr;
       source = source->NextSiblingElement("Source")) {
    const char* text = source->GetText();
    SourceRule rule;
    if (!ParseSourceRule(text, &rule)) {
      configuration->globalEcho.Add(
          "**** AllowedSources entry '%s' is not an IPv4 address or address/prefix ... ignored.",
          text == nullptr ? "" : text);
      continue;
    }
    settings.allowedSources.push_back(rule);
    accepted += " " + SourceRuleText(rule);
  }
  if (settings.allowedSources.empty()) {
    configuration->globalEcho.Add("**** AllowedSources has no usable Source: every datagram will be refused.");
  } else {
    configuration->globalEcho.Add("Accepting datagrams only from:%s", accepted.c_str());
  }
}

// An interface that is not an address of this machine is named in a line, and the kernel
// chooses instead.
void ReadMulticastInterface(const XMLElement* root, Configuration* configuration, const Context& context) {
  GlobalSettings& settings = configuration->globals;
  const XMLElement* element = root->FirstChildElement("MulticastInterface");
  if (element == nullptr || !settings.multicast) return;
  const char* text = element->GetText();
  in_addr address{};
  if (!IsDottedQuad(text) || inet_aton(text, &address) == 0 ||
      std::find(context.interfaces.begin(), context.interfaces.end(), address.s_addr) == context.interfaces.end()) {
    configuration->globalEcho.Add(
        "**** MulticastInterface '%s' is not an address of this machine ... the kernel chooses the interface.",
        text == nullptr ? "" : text);
    return;
  }
  snprintf(settings.multicastInterface, sizeof settings.multicastInterface, "%s", text);
}

// `text` as 16 octets: 32 hexadecimal digits, with or without the dashes of a UUID.
bool ParseCid(const char* text, std::array<unsigned char, 16>* cid) {
  size_t digits = 0;
  for (const char* at = text; *at != '\0'; ++at) {
    if (*at == '-') continue;
    int value = isdigit(static_cast<unsigned char>(*at))    ? *at - '0'
                : isxdigit(static_cast<unsigned char>(*at)) ? tolower(static_cast<unsigned char>(*at)) - 'a' + 10
                                                            : -1;
    if (value < 0 || digits == 2 * cid->size()) return false;
    (*cid)[digits / 2] = static_cast<unsigned char>(digits % 2 == 0 ? value << 4 : (*cid)[digits / 2] | value);
    ++digits;
  }
  return digits == 2 * cid->size();
}

// Stable across restarts and reloads: set, or this machine's own, derived from its machine
// ID so that two machines of one show never share it.
void ReadMergeCid(const XMLElement* root, Configuration* configuration) {
  // Names Veltrane's merged output among the IDs derived from the machine's.
  constexpr sd_id128_t kMergeApplication =
      SD_ID128_MAKE(5e, 0c, 41, 7a, 93, 2b, 4f, d6, 8a, 17, c4, 60, 2d, b9, 3e, 81);
  std::array<unsigned char, 16>& cid = configuration->globals.mergeCid;
  const XMLElement* element = root->FirstChildElement("MergeCID");
  const char* text = element == nullptr ? nullptr : element->GetText();
  bool set = text != nullptr && ParseCid(text, &cid);
  if (element != nullptr && !set) {
    configuration->globalEcho.Add("**** MergeCID '%s' is not 32 hexadecimal digits ... this machine's own used.",
                                  text == nullptr ? "" : text);
  }
  if (!set) {
    sd_id128_t derived = kMergeApplication;
    sd_id128_get_machine_app_specific(kMergeApplication, &derived);
    std::copy(std::begin(derived.bytes), std::end(derived.bytes), cid.begin());
  }
  sd_id128_t shown;
  std::copy(cid.begin(), cid.end(), std::begin(shown.bytes));
  char uuid[SD_ID128_UUID_STRING_MAX];
  configuration->globalEcho.Add("Merged universes leave from source \"%s\", CID %s.", kMergedSourceName,
                                sd_id128_to_uuid_string(shown, uuid));
}

// The timeout is read only with merging on: without it, nothing uses it.
void ReadMergeSettings(const XMLElement* root, Configuration* configuration, const Context&) {
  constexpr int kDefaultTimeout = 2500;  // how long a receiver waits before it calls a sender lost
  constexpr long kShortestTimeout = 100;
  constexpr long kLongestTimeout = 60000;
  GlobalSettings& settings = configuration->globals;
  settings.sourceTimeoutMS = kDefaultTimeout;
  if (!ReadOnWord(root, "MergeSources", &settings.mergeSources) || !settings.mergeSources) return;
  if (const XMLElement* element = root->FirstChildElement("SourceTimeoutMS")) {
    const char* text = element->GetText();
    long value = text == nullptr ? 0 : ParseLong(text);
    if (value < kShortestTimeout || value > kLongestTimeout) {
      configuration->globalEcho.Add("**** SourceTimeoutMS '%s' is not from %ld to %ld ... %d used.",
                                    text == nullptr ? "" : text, kShortestTimeout, kLongestTimeout, kDefaultTimeout);
    } else {
      settings.sourceTimeoutMS = static_cast<int>(value);
    }
  }
  configuration->globalEcho.Add(
      "Merging sources: the highest priority wins, the highest level at equal priority; a source is lost after %d "
      "ms.",
      settings.sourceTimeoutMS);
  ReadMergeCid(root, configuration);
}

// Off, it prints nothing: synchronization packets are then not data, as they always were.
void ReadReceiveSync(const XMLElement* root, Configuration* configuration, const Context&) {
  GlobalSettings& settings = configuration->globals;
  if (!ReadOnWord(root, "ReceiveSync", &settings.receiveSync) || !settings.receiveSync) return;
  configuration->globalEcho.Add(
      "Receiving synchronization: data that names a synchronization address is held until its synchronization "
      "packet arrives.");
}

// Off, it prints nothing: a universe then feeds the first controller that lists it.
void ReadFanOut(const XMLElement* root, Configuration* configuration, const Context&) {
  if (!ReadOnWord(root, "FanOut", &configuration->globals.fanOut) || !configuration->globals.fanOut) return;
  configuration->globalEcho.Add("Fan-out: every controller that lists a universe receives it.");
}

// Its lines belong to the mirror's set-up, which comes after the controllers.
void ReadCopyToAddress(const XMLElement* root, Configuration* configuration, const Context&) {
  GlobalSettings& settings = configuration->globals;
  Echo& echo = configuration->mirrorEcho;
  bool tooLong = false;
  if (!ReadAddress(root, "CopyToIP", settings.copyToAddress, sizeof settings.copyToAddress, &tooLong) ||
      ChildText(root, "CopyToIP") == nullptr) {
    echo.Add("Copy to IP address to not found in XML file.");
    return;
  }
  if (tooLong) {
    echo.Add("Copy to IP address longer than %d characters ... not copying.", kCopyToAddressSize - 1);
    return;
  }
  if (settings.copyToAddress[0] == '\0') {
    echo.Add("Not copying to IP Address '%s'", settings.copyToAddress);
    return;
  }
  configuration->mirrorWanted = true;
}

// The global settings in the order in which they are read and echoed. Port is looked for
// first, but its value is echoed after InputPacketGapMS. Settings that are not part of
// every configuration print nothing when they are absent.
const GlobalRow kGlobalRows[] = {
    {"Port", Kind::kInteger, &GlobalSettings::listenPort, 5568, nullptr, "Port to listen to not found in XML file."},
    {"TraceUniverse", Kind::kInteger, &GlobalSettings::traceUniverse, -1},
    {"TraceController", Kind::kInteger, &GlobalSettings::traceController, -1},
    {"BufferMultiplier", Kind::kInteger, &GlobalSettings::bufferMultiplier, 2, nullptr, nullptr,
     "BufferMultiplier=%ld.", 2, "**** BufferMultiplier less than 2 wont work ... value overridden."},
    // A negative pause would sleep for a near-endless time.
    {"InputPacketGapMS", Kind::kInteger, &GlobalSettings::inputPacketGapMS, 50, nullptr, nullptr,
     "InputPacketGapMS=%ld.", 0, "**** InputPacketGapMS less than 0 wont work ... value overridden."},
    {"Port", Kind::kEcho, &GlobalSettings::listenPort, 0, nullptr, nullptr, "Listen port %ld"},
    {"UniquePortPerOutput", Kind::kOnWord, &GlobalSettings::uniquePortPerOutput, 0, nullptr,
     "UniquePortPerOutput not found in XML file.", nullptr, kNoMinimum, nullptr, "Unique port per output: %s"},
    GlobalCustom("StatusPort", ReadStatusSettings),
    GlobalCustom("AllowedSources", ReadAllowedSources),
    // Off, it prints nothing: the line that says how many groups were joined is its echo.
    {"Multicast", Kind::kOnWord, &GlobalSettings::multicast, 0},
    GlobalCustom("MulticastInterface", ReadMulticastInterface),
    {"IgnoreAlternateStartCodes", Kind::kOnWord, &GlobalSettings::ignoreAlternateStartCodes, 0, nullptr, nullptr,
     nullptr, kNoMinimum, nullptr, "Ignore alternate start codes: %s"},
    GlobalCustom("MergeSources", ReadMergeSettings),
    GlobalCustom("ReceiveSync", ReadReceiveSync),
    GlobalCustom("FanOut", ReadFanOut),
    GlobalCustom("CopyToIP", ReadCopyToAddress),
};

void ReadIpAddress(const XMLElement* element, ControllerConfig* controller, const Context&) {
  ControllerSettings& settings = controller->settings;
  bool tooLong = false;
  ReadAddress(element, "IPAddress", settings.ipAddressText, sizeof settings.ipAddressText, &tooLong);
  if (tooLong) {
    controller->echo.Add("IP address of controller %d longer than %d characters ... ignored.", settings.id,
                         kAddressTextSize - 1);
  }
}

#define SETTING_LINE "                   "
// A setting of DDP alone: on a DDP controller a number from 1 to `highest`, or the default
// with a line; on any other it is named in a line and left alone.
void ReadDdpNumber(const XMLElement* element, const char* name, int highest, ControllerConfig* controller, int* value) {
  const XMLElement* child = element->FirstChildElement(name);
  if (child == nullptr) return;
  const ControllerSettings& settings = controller->settings;
  if (settings.protocol != Protocol::kDdp) {
    controller->echo.Add("**** %s of controller %d applies to DDP alone ... ignored.", name, settings.id);
    return;
  }
  const char* text = child->GetText();
  if (!ParseNumberUpTo(text, highest, value)) {
    controller->echo.Add("**** %s '%s' of controller %d is not a number from 1 to %d ... %d used.", name,
                         text == nullptr ? "" : text, settings.id, highest, *value);
  }
}

// Read after the settings that DDP has no use for: a DDP controller names each one that is
// on, and switches it off.
void ReadProtocol(const XMLElement* element, ControllerConfig* controller, const Context&) {
  ControllerSettings& settings = controller->settings;
  if (const XMLElement* protocolElement = element->FirstChildElement("Protocol")) {
    const char* text = protocolElement->GetText();
    if (text != nullptr && strcasecmp(text, "DDP") == 0) {
      settings.protocol = Protocol::kDdp;
    } else if (text == nullptr || strcasecmp(text, "E1.31") != 0) {
      controller->echo.Add("**** Protocol '%s' of controller %d is neither E1.31 nor DDP ... sending E1.31.",
                           text == nullptr ? "" : text, settings.id);
    }
    controller->echo.Add(SETTING_LINE "Protocol: %s", ProtocolName(settings.protocol));
  }
  ReadDdpNumber(element, "ChannelsPerUniverse", E131::kMaxSlots, controller, &settings.channelsPerUniverse);
  ReadDdpNumber(element, "DDPMaxData", Ddp::kMaxData, controller, &settings.ddpMaxData);
  if (settings.protocol != Protocol::kDdp) return;
  controller->echo.Add(SETTING_LINE "Channels per universe: %d", settings.channelsPerUniverse);
  controller->echo.Add(SETTING_LINE "DDP data per packet: %d", settings.ddpMaxData);
  if (element->FirstChildElement("Port") == nullptr) {
    settings.port = Ddp::kPort;
    controller->echo.Add(SETTING_LINE "Send to port: %d, DDP's own, as Port is absent", Ddp::kPort);
  }
  if (settings.trimUnchangedTrailingData) {
    controller->echo.Add("**** TrimUnchangedTrailingData of controller %d does not apply to DDP ... ignored.",
                         settings.id);
    settings.trimUnchangedTrailingData = false;
  }
  if (settings.minimalHeader) {
    controller->echo.Add("**** MinimalHeader of controller %d does not apply to DDP ... ignored.", settings.id);
    settings.minimalHeader = false;
  }
}

// Read after MinimalHeader, whose form has no field for the address, and after Protocol.
void ReadSyncUniverse(const XMLElement* element, ControllerConfig* controller, const Context&) {
  ControllerSettings& settings = controller->settings;
  const XMLElement* syncElement = element->FirstChildElement("SyncUniverse");
  if (syncElement == nullptr) return;
  if (settings.protocol == Protocol::kDdp) {
    controller->echo.Add(
        "**** SyncUniverse of controller %d does not apply to DDP, whose PUSH shows each frame whole ... ignored.",
        settings.id);
    return;
  }
  const char* text = syncElement->GetText();
  int universe = 0;
  if (!ParseUniverse(text, &universe)) {
    controller->echo.Add(
        "**** SyncUniverse '%s' of controller %d is not a universe from 1 to 63999 ... not synchronizing.",
        text == nullptr ? "" : text, settings.id);
    return;
  }
  if (settings.minimalHeader) {
    controller->echo.Add(
        "**** SyncUniverse of controller %d needs the full header, and MinimalHeader is set ... not synchronizing.",
        settings.id);
    return;
  }
  settings.syncUniverse = universe;
  controller->echo.Add(SETTING_LINE "Synchronization universe: %d", universe);
}

// One controller's settings, in the order in which they are read and echoed. Without an Id
// the controller is 0: -1 would make it the traced controller whenever no trace
// controller is configured.
const ControllerRow kControllerRows[] = {
    {"Id", Kind::kInteger, &ControllerSettings::id, 0, "               Controller created Id: %ld",
     "Error reading controller id."},
    {"Port", Kind::kInteger, &ControllerSettings::port, 5568, SETTING_LINE "Send to port: %ld",
     "Error reading port for controller %d."},
    {"FilterUnchangedPackets", Kind::kOffWord, &ControllerSettings::filterUnchangedPackets, 1,
     SETTING_LINE "Filter unchanged packets: %ld", "Error reading Filter Unchanged Packets setting for controller %d."},
    {"TrimUnchangedTrailingData", Kind::kOnWord, &ControllerSettings::trimUnchangedTrailingData, 0,
     SETTING_LINE "Trim unchanged bytes: %ld", "Error reading Trim Unchanged Bytes setting for controller %d."},
    {"MinimalHeader", Kind::kOnWord, &ControllerSettings::minimalHeader, 0, SETTING_LINE "Minimal header: %ld",
     "Error reading Minimal Header setting for controller %d."},
    {"TTL", Kind::kInteger, &ControllerSettings::ttl, 1, SETTING_LINE "TTL: %ld", "Error TTL for controller %d."},
    // A negative pause other than "none" would sleep for a near-endless time.
    {"MinMillisBetweenPackets", Kind::kLong, &ControllerSettings::minMillisBetweenPackets, -1,
     SETTING_LINE "Min millisecs between packets: %ld",
     "Error reading Minimum Milliseconds Between Packets setting for controller %d.", nullptr, -1,
     "**** MinMillisBetweenPackets less than -1 wont work for controller %d ... value overridden."},
    {"MaxBurst", Kind::kInteger, &ControllerSettings::maxBurst, 1, SETTING_LINE "Max burst packets: %ld",
     "Error reading Max Burst setting for controller %d."},
    {"BurstByteLimit", Kind::kInteger, &ControllerSettings::burstByteLimit, -1,
     SETTING_LINE "Burst packet byte limit: %ld", "Error reading Burst Byte Limit setting for controller %d."},
    {"MaximumMillisBetweenSends", Kind::kLong, &ControllerSettings::maximumMillisBetweenSends, -1,
     SETTING_LINE "Max millisecs between mandatory sends: %ld",
     "Error reading Maximum Milliseconds Between Sends setting for controller %d."},
    {"Brightness", Kind::kByte, &ControllerSettings::brightness, 255, SETTING_LINE "Brightness: %ld",
     "Error reading Brightness setting for controller %d."},
    {"WhiteAdjustment", Kind::kByte, &ControllerSettings::whiteAdjustment, 255, SETTING_LINE "WhiteAdjustment: %ld",
     "Error reading WhiteAdjustment setting for controller %d."},
    ControllerCustom("IPAddress", ReadIpAddress),
    ControllerCustom("Protocol", ReadProtocol),
    ControllerCustom("SyncUniverse", ReadSyncUniverse),
};

// The list rule: from the first child named `first`, every following sibling element.
template <typename Visit>
void ForEachListed(const XMLElement* container, const char* first, Visit visit) {
  if (container == nullptr) return;
  for (const XMLElement* entry = container->FirstChildElement(first); entry != nullptr;
       entry = entry->NextSiblingElement()) {
    visit(entry);
  }
}

// The number that the As attribute of `entry` gives `target` to leave as. A DDP controller
// places universes by their order in the list, so it has no use for one.
void ReadOutputNumber(const XMLElement* entry, const ControllerSettings& settings, TargetConfig* target) {
  target->output = target->universe;
  const char* text = entry->Attribute("As");
  if (text == nullptr) return;
  if (settings.protocol == Protocol::kDdp) {
    target->echo.Add("**** As of universe %d of controller %d does not apply to DDP ... ignored.", target->universe,
                     settings.id);
  } else if (!ParseUniverse(text, &target->output)) {
    target->echo.Add("**** As '%s' of universe %d of controller %d is not a universe from 1 to 63999 ... not renamed.",
                     text, target->universe, settings.id);
  } else {
    target->echo.Add(SETTING_LINE "Sent as universe: %d", target->output);
  }
}

// Two inputs that left as one universe would be indistinguishable at the controller: the
// later one is refused. An input listed twice as the same number is one target listed twice.
void RefuseSecondInput(const std::vector<TargetConfig>& earlier, int id, TargetConfig* target) {
  for (const TargetConfig& other : earlier) {
    if (other.refused || other.output != target->output || other.universe == target->universe) continue;
    target->echo.Add("**** Universe %d of controller %d would leave as universe %d, as universe %d does ... not sent.",
                     target->universe, id, target->output, other.universe);
    target->refused = true;
    return;
  }
}

ControllerConfig ReadController(const XMLElement* element, int traceController, const Context& context) {
  ControllerConfig controller;
  ReadRows(element, kControllerRows, &controller, context);
  controller.settings.trace = controller.settings.id == traceController;
  // Entries without text are skipped.
  ForEachListed(element->FirstChildElement("Universes"), "Universe", [&](const XMLElement* entry) {
    const char* text = entry->GetText();
    if (text == nullptr) return;
    TargetConfig target;
    target.universe = ParseInteger(text);
    ReadOutputNumber(entry, controller.settings, &target);
    RefuseSecondInput(controller.targets, controller.settings.id, &target);
    controller.targets.push_back(std::move(target));
  });
  return controller;
}
#undef SETTING_LINE
}  // namespace

namespace {
void AssignSharedSockets(Configuration* configuration) {
  std::map<int, const ControllerSettings*> first;
  for (ControllerConfig& controller : configuration->controllers) {
    if (controller.settings.protocol == Protocol::kDdp) continue;
    for (TargetConfig& target : controller.targets) {
      const ControllerSettings* sendsTo = first.emplace(target.universe, &controller.settings).first->second;
      target.shared = {sendsTo->ipAddressText, sendsTo->port, sendsTo->ttl};
    }
  }
}
}  // namespace

Configuration ReadConfiguration(const XMLElement* root, const GlobalSettings& flags,
                                const std::vector<in_addr_t>& interfaces) {
  Context context{interfaces};
  Configuration configuration;
  configuration.globals = flags;
  ReadRows(root, kGlobalRows, &configuration, context);
  ForEachListed(root->FirstChildElement("Controllers"), "Controller", [&](const XMLElement* element) {
    configuration.controllers.push_back(ReadController(element, configuration.globals.traceController, context));
  });
  if (configuration.globals.uniquePortPerOutput && !configuration.globals.fanOut) AssignSharedSockets(&configuration);
  return configuration;
}

const XMLElement* LoadConfiguration(const char* path, tinyxml2::XMLDocument* document, std::string* cause) {
  errno = 0;
  tinyxml2::XMLError loaded = document->LoadFile(path);
  int openError = errno;
  const XMLElement* root = document->FirstChildElement("Veltrane");
  if (root != nullptr) return root;
  char line[1024];
  if (loaded == tinyxml2::XML_ERROR_FILE_NOT_FOUND || loaded == tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED ||
      loaded == tinyxml2::XML_ERROR_FILE_READ_ERROR) {
    snprintf(line, sizeof line, "**** Configuration file %s cannot be read : %s.", path,
             openError != 0 ? strerror(openError) : document->ErrorStr());
  } else if (loaded != tinyxml2::XML_SUCCESS) {
    // An empty file has no line to name.
    int at = document->ErrorLineNum();
    snprintf(line, sizeof line, "**** Configuration file %s is not well-formed XML : %s%s%s.", path,
             tinyxml2::XMLDocument::ErrorIDToName(loaded), at > 0 ? " at line " : "",
             at > 0 ? std::to_string(at).c_str() : "");
  } else {
    const XMLElement* other = document->RootElement();
    snprintf(line, sizeof line, "**** Configuration file %s has root element <%s>, not <Veltrane>.", path,
             other == nullptr ? "" : other->Name());
  }
  *cause = line;
  return nullptr;
}
