// A controller's settings, one row each, in the order in which they are read and echoed.
#include "controller_rows.h"

#include <strings.h>
#include <tinyxml2.h>

#include <cstring>

#include "artnet.h"
#include "packet.h"
#include "setting_row.h"
#include "values.h"

using tinyxml2::XMLElement;

namespace {
using ControllerRow = Row<ControllerConfig, ControllerSettings>;
// Fixes the two types of CustomRow, so that a table entry names only its functions. The read
// function takes the whole ControllerConfig because it adds echo lines as well as setting fields,
// while the same function needs the settings alone. No row below passes keep, so it stays null.
constexpr ControllerRow ControllerCustom(const char* name,
                                         void (*read)(const XMLElement*, ControllerConfig*, const ReadingContext&),
                                         bool (*same)(const ControllerSettings&, const ControllerSettings&),
                                         OnReload onReload,
                                         void (*keep)(const ControllerSettings&, ControllerSettings*) = nullptr) {
  return CustomRow<ControllerConfig, ControllerSettings>(name, read, same, onReload, keep);
}

void ReadIpAddress(const XMLElement* element, ControllerConfig* controller, const ReadingContext&) {
  ControllerSettings& settings = controller->settings;
  // Starts false, so that the line below appears only when ReadAddress reports an overlong text.
  // The limit it shows is one less than the buffer size, which leaves room for the terminating
  // zero.
  bool tooLong = false;
  ReadAddress(element, "IPAddress", settings.ipAddressText, sizeof settings.ipAddressText, &tooLong);
  if (tooLong) {
    controller->echo.Add("IP address of controller %d longer than %d characters ... ignored.", settings.id,
                         kAddressTextSize - 1);
  }
}

// A setting of DDP alone: on a DDP controller a number from 1 to `highest`, or the default
// with a line; on any other it is named in a line and left alone.
void ReadDdpNumber(const XMLElement* element, const char* name, int highest, ControllerConfig* controller, int* value) {
  // An absent element is no mistake: *value stays as it was and no line is added, whatever the
  // protocol.
  const XMLElement* child = element->FirstChildElement(name);
  if (child == nullptr) return;
  const ControllerSettings& settings = controller->settings;
  // Looks at the protocol already stored in the settings, so ReadProtocol must have decided it
  // before calling here. The text is not parsed on this path, and a wrong number draws the same
  // line as a good one.
  if (settings.protocol != Protocol::kDdp) {
    controller->echo.Add("**** %s of controller %d applies to DDP alone ... ignored.", name, settings.id);
    return;
  }
  const char* text = child->GetText();
  // The line prints *value after the failed parse, so it names the number that stays in force. An
  // element without text is shown as '', because passing null to %s is undefined.
  if (!ParseNumberIn(text, 1, highest, value)) {
    controller->echo.Add("**** %s '%s' of controller %d is not a number from 1 to %d ... %d used.", name,
                         text == nullptr ? "" : text, settings.id, highest, *value);
  }
}

// A setting that the protocol has no use for: named in a line, and switched off.
void IgnoreForProtocol(const char* name, bool* value, ControllerConfig* controller) {
  // A setting that is already off needs no line, so only a controller that really turned it on
  // hears that it is ignored.
  if (!*value) return;
  controller->echo.Add("**** %s of controller %d does not apply to %s ... ignored.", name, controller->settings.id,
                       ProtocolName(controller->settings.protocol));
  *value = false;
}

// Replaces the port that the Port row, read earlier, has already stored and echoed: without a Port
// element that row gives 5568, the E1.31 port, which is wrong for DDP and Art-Net. The echo
// therefore shows two port lines, and the later one holds.
void SendToOwnPort(const XMLElement* element, int port, ControllerConfig* controller) {
  // The element's presence decides, not its value: a controller that names Port keeps what the
  // Port row made of it, even if that is 5568.
  if (element->FirstChildElement("Port") != nullptr) return;
  controller->settings.port = port;
  controller->echo.Add(SETTING_LINE "Send to port: %d, %s's own, as Port is absent", port,
                       ProtocolName(controller->settings.protocol));
}

// Nodes blank their outputs a few seconds after the last data, and a still scene sends
// none unless it is re-sent.
constexpr long kArtNetKeepAliveMillis = 1000;

// Runs from ReadProtocol once the protocol is known to be Art-Net. It relies on the rows for Port,
// TrimUnchangedTrailingData, MinimalHeader and MaximumMillisBetweenSends having been read, since
// it overrides or checks what they stored.
void ReadArtNetSettings(const XMLElement* element, ControllerConfig* controller) {
  ControllerSettings& settings = controller->settings;
  SendToOwnPort(element, ArtNet::kPort, controller);
  IgnoreForProtocol("TrimUnchangedTrailingData", &settings.trimUnchangedTrailingData, controller);
  IgnoreForProtocol("MinimalHeader", &settings.minimalHeader, controller);
  // Advice only: the setting keeps its value. 1000 passes without a line, while 1001 draws it, and
  // so does -1, the default when the element is absent.
  if (settings.maximumMillisBetweenSends < 0 || settings.maximumMillisBetweenSends > kArtNetKeepAliveMillis) {
    controller->echo.Add(
        "**** Controller %d sends Art-Net without a re-send within %ld ms: nodes blank a few seconds after the last "
        "data, so set MaximumMillisBetweenSends to %ld or less.",
        settings.id, kArtNetKeepAliveMillis, kArtNetKeepAliveMillis);
  }
}

// Read after the settings that DDP and Art-Net have no use for: a controller that speaks
// either names each one that is on, and switches it off.
void ReadProtocol(const XMLElement* element, ControllerConfig* controller, const ReadingContext&) {
  // Decides the protocol first, then reads the numbers and applies the overrides that depend on
  // it. The rows for SyncUniverse, ArtSync and SendMulticast test the protocol stored here, so
  // they have to stay after this one in the table.
  ControllerSettings& settings = controller->settings;
  if (const XMLElement* protocolElement = element->FirstChildElement("Protocol")) {
    const char* text = protocolElement->GetText();
    // Case does not matter, so "ddp" and "ART-NET" are accepted. The text must match as a whole:
    // "ArtNet" without its hyphen ends in the line below.
    if (text != nullptr && strcasecmp(text, "DDP") == 0) {
      settings.protocol = Protocol::kDdp;
    } else if (text != nullptr && strcasecmp(text, "Art-Net") == 0) {
      // No branch assigns kE131: a text of "E1.31" matches nothing below and, like an unknown one,
      // leaves the protocol that the settings started with.
      settings.protocol = Protocol::kArtNet;
    } else if (text == nullptr || strcasecmp(text, "E1.31") != 0) {
      controller->echo.Add("**** Protocol '%s' of controller %d is not E1.31, DDP or Art-Net ... sending E1.31.",
                           text == nullptr ? "" : text, settings.id);
    }
    // Echoed only when the element is present, and after any complaint, so it shows the protocol
    // that was settled on.
    controller->echo.Add(SETTING_LINE "Protocol: %s", ProtocolName(settings.protocol));
  }
  // These two calls come before the returns below so that an E1.31 or Art-Net controller that
  // gives a DDP number is told it is ignored.
  ReadDdpNumber(element, "ChannelsPerUniverse", E131::kMaxSlots, controller, &settings.channelsPerUniverse);
  ReadDdpNumber(element, "DDPMaxData", Ddp::kMaxData, controller, &settings.ddpMaxData);
  if (settings.protocol == Protocol::kArtNet) ReadArtNetSettings(element, controller);
  if (settings.protocol != Protocol::kDdp) return;
  controller->echo.Add(SETTING_LINE "Channels per universe: %d", settings.channelsPerUniverse);
  controller->echo.Add(SETTING_LINE "DDP data per packet: %d", settings.ddpMaxData);
  // Comes after the DDP numbers, so the echo keeps its order. The two switches below are turned
  // off in the settings themselves, so later readers see them as off: ReadSyncUniverse tests
  // minimalHeader.
  SendToOwnPort(element, Ddp::kPort, controller);
  IgnoreForProtocol("TrimUnchangedTrailingData", &settings.trimUnchangedTrailingData, controller);
  IgnoreForProtocol("MinimalHeader", &settings.minimalHeader, controller);
}

// On an Art-Net controller, a pass that sent data ends with an ArtSync; on any other it is
// named in a line and left alone.
void ReadArtSync(const XMLElement* element, ControllerConfig* controller, const ReadingContext&) {
  ControllerSettings& settings = controller->settings;
  bool wanted = false;
  // A word that turns ArtSync off is passed over in silence on any protocol, since nothing was
  // asked for that could be ignored.
  if (!ReadOnWord(element, "ArtSync", &wanted) || !wanted) return;
  if (settings.protocol != Protocol::kArtNet) {
    controller->echo.Add("**** ArtSync of controller %d applies to Art-Net alone ... ignored.", settings.id);
    return;
  }
  settings.artSync = true;
  controller->echo.Add(SETTING_LINE "ArtSync: after each pass that sent data");
}

// Read after MinimalHeader, whose form has no field for the address, and after Protocol.
void ReadSyncUniverse(const XMLElement* element, ControllerConfig* controller, const ReadingContext&) {
  ControllerSettings& settings = controller->settings;
  const XMLElement* syncElement = element->FirstChildElement("SyncUniverse");
  if (syncElement == nullptr) return;
  // The protocol is tested before the text, so a DDP or Art-Net controller with a bad number gets
  // the line about its protocol and not one about the number.
  if (settings.protocol == Protocol::kDdp) {
    controller->echo.Add(
        "**** SyncUniverse of controller %d does not apply to DDP, whose PUSH shows each frame whole ... ignored.",
        settings.id);
    return;
  }
  if (settings.protocol == Protocol::kArtNet) {
    controller->echo.Add(
        "**** SyncUniverse of controller %d does not apply to Art-Net, which synchronizes with ArtSync ... ignored.",
        settings.id);
    return;
  }
  const char* text = syncElement->GetText();
  // Parsed into a local, so that syncUniverse is untouched until the last check has passed.
  // DataSyncAddress takes any value other than 0 as an address to name in the data, so a rejected
  // number must not reach the setting.
  int universe = 0;
  if (!ParseUniverse(text, &universe)) {
    controller->echo.Add(
        "**** SyncUniverse '%s' of controller %d is not a universe from 1 to 63999 ... not synchronizing.",
        text == nullptr ? "" : text, settings.id);
    return;
  }
  // Tested after the number, so a text that is no universe is reported as such first.
  // MinimalHeader wins over SyncUniverse here: it stays on and the address is dropped.
  if (settings.minimalHeader) {
    controller->echo.Add(
        "**** SyncUniverse of controller %d needs the full header, and MinimalHeader is set ... not synchronizing.",
        settings.id);
    return;
  }
  settings.syncUniverse = universe;
  controller->echo.Add(SETTING_LINE "Synchronization universe: %d", universe);
}

// On an E1.31 controller, each universe goes to its group at Port, with its own time-to-live
// for multicast; on any other it is named in a line and left alone.
void ReadSendMulticast(const XMLElement* element, ControllerConfig* controller, const ReadingContext&) {
  constexpr int kLongestTtl = 255;
  ControllerSettings& settings = controller->settings;
  bool wanted = false;
  // MulticastTTL is looked at only beyond this point and the protocol test. Without SendMulticast
  // it has no effect and draws no line.
  if (!ReadOnWord(element, "SendMulticast", &wanted) || !wanted) return;
  if (settings.protocol != Protocol::kE131) {
    controller->echo.Add("**** SendMulticast of controller %d applies to E1.31 alone ... ignored.", settings.id);
    return;
  }
  settings.sendMulticast = true;
  // The port is final by now: the Port row has been read, and ReadProtocol changes it for DDP and
  // Art-Net alone. RefuseMulticastLoops later compares this port with the listening port.
  controller->echo.Add(SETTING_LINE "Send by multicast: each universe to its group, at port %d", settings.port);
  if (const XMLElement* ttl = element->FirstChildElement("MulticastTTL")) {
    const char* text = ttl->GetText();
    // The upper limit is 255 because the time-to-live field of an IPv4 header is one byte. 0 is
    // refused too, as such a datagram would not leave the machine.
    if (!ParseNumberIn(text, 1, kLongestTtl, &settings.multicastTtl)) {
      controller->echo.Add("**** MulticastTTL '%s' of controller %d is not a number from 1 to %d ... 1 used.",
                           text == nullptr ? "" : text, settings.id, kLongestTtl);
      // Set outright so that the setting agrees with the line above, whatever the failed parse
      // left behind. The echo below then reports 1 as well.
      settings.multicastTtl = 1;
    }
  }
  if (settings.multicastTtl == 1) {
    controller->echo.Add(SETTING_LINE "Multicast TTL: 1, which keeps it on this network");
  } else {
    controller->echo.Add(SETTING_LINE "Multicast TTL: %d", settings.multicastTtl);
  }
}

// A decimal with two places, as the lines show it.
struct Hundredths {
  // Splits a count of hundredths for printing with %d.%02d: 205 becomes 2 and 5 and shows as 2.05,
  // where a plain %d would show 2.5. It suits values of 0 and up, as a negative one would give two
  // negative parts.
  explicit Hundredths(int value) : whole(value / 100), places(value % 100) {}
  int whole, places;
};

// The curve is made once, as a table, when the controller is built.
void ReadGamma(const XMLElement* element, ControllerConfig* controller, const ReadingContext&) {
  // Both limits are in hundredths, as the setting is: 100 is 1.00 and 300 is 3.00. Keeping whole
  // numbers makes the comparison in SameGamma exact.
  constexpr int kLowest = 100, kHighest = 300;
  const XMLElement* gamma = element->FirstChildElement("Gamma");
  if (gamma == nullptr) return;
  ControllerSettings& settings = controller->settings;
  const char* text = gamma->GetText();
  // A gamma of 2.2 is stored as 220 and echoed as 2.20. A third decimal, as in 2.225, is refused
  // and not rounded.
  if (!ParseHundredths(text, kLowest, kHighest, &settings.gammaHundredths)) {
    controller->echo.Add(
        "**** Gamma '%s' of controller %d is not a number from 1.0 to 3.0 with at most two decimals ... no curve.",
        text == nullptr ? "" : text, settings.id);
    return;
  }
  Hundredths shown(settings.gammaHundredths);
  controller->echo.Add(SETTING_LINE "Gamma: %d.%02d, before brightness", shown.whole, shown.places);
}

// MilliampsPerChannel says what a budget counts in, and means nothing without one.
void ReadPowerLimit(const XMLElement* element, ControllerConfig* controller, const ReadingContext&) {
  constexpr int kMostMilliamps = 1000000;
  // 10 stands for 0.10 mA and 10000 for 100.00 mA, the same range that the line below gives as 0.1
  // to 100.
  constexpr int kLeastPerChannel = 10, kMostPerChannel = 10000;  // hundredths
  ControllerSettings& settings = controller->settings;
  const XMLElement* budget = element->FirstChildElement("MaxMilliamps");
  const XMLElement* perChannel = element->FirstChildElement("MilliampsPerChannel");
  // Without a budget the per-channel figure is never stored, so it keeps its default.
  // SamePowerLimit can thus compare both fields without seeing a change in a figure that was
  // ignored.
  if (budget == nullptr) {
    if (perChannel != nullptr) {
      controller->echo.Add("**** MilliampsPerChannel of controller %d applies with MaxMilliamps alone ... ignored.",
                           settings.id);
    }
    return;
  }
  const char* text = budget->GetText();
  // A budget that does not parse ends the reading here: MilliampsPerChannel is then neither read
  // nor mentioned, and no budget is echoed.
  if (!ParseNumberIn(text, 1, kMostMilliamps, &settings.maxMilliamps)) {
    controller->echo.Add("**** MaxMilliamps '%s' of controller %d is not a number from 1 to %d ... no limit.",
                         text == nullptr ? "" : text, settings.id, kMostMilliamps);
    return;
  }
  if (perChannel != nullptr) {
    const char* each = perChannel->GetText();
    if (!ParseHundredths(each, kLeastPerChannel, kMostPerChannel, &settings.milliampsPerChannelHundredths)) {
      // Takes the default from a fresh ControllerSettings, so the field is right whatever the
      // failed parse left in it. The number in the line below is written out by hand and has to
      // change along with that default.
      settings.milliampsPerChannelHundredths = ControllerSettings{}.milliampsPerChannelHundredths;
      controller->echo.Add(
          "**** MilliampsPerChannel '%s' of controller %d is not a number from 0.1 to 100 with at most two decimals "
          "... 20 used.",
          each == nullptr ? "" : each, settings.id);
    }
  }
  // Reached with a valid budget only. MaxMilliamps 5000 with MilliampsPerChannel 12.5, stored as
  // 1250, shows as 5000 mA and 12.50 mA.
  Hundredths shown(settings.milliampsPerChannelHundredths);
  controller->echo.Add(SETTING_LINE "Power budget: %d mA, each channel %d.%02d mA at full level", settings.maxMilliamps,
                       shown.whole, shown.places);
}

// Compares the characters, since == on the two arrays would compare where they lie. Two spellings
// of one address therefore count as a change.
bool SameAddress(const ControllerSettings& a, const ControllerSettings& b) {
  return strcmp(a.ipAddressText, b.ipAddressText) == 0;
}

// The settings that DDP switches off are compared by their own rows.
bool SameProtocol(const ControllerSettings& a, const ControllerSettings& b) {
  // Covers the three fields that ReadProtocol alone sets. The port, which it may also replace, has
  // a row of its own, like the switches it turns off.
  return a.protocol == b.protocol && a.channelsPerUniverse == b.channelsPerUniverse && a.ddpMaxData == b.ddpMaxData;
}

bool SameSyncUniverse(const ControllerSettings& a, const ControllerSettings& b) {
  return a.syncUniverse == b.syncUniverse;
}

bool SameArtSync(const ControllerSettings& a, const ControllerSettings& b) { return a.artSync == b.artSync; }

bool SameMulticast(const ControllerSettings& a, const ControllerSettings& b) {
  // The time-to-live is read only once multicast is on, so two controllers without multicast both
  // hold the default and compare equal.
  return a.sendMulticast == b.sendMulticast && a.multicastTtl == b.multicastTtl;
}

bool SameGamma(const ControllerSettings& a, const ControllerSettings& b) {
  return a.gammaHundredths == b.gammaHundredths;
}

bool SamePowerLimit(const ControllerSettings& a, const ControllerSettings& b) {
  return a.maxMilliamps == b.maxMilliamps && a.milliampsPerChannelHundredths == b.milliampsPerChannelHundredths;
}

// One controller's settings, in the order in which they are read and echoed. Without an Id
// the controller is 0: -1 would make it the traced controller whenever no trace
// controller is configured.
const ControllerRow kControllerRows[] = {
    {"Id", ValueKind::kInteger, OnReload::kControllers, &ControllerSettings::id, 0,
     "               Controller created Id: %ld", "Error reading controller id."},
    {"Port", ValueKind::kInteger, OnReload::kControllers, &ControllerSettings::port, 5568,
     SETTING_LINE "Send to port: %ld", "Error reading port for controller %d."},
    {"FilterUnchangedPackets", ValueKind::kOffWord, OnReload::kControllers, &ControllerSettings::filterUnchangedPackets,
     1, SETTING_LINE "Filter unchanged packets: %ld",
     "Error reading Filter Unchanged Packets setting for controller %d."},
    {"TrimUnchangedTrailingData", ValueKind::kOnWord, OnReload::kControllers,
     &ControllerSettings::trimUnchangedTrailingData, 0, SETTING_LINE "Trim unchanged bytes: %ld",
     "Error reading Trim Unchanged Bytes setting for controller %d."},
    {"MinimalHeader", ValueKind::kOnWord, OnReload::kControllers, &ControllerSettings::minimalHeader, 0,
     SETTING_LINE "Minimal header: %ld", "Error reading Minimal Header setting for controller %d."},
    {"TTL", ValueKind::kInteger, OnReload::kControllers, &ControllerSettings::ttl, 1, SETTING_LINE "TTL: %ld",
     "Error TTL for controller %d."},
    // A negative pause other than "none" would sleep for a near-endless time.
    {"MinMillisBetweenPackets", ValueKind::kLong, OnReload::kControllers, &ControllerSettings::minMillisBetweenPackets,
     -1, SETTING_LINE "Min millisecs between packets: %ld",
     "Error reading Minimum Milliseconds Between Packets setting for controller %d.", nullptr, -1,
     "**** MinMillisBetweenPackets less than -1 wont work for controller %d ... value overridden."},
    {"MaxBurst", ValueKind::kInteger, OnReload::kControllers, &ControllerSettings::maxBurst, 1,
     SETTING_LINE "Max burst packets: %ld", "Error reading Max Burst setting for controller %d."},
    {"BurstByteLimit", ValueKind::kInteger, OnReload::kControllers, &ControllerSettings::burstByteLimit, -1,
     SETTING_LINE "Burst packet byte limit: %ld", "Error reading Burst Byte Limit setting for controller %d."},
    {"MaximumMillisBetweenSends", ValueKind::kLong, OnReload::kControllers,
     &ControllerSettings::maximumMillisBetweenSends, -1, SETTING_LINE "Max millisecs between mandatory sends: %ld",
     "Error reading Maximum Milliseconds Between Sends setting for controller %d."},
    {"Brightness", ValueKind::kByte, OnReload::kControllers, &ControllerSettings::brightness, 255,
     SETTING_LINE "Brightness: %ld", "Error reading Brightness setting for controller %d."},
    {"WhiteAdjustment", ValueKind::kByte, OnReload::kControllers, &ControllerSettings::whiteAdjustment, 255,
     SETTING_LINE "WhiteAdjustment: %ld", "Error reading WhiteAdjustment setting for controller %d."},
    ControllerCustom("IPAddress", ReadIpAddress, SameAddress, OnReload::kControllers),
    ControllerCustom("Protocol", ReadProtocol, SameProtocol, OnReload::kControllers),
    ControllerCustom("SyncUniverse", ReadSyncUniverse, SameSyncUniverse, OnReload::kControllers),
    ControllerCustom("ArtSync", ReadArtSync, SameArtSync, OnReload::kControllers),
    ControllerCustom("SendMulticast", ReadSendMulticast, SameMulticast, OnReload::kControllers),
    ControllerCustom("Gamma", ReadGamma, SameGamma, OnReload::kControllers),
    ControllerCustom("MaxMilliamps", ReadPowerLimit, SamePowerLimit, OnReload::kControllers),
};

// Gives ReadRows the number for the %d in the rows' messages. The Id row comes first in the table,
// so the lines of later rows name the controller by its own number and not by the default.
int IdOf(const ControllerConfig& controller) { return controller.settings.id; }
}  // namespace

// The table drives the reading: plain rows store through their member pointers into the settings,
// custom rows get the whole controller, and lines go to its echo. The table's order matters,
// because several custom readers test or replace what earlier rows stored.
void ReadControllerSettings(const XMLElement* element, ControllerConfig* controller, const ReadingContext& context) {
  ReadRows(element, kControllerRows, controller, &controller->settings, &controller->echo, IdOf, context);
}

// Uses the same table as the reading, so a new row joins the comparison without a second list to
// keep. A custom row has to bring a same function that covers the fields it sets, or a change in
// one would go unnoticed.
bool SameControllerSettings(const ControllerSettings& a, const ControllerSettings& b) {
  return SameForControllers(kControllerRows, a, b);
}
