// Reading the configuration file: the whole of it, read and checked.
#include "config_file.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "artnet.h"
#include "controller_rows.h"
#include "e131_group.h"
#include "global_rows.h"
#include "own_source.h"
#include "values.h"

using tinyxml2::XMLElement;

namespace {
// The list rule: from the first child named `first`, every following sibling element.
template <typename Visit>
void ForEachListed(const XMLElement* container, const char* first, Visit visit) {
  if (container == nullptr) return;
  for (const XMLElement* entry = container->FirstChildElement(first); entry != nullptr;
       entry = entry->NextSiblingElement()) {
    visit(entry);
  }
}

// An Art-Net universe leaves on a Port-Address: the one As gives, or its number less the
// offset that Art-Net input shares. One outside the 15 bits is not sent.
void ReadPortAddress(const XMLElement* entry, const ControllerSettings& settings, int offset, TargetConfig* target) {
  target->output = target->universe - offset;
  const char* text = entry->Attribute("As");
  if (text != nullptr && !ParseNumberIn(text, 0, ArtNet::kMaxPortAddress, &target->output)) {
    target->echo.Add("**** As '%s' of universe %d of controller %d is not a Port-Address from 0 to %d ... not used.",
                     text, target->universe, settings.id, ArtNet::kMaxPortAddress);
  }
  int address = target->output;
  if (address < 0 || address > ArtNet::kMaxPortAddress) {
    target->echo.Add(
        "**** Universe %d of controller %d would leave on Art-Net Port-Address %d, not one from 0 to %d "
        "... not sent.",
        target->universe, settings.id, address, ArtNet::kMaxPortAddress);
    target->refused = true;
    return;
  }
  target->echo.Add(SETTING_LINE "Sent as Art-Net Port-Address %d (net %d, sub-net %d, universe %d)", address,
                   address >> 8, address >> 4 & 0x0F, address & 0x0F);
}

// The number that the As attribute of `entry` gives `target` to leave as. A DDP controller
// places universes by their order in the list, so it has no use for one.
void ReadOutputNumber(const XMLElement* entry, const ControllerSettings& settings, int artNetOffset,
                      TargetConfig* target) {
  if (settings.protocol == Protocol::kArtNet) {
    ReadPortAddress(entry, settings, artNetOffset, target);
    return;
  }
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
void RefuseSecondInput(const std::vector<TargetConfig>& earlier, const ControllerSettings& settings,
                       TargetConfig* target) {
  if (target->refused) return;
  for (const TargetConfig& other : earlier) {
    if (other.refused || other.output != target->output || other.universe == target->universe) continue;
    target->echo.Add("**** Universe %d of controller %d would leave as %s %d, as universe %d does ... not sent.",
                     target->universe, settings.id,
                     settings.protocol == Protocol::kArtNet ? "Art-Net Port-Address" : "universe", target->output,
                     other.universe);
    target->refused = true;
    return;
  }
}

ControllerConfig ReadController(const XMLElement* element, const GlobalSettings& globals,
                                const ReadingContext& context) {
  ControllerConfig controller;
  ReadControllerSettings(element, &controller, context);
  // Entries without text are skipped.
  ForEachListed(element->FirstChildElement("Universes"), "Universe", [&](const XMLElement* entry) {
    const char* text = entry->GetText();
    if (text == nullptr) return;
    TargetConfig target;
    target.universe = ParseInteger(text);
    ReadOutputNumber(entry, controller.settings, globals.artNetUniverseOffset, &target);
    RefuseSecondInput(controller.targets, controller.settings, &target);
    if (controller.settings.sendMulticast && !target.refused) {
      target.echo.Add(SETTING_LINE "Sent to group: %s", GroupText(target.output).c_str());
    }
    controller.targets.push_back(std::move(target));
  });
  return controller;
}

// With Multicast the intake joins the group of every universe listed: a multicast
// controller that sent one of them to the listening port would feed its output back in,
// here or at the next machine that runs the same show.
void RefuseMulticastLoops(Configuration* configuration) {
  const GlobalSettings& settings = configuration->globals;
  if (!settings.multicast) return;
  std::set<int> joined;
  for (const ControllerConfig& controller : configuration->controllers) {
    for (const TargetConfig& target : controller.targets) {
      if (!target.refused) joined.insert(target.universe);
    }
  }
  for (ControllerConfig& controller : configuration->controllers) {
    if (!controller.settings.sendMulticast || controller.settings.port != settings.listenPort) continue;
    for (TargetConfig& target : controller.targets) {
      if (target.refused || joined.count(target.output) == 0) continue;
      target.echo.Add(
          "**** Universe %d of controller %d would go to group %s port %d, which this machine's intake joins: a loop "
          "... not sent.",
          target.universe, controller.settings.id, GroupText(target.output).c_str(), settings.listenPort);
      target.refused = true;
    }
  }
}

// A universe's socket sends to the first controller that lists it and speaks the same
// protocol: an E1.31 controller and an Art-Net one each get the datagrams made for them.
void AssignSharedSockets(Configuration* configuration) {
  std::map<std::pair<Protocol, int>, const ControllerSettings*> first;
  for (ControllerConfig& controller : configuration->controllers) {
    Protocol protocol = controller.settings.protocol;
    // Neither sends through a universe's socket.
    if (protocol == Protocol::kDdp || controller.settings.sendMulticast) continue;
    for (TargetConfig& target : controller.targets) {
      const ControllerSettings* sendsTo =
          first.emplace(std::make_pair(protocol, target.universe), &controller.settings).first->second;
      target.shared = {sendsTo->ipAddressText, sendsTo->port, sendsTo->ttl};
    }
  }
}
}  // namespace

Configuration ReadConfiguration(const XMLElement* root, const GlobalSettings& flags,
                                const std::vector<in_addr_t>& interfaces) {
  ReadingContext context{interfaces};
  Configuration configuration;
  configuration.globals = flags;
  ReadGlobalSettings(root, &configuration, context);
  ForEachListed(root->FirstChildElement("Controllers"), "Controller", [&](const XMLElement* element) {
    configuration.controllers.push_back(ReadController(element, configuration.globals, context));
  });
  RefuseMulticastLoops(&configuration);
  ReadOwnSource(root, &configuration);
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
