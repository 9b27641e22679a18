// Reading the configuration file: the whole of it read and checked before anything is
// built. Reading prints nothing: the lines it would print are kept in order, and start-up
// prints them where they belong.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

#include "configuration.h"

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

// Reads the configuration under `root` (the Veltrane element), starting from the flags in
// `flags`. `interfaces` are this machine's addresses, against which MulticastInterface is
// checked.
Configuration ReadConfiguration(const tinyxml2::XMLElement* root, const GlobalSettings& flags,
                                const std::vector<in_addr_t>& interfaces);

// Loads the file at `path` into `document` and returns its Veltrane element. Without one,
// returns null and writes to *cause the line that says why: the file cannot be read, it is
// not well-formed, or its root element has another name.
const tinyxml2::XMLElement* LoadConfiguration(const char* path, tinyxml2::XMLDocument* document, std::string* cause);
