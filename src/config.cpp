// Reading settings from the configuration document: the value kinds and the global settings.
#include "config.h"

#include <arpa/inet.h>
#include <strings.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "udp.h"

using tinyxml2::XMLElement;

namespace {
// The floor that ReadGlobalSettings applies to a configured BufferMultiplier: 1, 0 and -3 all
// become 2.
constexpr int kMinimumBufferMultiplier = 2;
}

// GetText gives null for an element without text, so <Port/> and a missing Port look the same
// here. Callers that must tell them apart look the element up themselves.
const char* ChildText(const XMLElement* parent, const char* name) {
  const XMLElement* element = parent->FirstChildElement(name);
  return element == nullptr ? nullptr : element->GetText();
}

// strtol already skips white space, takes a sign and stops at the first non-digit,
// which is atol's rule; it also saturates where atol's behaviour is undefined.
long ParseLong(const char* text) { return strtol(text, nullptr, 10); }

// Where long is wider than int, a plain cast could turn a huge number into an unrelated small or
// negative one. Here 3000000000 becomes INT_MAX, and text without leading digits, such as "abc",
// becomes 0.
int ParseInteger(const char* text) {
  long value = ParseLong(text);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// Looks the element up and hands its text, when it has any, to `store`.
template <typename Store>
static bool ReadText(const XMLElement* parent, const char* name, Store store) {
  const XMLElement* element = parent->FirstChildElement(name);
  if (element == nullptr) return false;
  const char* text = element->GetText();
  // With <Port/> nothing is stored, so the caller's default survives although the result still
  // says that the element is there.
  if (text != nullptr) store(text);
  return true;
}

bool ReadInteger(const XMLElement* parent, const char* name, int* value) {
  return ReadText(parent, name, [value](const char* text) { *value = ParseInteger(text); });
}

bool ReadLong(const XMLElement* parent, const char* name, long* value) {
  return ReadText(parent, name, [value](const char* text) { *value = ParseLong(text); });
}

// Keeps the low eight bits instead of saturating: 255 stays 255, 256 becomes 0, 300 becomes 44 and
// -1 becomes 255. The result is therefore within 0 to 255 whatever number was written.
bool ReadByte(const XMLElement* parent, const char* name, int* value) {
  return ReadText(parent, name, [value](const char* text) {
    *value = static_cast<int>(static_cast<unsigned long>(ParseLong(text)) & 0xFF);
  });
}

// Can only switch the value on: "TRUE" sets it, while "false", "1" or "yes" leave it as it was.
// The caller's starting value decides what those mean, so it has to be false for the setting to be
// off by default.
bool ReadOnWord(const XMLElement* parent, const char* name, bool* value) {
  return ReadText(parent, name, [value](const char* text) {
    if (strcasecmp(text, "true") == 0) *value = true;
  });
}

// The mirror image of ReadOnWord, for settings that start out true: only "false", in upper or
// lower case, changes the value.
bool ReadOffWord(const XMLElement* parent, const char* name, bool* value) {
  return ReadText(parent, name, [value](const char* text) {
    if (strcasecmp(text, "false") == 0) *value = false;
  });
}

bool ReadAddress(const XMLElement* parent, const char* name, char* value, size_t size, bool* tooLong) {
  *tooLong = false;
  return ReadText(parent, name, [=](const char* text) {
    size_t length = strlen(text);
    // The terminator needs a byte too, so a length equal to `size` is already too long: a buffer
    // of 100 takes at most 99 characters.
    if (length >= size) {
      *tooLong = true;
      return;
    }
    memcpy(value, text, length + 1);
  });
}

// Copies the values as they stand at the call; a later change to `settings` does not reach the
// options.
ForwardingOptions ForwardingOptionsOf(const GlobalSettings& settings) {
  ForwardingOptions options;
  options.debug = settings.debug;
  options.quiet = settings.quiet;
  options.uniquePortPerOutput = settings.uniquePortPerOutput;
  options.traceController = settings.traceController;
  options.traceUniverse = settings.traceUniverse;
  options.inputPacketGapMS = settings.inputPacketGapMS;
  options.listenPort = settings.listenPort;
  options.multicast = settings.multicast;
  return options;
}

// argv[0] is the program itself, hence the start at 1. Flags only switch things on, so their order
// and repeats make no difference, and a combined "-dq" matches none of them.
void ReadFlags(int argc, char** argv, GlobalSettings* settings) {
  for (int i = 1; i < argc; ++i) {
    if (strcasecmp(argv[i], "-d") == 0) settings->debug = true;
    if (strcasecmp(argv[i], "-q") == 0) settings->quiet = true;
    if (strcasecmp(argv[i], "-s") == 0) settings->statistics = true;
  }
}

void ConfigPathFor(const char* executable, char* path, size_t size) {
  const char* slash = strrchr(executable, '/');
  // Counts the slash as part of the directory: for "/opt/v/run" the last slash is at index 6, so 7
  // bytes are kept and the result is "/opt/v/Veltrane.xml". Without a slash nothing is kept.
  size_t directory = slash == nullptr ? 0 : static_cast<size_t>(slash - executable) + 1;
  // The 1 is for the terminator. With 512 bytes and a file name of 12 characters, a directory of
  // 499 still fits, and one of 500 falls back to the bare name.
  if (directory + strlen(kConfigFileName) + 1 > size) directory = 0;
  // memmove rather than memcpy, so that `path` and `executable` may overlap. No terminator is
  // copied; the snprintf that follows supplies it.
  memmove(path, executable, directory);
  snprintf(path + directory, size - directory, "%s", kConfigFileName);
}

void FormConfigPath(char* path) {
  char executable[kExecutablePathSize];
  // readlink writes no terminator, so one byte of the buffer is held back for it.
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
  // After either failure `length` is 0, which makes this an empty string. ConfigPathFor finds no
  // slash in it and yields the bare file name, which is then looked for in the working directory.
  executable[length] = '\0';
  if (length > 0) printf("Runnning %s\n", executable);
  ConfigPathFor(executable, path, kExecutablePathSize);
  printf("Config file %s\n", path);
}

// Settings whose elements are absent keep the values that `settings` came with, so the defaults,
// and the flags if read earlier, carry through. The order of the calls is also the order of the
// printed lines.
void ReadGlobalSettings(const XMLElement* root, GlobalSettings* settings) {
  // Only checks for presence, so that this message comes first; the number itself is read and
  // printed further down.
  if (root->FirstChildElement("Port") == nullptr) puts("Port to listen to not found in XML file.");
  ReadInteger(root, "TraceUniverse", &settings->traceUniverse);
  ReadInteger(root, "TraceController", &settings->traceController);

  int multiplier = settings->bufferMultiplier;
  // The range is checked only when the element is there, since && stops at an absent one. Working
  // on a local copy means that the setting never holds the value below the floor.
  if (ReadInteger(root, "BufferMultiplier", &multiplier) && multiplier < kMinimumBufferMultiplier) {
    puts("**** BufferMultiplier less than 2 wont work ... value overridden.");
    multiplier = kMinimumBufferMultiplier;
  }
  settings->bufferMultiplier = multiplier;
  printf("BufferMultiplier=%d.\n", settings->bufferMultiplier);

  int gap = settings->inputPacketGapMS;
  if (ReadInteger(root, "InputPacketGapMS", &gap) && gap < 0) {
    // A negative pause would be handed to usleep as a huge unsigned count.
    puts("**** InputPacketGapMS less than 0 wont work ... value overridden.");
    gap = 0;
  }
  settings->inputPacketGapMS = gap;
  printf("InputPacketGapMS=%d.\n", settings->inputPacketGapMS);

  ReadInteger(root, "Port", &settings->listenPort);
  printf("Listen port %d\n", settings->listenPort);

  if (!ReadOnWord(root, "UniquePortPerOutput", &settings->uniquePortPerOutput)) {
    // The other branch prints the text as written rather than the stored flag, and prints nothing
    // for an element without text.
    puts("UniquePortPerOutput not found in XML file.");
  } else if (const char* text = ChildText(root, "UniquePortPerOutput")) {
    printf("Unique port per output: %s\n", text);
  }
  ReadStatusSettings(root, settings);
  ReadAllowedSources(root, settings);
  ReadMulticastSettings(root, settings);
  // An absent or empty element prints nothing here, unlike UniquePortPerOutput, which reports its
  // absence.
  if (const char* text = ChildText(root, "IgnoreAlternateStartCodes")) {
    ReadOnWord(root, "IgnoreAlternateStartCodes", &settings->ignoreAlternateStartCodes);
    printf("Ignore alternate start codes: %s\n", text);
  }
}

bool ParsePort(const char* text, int* port) {
  constexpr int kHighestPort = 65535;
  // Null has to be tested before the string calls. The limit of five characters keeps atoi within
  // int, as 99999 is the largest value it can meet, and the digits-only test refuses signs and
  // spaces. "00080" passes and gives 80.
  if (text == nullptr || *text == '\0' || strlen(text) > 5 || strspn(text, "0123456789") != strlen(text)) return false;
  int value = atoi(text);
  if (value < 1 || value > kHighestPort) return false;
  *port = value;
  return true;
}

// Moves `at` through the text one number at a time. It is stricter than inet_aton, which also
// takes short forms such as "127.1".
bool IsDottedQuad(const char* text) {
  if (text == nullptr) return false;
  const char* at = text;
  for (int part = 0; part < 4; ++part) {
    size_t digits = strspn(at, "0123456789");
    // The digit count is checked first, so atoi sees at most three digits; it stops by itself at
    // the dot. "256" fails on its value and "0001" on its length.
    if (digits == 0 || digits > 3 || atoi(at) > 255) return false;
    at += digits;
    // Tests for the dot and steps over it in one go. The fourth number has no dot after it, so
    // `at` stays on whatever follows.
    if (part < 3 && *at++ != '.') return false;
  }
  // Refuses anything after the fourth number, such as a fifth part or a trailing space.
  return *at == '\0';
}

void ReadStatusSettings(const XMLElement* root, GlobalSettings* settings) {
  const XMLElement* portElement = root->FirstChildElement("StatusPort");
  // Without StatusPort, StatusAddress is not even looked at, so a bad address there goes
  // unreported.
  if (portElement == nullptr) return;
  const char* portText = portElement->GetText();
  int port = 0;
  if (!ParsePort(portText, &port)) {
    printf("**** StatusPort '%s' is not a port from 1 to 65535 ... no status page.\n",
           portText == nullptr ? "" : portText);
    return;
  }
  if (const XMLElement* addressElement = root->FirstChildElement("StatusAddress")) {
    const char* addressText = addressElement->GetText();
    if (!IsDottedQuad(addressText)) {
      printf("**** StatusAddress '%s' is not an IPv4 address such as 127.0.0.1 ... no status page.\n",
             addressText == nullptr ? "" : addressText);
      return;
    }
    // Cannot be cut short: the longest text that IsDottedQuad passes has 15 characters, and the
    // array holds 16.
    snprintf(settings->statusAddress, sizeof settings->statusAddress, "%s", addressText);
  }
  // Set last, because a port other than 0 is what turns the status page on; a bad address has
  // already returned by now and left it at 0.
  settings->statusPort = port;
}

void ReadAllowedSources(const XMLElement* root, GlobalSettings* settings) {
  const XMLElement* list = root->FirstChildElement("AllowedSources");
  if (list == nullptr) return;
  // Presence alone turns the filter on, before any entry is read. A list with only bad entries
  // thus refuses everybody instead of letting everybody in.
  settings->filterSources = true;
  std::string accepted;
  for (const XMLElement* source = list->FirstChildElement("Source"); source != nullptr;
       source = source->NextSiblingElement("Source")) {
    const char* text = source->GetText();
    SourceRule rule;
    if (!ParseSourceRule(text, &rule)) {
      printf("**** AllowedSources entry '%s' is not an IPv4 address or address/prefix ... ignored.\n",
             text == nullptr ? "" : text);
      continue;
    }
    settings->allowedSources.push_back(rule);
    // Each rule brings its own leading space, which is why the line printed below has none after
    // the colon.
    accepted += " " + SourceRuleText(rule);
  }
  if (settings->allowedSources.empty()) {
    puts("**** AllowedSources has no usable Source: every datagram will be refused.");
  } else {
    printf("Accepting datagrams only from:%s\n", accepted.c_str());
  }
}

void ReadMulticastSettings(const XMLElement* root, GlobalSettings* settings) {
  // Off, it prints nothing: the line that says how many groups were joined is its echo.
  if (ChildText(root, "Multicast") != nullptr) ReadOnWord(root, "Multicast", &settings->multicast);
  const XMLElement* element = root->FirstChildElement("MulticastInterface");
  // Needs Multicast to have been read already: with it off, the interface is neither checked nor
  // reported.
  if (element == nullptr || !settings->multicast) return;
  const char* text = element->GetText();
  in_addr address{};
  // The order matters: IsDottedQuad turns away null and short forms before inet_aton parses the
  // text, and inet_aton fills `address`, in network byte order, before it is looked up among this
  // machine's own.
  if (!IsDottedQuad(text) || inet_aton(text, &address) == 0 || !IsInterfaceAddress(address.s_addr)) {
    printf("**** MulticastInterface '%s' is not an address of this machine ... the kernel chooses the interface.\n",
           text == nullptr ? "" : text);
    return;
  }
  snprintf(settings->multicastInterface, sizeof settings->multicastInterface, "%s", text);
}

bool ReadCopyToAddress(const XMLElement* root, GlobalSettings* settings) {
  bool tooLong = false;
  // ReadAddress also returns true for <CopyToIP/>, so ChildText is asked as well, and an element
  // without text is reported as missing.
  if (!ReadAddress(root, "CopyToIP", settings->copyToAddress, sizeof settings->copyToAddress, &tooLong) ||
      ChildText(root, "CopyToIP") == nullptr) {
    puts("Copy to IP address to not found in XML file.");
    return false;
  }
  // Has to come before the test for an empty address: a refused text leaves the array as it was,
  // normally empty, and would be reported as an empty address instead of an overlong one.
  if (tooLong) {
    printf("Copy to IP address longer than %d characters ... not copying.\n", kCopyToAddressSize - 1);
    return false;
  }
  if (settings->copyToAddress[0] == '\0') {
    printf("Not copying to IP Address '%s'\n", settings->copyToAddress);
    return false;
  }
  return true;
}

// Prints a controller setting's line: the value as it now stands when the element is
// there, or the absent-message with the controller's id.
template <typename T>
static void Echo(bool present, const T* value, int id, const char* presentLine, const char* absentLine) {
  // `value` is a pointer because the callers read the setting in another argument of the same
  // call, and C++ does not fix the order of arguments. Dereferenced here, it gives the value after
  // reading. The format must suit T, %d for int and bool and %ld for long, as the compiler cannot
  // check it here.
  if (present) {
    printf(presentLine, *value);
  } else {
    printf(absentLine, id);
  }
}

void ReadControllerSettings(const XMLElement* element, int traceController, ControllerSettings* settings) {
  // Without an Id the controller is 0: -1 would make it the traced controller whenever
  // no trace controller is configured.
  if (ReadInteger(element, "Id", &settings->id)) {
    printf("               Controller created Id: %d\n", settings->id);
  } else {
    puts("Error reading controller id.");
  }
  // Must follow the reading of Id, which it compares.
  settings->trace = settings->id == traceController;

  const int id = settings->id;
  Echo(ReadInteger(element, "Port", &settings->port), &settings->port, id, "                   Send to port: %d\n",
       "Error reading port for controller %d.\n");
  Echo(ReadOffWord(element, "FilterUnchangedPackets", &settings->filterUnchangedPackets),
       &settings->filterUnchangedPackets, id, "                   Filter unchanged packets: %d\n",
       "Error reading Filter Unchanged Packets setting for controller %d.\n");
  Echo(ReadOnWord(element, "TrimUnchangedTrailingData", &settings->trimUnchangedTrailingData),
       &settings->trimUnchangedTrailingData, id, "                   Trim unchanged bytes: %d\n",
       "Error reading Trim Unchanged Bytes setting for controller %d.\n");
  Echo(ReadOnWord(element, "MinimalHeader", &settings->minimalHeader), &settings->minimalHeader, id,
       "                   Minimal header: %d\n", "Error reading Minimal Header setting for controller %d.\n");
  Echo(ReadInteger(element, "TTL", &settings->ttl), &settings->ttl, id, "                   TTL: %d\n",
       "Error TTL for controller %d.\n");
  bool present = ReadLong(element, "MinMillisBetweenPackets", &settings->minMillisBetweenPackets);
  // -1 stands for no pause and is let through; -5 becomes -1. This runs before the echo, so the
  // printed line shows the corrected value.
  if (present && settings->minMillisBetweenPackets < -1) {
    // A negative pause other than "none" would sleep for a near-endless time.
    printf("**** MinMillisBetweenPackets less than -1 wont work for controller %d ... value overridden.\n", id);
    settings->minMillisBetweenPackets = -1;
  }
  Echo(present, &settings->minMillisBetweenPackets, id, "                   Min millisecs between packets: %ld\n",
       "Error reading Minimum Milliseconds Between Packets setting for controller %d.\n");
  Echo(ReadInteger(element, "MaxBurst", &settings->maxBurst), &settings->maxBurst, id,
       "                   Max burst packets: %d\n", "Error reading Max Burst setting for controller %d.\n");
  Echo(ReadInteger(element, "BurstByteLimit", &settings->burstByteLimit), &settings->burstByteLimit, id,
       "                   Burst packet byte limit: %d\n",
       "Error reading Burst Byte Limit setting for controller %d.\n");
  Echo(ReadLong(element, "MaximumMillisBetweenSends", &settings->maximumMillisBetweenSends),
       &settings->maximumMillisBetweenSends, id, "                   Max millisecs between mandatory sends: %ld\n",
       "Error reading Maximum Milliseconds Between Sends setting for controller %d.\n");
  Echo(ReadByte(element, "Brightness", &settings->brightness), &settings->brightness, id,
       "                   Brightness: %d\n", "Error reading Brightness setting for controller %d.\n");
  Echo(ReadByte(element, "WhiteAdjustment", &settings->whiteAdjustment), &settings->whiteAdjustment, id,
       "                   WhiteAdjustment: %d\n", "Error reading WhiteAdjustment setting for controller %d.\n");
  bool tooLong = false;
  // The result is not used: a missing address prints nothing here and leaves the text as it was.
  ReadAddress(element, "IPAddress", settings->ipAddressText, sizeof settings->ipAddressText, &tooLong);
  if (tooLong) {
    printf("IP address of controller %d longer than %d characters ... ignored.\n", settings->id, kAddressTextSize - 1);
  }
}

// The first entry must be named Universe, but after it every sibling element is taken, whatever
// its name. Text without leading digits is passed on as 0, and a number listed twice reaches
// `onTarget` twice.
void ReadTargetUniverses(const XMLElement* element, const std::function<void(int)>& onTarget) {
  const XMLElement* list = element->FirstChildElement("Universes");
  if (list == nullptr) return;
  for (const XMLElement* entry = list->FirstChildElement("Universe"); entry != nullptr;
       entry = entry->NextSiblingElement()) {
    const char* text = entry->GetText();
    if (text == nullptr) continue;
    int number = ParseInteger(text);
    printf("                   Target universe: %d\n", number);
    onTarget(number);
  }
}
