// Veltrane's own source: its CID and its name.
#include "own_source.h"

#include <systemd/sd-id128.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <string>

using tinyxml2::XMLElement;

namespace {
// `text` as 16 octets: 32 hexadecimal digits, with or without the dashes of a UUID.
bool ParseCid(const char* text, std::array<unsigned char, 16>* cid) {
  size_t digits = 0;
  for (const char* at = text; *at != '\0'; ++at) {
    // Dashes are skipped wherever they stand, not only at the places a UUID has them.
    if (*at == '-') continue;
    int value = isdigit(static_cast<unsigned char>(*at))    ? *at - '0'
                : isxdigit(static_cast<unsigned char>(*at)) ? tolower(static_cast<unsigned char>(*at)) - 'a' + 10
                                                            : -1;
    // Tested before the write, so a 33rd digit is refused and never lands past the last octet. An
    // even digit sets the high half of its octet and clears the low one, which the next digit
    // fills: "5e" gives 0x50, then 0x5e.
    if (value < 0 || digits == 2 * cid->size()) return false;
    (*cid)[digits / 2] = static_cast<unsigned char>(digits % 2 == 0 ? value << 4 : (*cid)[digits / 2] | value);
    ++digits;
  }
  // Text that is too short fails here with its first octets already in *cid; ReadOwnCid then
  // overwrites all 16.
  return digits == 2 * cid->size();
}

bool SendsMulticast(const Configuration& configuration) {
  return std::any_of(configuration.controllers.begin(), configuration.controllers.end(),
                     [](const ControllerConfig& controller) { return controller.settings.sendMulticast; });
}
}  // namespace

// Derived from the machine ID, so that two machines of one show never share it.
void ReadOwnCid(const XMLElement* root, Configuration* configuration) {
  // Names Veltrane's own source among the IDs derived from the machine's.
  constexpr sd_id128_t kOwnApplication = SD_ID128_MAKE(5e, 0c, 41, 7a, 93, 2b, 4f, d6, 8a, 17, c4, 60, 2d, b9, 3e, 81);
  std::array<unsigned char, 16>& cid = configuration->globals.ownCid;
  const XMLElement* element = root->FirstChildElement("MergeCID");
  const char* text = element == nullptr ? nullptr : element->GetText();
  // Without the element the machine's own CID is taken silently; an element that is empty or
  // malformed also gets a line.
  bool set = text != nullptr && ParseCid(text, &cid);
  if (element != nullptr && !set) {
    configuration->globalEcho.Add("**** MergeCID '%s' is not 32 hexadecimal digits ... this machine's own used.",
                                  text == nullptr ? "" : text);
  }
  if (set) return;
  sd_id128_t derived = kOwnApplication;
  // The result stays the same for as long as the machine ID does. SameMerging compares the CID, so
  // one that varied between readings would count as a changed setting at every reload.
  sd_id128_get_machine_app_specific(kOwnApplication, &derived);
  std::copy(std::begin(derived.bytes), std::end(derived.bytes), cid.begin());
}

std::string CidText(const std::array<unsigned char, 16>& cid) {
  sd_id128_t shown;
  std::copy(cid.begin(), cid.end(), std::begin(shown.bytes));
  char uuid[SD_ID128_UUID_STRING_MAX];
  return sd_id128_to_uuid_string(shown, uuid);
}

// Looks at the controllers as well as the globals, so both must have been read before.
void ReadOwnSource(const XMLElement* root, Configuration* configuration) {
  GlobalSettings& settings = configuration->globals;
  if (!settings.discovery && !SendsMulticast(*configuration)) return;
  // With merging on, ReadMergeSettings has already read the CID; reading it again would repeat any
  // line about a bad MergeCID.
  if (!settings.mergeSources) ReadOwnCid(root, configuration);
  if (settings.sourceName[0] != '\0') {
    snprintf(settings.ownName, sizeof settings.ownName, "%s", settings.sourceName);
  } else {
    char host[HOST_NAME_MAX + 1] = "";
    gethostname(host, sizeof host);
    // gethostname may leave a name that it cuts short without a terminator.
    host[HOST_NAME_MAX] = '\0';
    // Cut to the field, as the packet's would cut it.
    std::string named = std::string("Veltrane on ") + host;
    snprintf(settings.ownName, sizeof settings.ownName, "%s", named.c_str());
  }
  configuration->globalEcho.Add("Multicast output and discovery leave from source \"%s\", CID %s.", settings.ownName,
                                CidText(settings.ownCid).c_str());
}
