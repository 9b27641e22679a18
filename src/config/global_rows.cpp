// The global settings, one row each, in the order in which they are read and echoed.
#include "global_rows.h"

#include <arpa/inet.h>
#include <tinyxml2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "artnet.h"
#include "own_source.h"
#include "setting_row.h"
#include "values.h"

using tinyxml2::XMLElement;

namespace {
using GlobalRow = Row<Configuration, GlobalSettings>;
constexpr GlobalRow GlobalCustom(const char* name,
                                 void (*read)(const XMLElement*, Configuration*, const ReadingContext&),
                                 bool (*same)(const GlobalSettings&, const GlobalSettings&), OnReload onReload,
                                 void (*keep)(const GlobalSettings&, GlobalSettings*) = nullptr) {
  return CustomRow<Configuration, GlobalSettings>(name, read, same, onReload, keep);
}

void ReadStatusSettings(const XMLElement* root, Configuration* configuration, const ReadingContext&) {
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

void ReadAllowedSources(const XMLElement* root, Configuration* configuration, const ReadingContext&) {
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

// An interface that is not an address of this machine is named in a line, and `fallback`
// says what is done instead.
void ReadInterface(const XMLElement* element, const ReadingContext& context, const char* fallback,
                   Configuration* configuration, char (&interface)[kDottedQuadSize]) {
  const char* text = element->GetText();
  in_addr address{};
  if (!IsDottedQuad(text) || inet_aton(text, &address) == 0 ||
      std::find(context.interfaces.begin(), context.interfaces.end(), address.s_addr) == context.interfaces.end()) {
    configuration->globalEcho.Add("**** %s '%s' is not an address of this machine ... %s.", element->Name(),
                                  text == nullptr ? "" : text, fallback);
    return;
  }
  snprintf(interface, sizeof interface, "%s", text);
}

void ReadMulticastInterface(const XMLElement* root, Configuration* configuration, const ReadingContext& context) {
  const XMLElement* element = root->FirstChildElement("MulticastInterface");
  if (element == nullptr || !configuration->globals.multicast) return;
  ReadInterface(element, context, "the kernel chooses the interface", configuration,
                configuration->globals.multicastInterface);
}

void ReadMulticastOutputInterface(const XMLElement* root, Configuration* configuration, const ReadingContext& context) {
  const XMLElement* element = root->FirstChildElement("MulticastOutputInterface");
  if (element == nullptr) return;
  GlobalSettings& settings = configuration->globals;
  ReadInterface(element, context, "multicast output leaves by the interface the routing table gives", configuration,
                settings.multicastOutputInterface);
  if (settings.multicastOutputInterface[0] != '\0') {
    configuration->globalEcho.Add("Multicast output interface: %s", settings.multicastOutputInterface);
  }
}

void ReadDiscovery(const XMLElement* root, Configuration* configuration, const ReadingContext&) {
  GlobalSettings& settings = configuration->globals;
  if (!ReadOnWord(root, "Discovery", &settings.discovery) || !settings.discovery) return;
  configuration->globalEcho.Add(
      "Universe discovery: the universes sent by multicast are announced every 10 s, and the sources that announce "
      "theirs are listed.");
}

// Any text that fits the packet's field; it is shown only as safe text.
void ReadSourceName(const XMLElement* root, Configuration* configuration, const ReadingContext&) {
  const XMLElement* element = root->FirstChildElement("SourceName");
  if (element == nullptr) return;
  GlobalSettings& settings = configuration->globals;
  const char* text = element->GetText();
  if (text == nullptr || strlen(text) >= sizeof settings.sourceName) {
    configuration->globalEcho.Add("**** SourceName '%s' is not 1 to %zu octets ... not used.",
                                  text == nullptr ? "" : text, sizeof settings.sourceName - 1);
    return;
  }
  snprintf(settings.sourceName, sizeof settings.sourceName, "%s", text);
  configuration->globalEcho.Add("Source name: %s", settings.sourceName);
}

// The timeout is read only with merging on: without it, nothing uses it.
void ReadMergeSettings(const XMLElement* root, Configuration* configuration, const ReadingContext&) {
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
  ReadOwnCid(root, configuration);
  configuration->globalEcho.Add("Merged universes leave from source \"%s\", CID %s.", MergedSourceName(settings),
                                CidText(settings.ownCid).c_str());
}

// Off, it prints nothing: synchronization packets are then not data, as they always were.
void ReadReceiveSync(const XMLElement* root, Configuration* configuration, const ReadingContext&) {
  GlobalSettings& settings = configuration->globals;
  if (!ReadOnWord(root, "ReceiveSync", &settings.receiveSync) || !settings.receiveSync) return;
  configuration->globalEcho.Add(
      "Receiving synchronization: data that names a synchronization address is held until its synchronization "
      "packet arrives.");
}

// Off, it prints nothing and nothing listens on the Art-Net port; the settings that go with
// it are read only with it on.
void ReadArtNet(const XMLElement* root, Configuration* configuration, const ReadingContext&) {
  GlobalSettings& settings = configuration->globals;
  Echo& echo = configuration->globalEcho;
  settings.artNetPort = ArtNet::kPort;
  if (!ReadOnWord(root, "ArtNet", &settings.artNet) || !settings.artNet) return;
  if (const XMLElement* element = root->FirstChildElement("ArtNetPort")) {
    const char* text = element->GetText();
    if (!ParsePort(text, &settings.artNetPort)) {
      echo.Add("**** ArtNetPort '%s' is not a port from 1 to 65535 ... %d used.", text == nullptr ? "" : text,
               ArtNet::kPort);
    }
  }
  if (settings.artNetPort == settings.listenPort) {
    echo.Add("**** ArtNetPort %d is the E1.31 port ... no Art-Net input.", settings.artNetPort);
    settings.artNet = false;
    return;
  }
  echo.Add("Art-Net input on UDP port %d: ArtDmx is taken, ArtPoll answered, every other OpCode ignored.",
           settings.artNetPort);
}

// `name` under `root` as a number from `lowest` to `highest` into *value, which keeps its
// default, with a line, when the text is anything else.
void ReadArtNetNumber(const XMLElement* root, Configuration* configuration, const char* name, int lowest, int highest,
                      int* value) {
  const XMLElement* element = root->FirstChildElement(name);
  if (element == nullptr) return;
  const char* text = element->GetText();
  if (!ParseNumberIn(text, lowest, highest, value)) {
    configuration->globalEcho.Add("**** %s '%s' is not from %d to %d ... %d used.", name, text == nullptr ? "" : text,
                                  lowest, highest, *value);
  }
}

// The rule is echoed with an example in both numberings: mixing them up is the commonest
// reason why an Art-Net console's universe stays dark.
// Art-Net controllers number by it too, so it is read without Art-Net input as well.
void ReadArtNetNumbering(const XMLElement* root, Configuration* configuration, const ReadingContext&) {
  GlobalSettings& settings = configuration->globals;
  settings.artNetUniverseOffset = 0;
  ReadArtNetNumber(root, configuration, "ArtNetUniverseOffset", 0, 1, &settings.artNetUniverseOffset);
  if (!settings.artNet) return;
  int example = settings.artNetUniverseOffset == 0 ? 1 : 0;  // the Port-Address of universe 1
  configuration->globalEcho.Add("Art-Net Port-Address %d (net %d, sub-net %d, universe %d) is universe %d", example,
                                example >> 8, example >> 4 & 0x0F, example & 0x0F,
                                example + settings.artNetUniverseOffset);
}

void ReadArtNetPriority(const XMLElement* root, Configuration* configuration, const ReadingContext&) {
  constexpr int kDefaultPriority = 100;
  constexpr int kHighestPriority = 200;
  GlobalSettings& settings = configuration->globals;
  settings.artNetPriority = kDefaultPriority;
  if (!settings.artNet) return;
  ReadArtNetNumber(root, configuration, "ArtNetPriority", 0, kHighestPriority, &settings.artNetPriority);
  if (settings.mergeSources) {
    configuration->globalEcho.Add("Art-Net senders merge at priority %d.", settings.artNetPriority);
  }
}

void ReadArtNetName(const XMLElement* root, Configuration* configuration, const ReadingContext&) {
  constexpr const char* kDefaultName = "Veltrane";
  GlobalSettings& settings = configuration->globals;
  snprintf(settings.artNetName, sizeof settings.artNetName, "%s", kDefaultName);
  if (!settings.artNet) return;
  const XMLElement* element = root->FirstChildElement("ArtNetName");
  const char* text = element == nullptr ? nullptr : element->GetText();
  if (text == nullptr) return;
  if (strlen(text) >= sizeof settings.artNetName) {
    configuration->globalEcho.Add("**** ArtNetName '%s' is longer than %zu characters ... \"%s\" used.", text,
                                  sizeof settings.artNetName - 1, kDefaultName);
    return;
  }
  snprintf(settings.artNetName, sizeof settings.artNetName, "%s", text);
}

// Off, it prints nothing and nothing is polled.
void ReadArtNetPoll(const XMLElement* root, Configuration* configuration, const ReadingContext&) {
  GlobalSettings& settings = configuration->globals;
  if (!ReadOnWord(root, "ArtNetPoll", &settings.artNetPoll) || !settings.artNetPoll) return;
  configuration->globalEcho.Add(
      "Art-Net nodes polled every 10 s: each Art-Net controller's node is asked which Port-Addresses it takes.");
}

// Off, it prints nothing: a universe then feeds the first controller that lists it.
void ReadFanOut(const XMLElement* root, Configuration* configuration, const ReadingContext&) {
  if (!ReadOnWord(root, "FanOut", &configuration->globals.fanOut) || !configuration->globals.fanOut) return;
  configuration->globalEcho.Add("Fan-out: every controller that lists a universe receives it.");
}

// Its lines belong to the mirror's set-up, which comes after the controllers.
void ReadCopyToAddress(const XMLElement* root, Configuration* configuration, const ReadingContext&) {
  GlobalSettings& settings = configuration->globals;
  Echo& echo = configuration->mirrorEcho;
  bool tooLong = false;
  if (!ReadAddress(root, "CopyToIP", settings.copyToAddress, sizeof settings.copyToAddress, &tooLong) ||
      root->FirstChildElement("CopyToIP")->GetText() == nullptr) {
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
bool SameStatus(const GlobalSettings& a, const GlobalSettings& b) {
  return a.statusPort == b.statusPort && strcmp(a.statusAddress, b.statusAddress) == 0;
}

bool SameAllowed(const GlobalSettings& a, const GlobalSettings& b) {
  return a.filterSources == b.filterSources &&
         std::equal(
             a.allowedSources.begin(), a.allowedSources.end(), b.allowedSources.begin(), b.allowedSources.end(),
             [](const SourceRule& x, const SourceRule& y) { return x.network == y.network && x.mask == y.mask; });
}

bool SameInterface(const GlobalSettings& a, const GlobalSettings& b) {
  return strcmp(a.multicastInterface, b.multicastInterface) == 0;
}

void KeepInterface(const GlobalSettings& was, GlobalSettings* is) {
  memcpy(is->multicastInterface, was.multicastInterface, sizeof is->multicastInterface);
}

bool SameOutputInterface(const GlobalSettings& a, const GlobalSettings& b) {
  return strcmp(a.multicastOutputInterface, b.multicastOutputInterface) == 0;
}

bool SameDiscovery(const GlobalSettings& a, const GlobalSettings& b) { return a.discovery == b.discovery; }

void KeepDiscovery(const GlobalSettings& was, GlobalSettings* is) { is->discovery = was.discovery; }

bool SameSourceName(const GlobalSettings& a, const GlobalSettings& b) {
  return strcmp(a.sourceName, b.sourceName) == 0;
}

bool SameMerging(const GlobalSettings& a, const GlobalSettings& b) {
  return a.mergeSources == b.mergeSources && a.sourceTimeoutMS == b.sourceTimeoutMS && a.ownCid == b.ownCid;
}

bool SameSync(const GlobalSettings& a, const GlobalSettings& b) { return a.receiveSync == b.receiveSync; }

bool SameFanOut(const GlobalSettings& a, const GlobalSettings& b) { return a.fanOut == b.fanOut; }

bool SameArtNet(const GlobalSettings& a, const GlobalSettings& b) {
  return a.artNet == b.artNet && a.artNetPort == b.artNetPort;
}

void KeepArtNet(const GlobalSettings& was, GlobalSettings* is) {
  is->artNet = was.artNet;
  is->artNetPort = was.artNetPort;
}

bool SameArtNetNumbering(const GlobalSettings& a, const GlobalSettings& b) {
  return a.artNetUniverseOffset == b.artNetUniverseOffset;
}

bool SameArtNetPriority(const GlobalSettings& a, const GlobalSettings& b) {
  return a.artNetPriority == b.artNetPriority;
}

bool SameArtNetName(const GlobalSettings& a, const GlobalSettings& b) {
  return strcmp(a.artNetName, b.artNetName) == 0;
}

bool SameArtNetPoll(const GlobalSettings& a, const GlobalSettings& b) { return a.artNetPoll == b.artNetPoll; }

void KeepArtNetPoll(const GlobalSettings& was, GlobalSettings* is) { is->artNetPoll = was.artNetPoll; }

bool SameMirror(const GlobalSettings& a, const GlobalSettings& b) {
  return strcmp(a.copyToAddress, b.copyToAddress) == 0;
}

// The global settings in the order in which they are read and echoed. Port is looked for
// first, but its value is echoed after InputPacketGapMS. Settings that are not part of
// every configuration print nothing when they are absent. The listening socket, its
// buffer, the sockets of unique ports and the multicast memberships are made once, at
// start-up: those settings wait for a restart.
constexpr OnReload kTrace = OnReload::kIntake | OnReload::kControllers | OnReload::kTraceLines;
const GlobalRow kGlobalRows[] = {
    {"Port", ValueKind::kInteger, OnReload::kRestart, &GlobalSettings::listenPort, 5568, nullptr,
     "Port to listen to not found in XML file."},
    {"TraceUniverse", ValueKind::kInteger, kTrace, &GlobalSettings::traceUniverse, -1},
    {"TraceController", ValueKind::kInteger, kTrace, &GlobalSettings::traceController, -1},
    {"BufferMultiplier", ValueKind::kInteger, OnReload::kRestart, &GlobalSettings::bufferMultiplier, 2, nullptr,
     nullptr, "BufferMultiplier=%ld.", 2, "**** BufferMultiplier less than 2 wont work ... value overridden."},
    // A negative pause would sleep for a near-endless time.
    {"InputPacketGapMS", ValueKind::kInteger, OnReload::kPacing, &GlobalSettings::inputPacketGapMS, 50, nullptr,
     nullptr, "InputPacketGapMS=%ld.", 0, "**** InputPacketGapMS less than 0 wont work ... value overridden."},
    {"Port", ValueKind::kEcho, OnReload::kRestart, &GlobalSettings::listenPort, 0, nullptr, nullptr, "Listen port %ld"},
    {"UniquePortPerOutput", ValueKind::kOnWord, OnReload::kRestart, &GlobalSettings::uniquePortPerOutput, 0, nullptr,
     "UniquePortPerOutput not found in XML file.", nullptr, kNoMinimum, nullptr, "Unique port per output: %s"},
    GlobalCustom("StatusPort", ReadStatusSettings, SameStatus, OnReload::kStatusPage),
    GlobalCustom("AllowedSources", ReadAllowedSources, SameAllowed, OnReload::kAllowList),
    // Off, it prints nothing: the line that says how many groups were joined is its echo.
    {"Multicast", ValueKind::kOnWord, OnReload::kRestart, &GlobalSettings::multicast, 0},
    GlobalCustom("MulticastInterface", ReadMulticastInterface, SameInterface, OnReload::kRestart, KeepInterface),
    // Multicast controllers read it in their view, and the announcements at each one.
    GlobalCustom("MulticastOutputInterface", ReadMulticastOutputInterface, SameOutputInterface, OnReload::kControllers),
    // Its group is joined and its list of sources made once, at start-up.
    GlobalCustom("Discovery", ReadDiscovery, SameDiscovery, OnReload::kRestart, KeepDiscovery),
    // Read before merging, whose line names it; multicast controllers read it in their view.
    GlobalCustom("SourceName", ReadSourceName, SameSourceName, OnReload::kMerging),
    {"IgnoreAlternateStartCodes", ValueKind::kOnWord, OnReload::kIntake, &GlobalSettings::ignoreAlternateStartCodes, 0,
     nullptr, nullptr, nullptr, kNoMinimum, nullptr, "Ignore alternate start codes: %s"},
    GlobalCustom("MergeSources", ReadMergeSettings, SameMerging, OnReload::kMerging),
    GlobalCustom("ReceiveSync", ReadReceiveSync, SameSync, OnReload::kSyncHold),
    // Its socket is bound once, at start-up, as the E1.31 one is.
    GlobalCustom("ArtNet", ReadArtNet, SameArtNet, OnReload::kRestart, KeepArtNet),
    GlobalCustom("ArtNetUniverseOffset", ReadArtNetNumbering, SameArtNetNumbering, OnReload::kIntake),
    GlobalCustom("ArtNetPriority", ReadArtNetPriority, SameArtNetPriority, OnReload::kIntake),
    GlobalCustom("ArtNetName", ReadArtNetName, SameArtNetName, OnReload::kIntake),
    // It binds the Art-Net port when Art-Net input has not, once, as that does.
    GlobalCustom("ArtNetPoll", ReadArtNetPoll, SameArtNetPoll, OnReload::kRestart, KeepArtNetPoll),
    // It decides whose outlets a controller hands out from.
    GlobalCustom("FanOut", ReadFanOut, SameFanOut, OnReload::kControllers),
    GlobalCustom("CopyToIP", ReadCopyToAddress, SameMirror, OnReload::kMirror),
};

int NoId(const Configuration&) { return 0; }
}  // namespace

void ReadGlobalSettings(const XMLElement* root, Configuration* configuration, const ReadingContext& context) {
  ReadRows(root, kGlobalRows, configuration, &configuration->globals, &configuration->globalEcho, NoId, context);
}

GlobalChanges CompareGlobals(const GlobalSettings& running, GlobalSettings* next) {
  GlobalChanges changes;
  for (const GlobalRow& row : kGlobalRows) {
    if (row.Same(running, *next)) continue;
    if (row.onReload == OnReload::kRestart) {
      row.Keep(running, next);
      changes.unchangeable.emplace_back(row.name);
    } else {
      changes.changed.emplace_back(row.name);
      changes.effects = changes.effects | row.onReload;
    }
  }
  return changes;
}
