// Veltrane's own source: the CID and the name that merged universes, multicast output and
// discovery go under.
#pragma once

#include <array>
#include <string>

#include "configuration.h"

namespace tinyxml2 {
class XMLElement;
}

// Sets the own CID from MergeCID, or to this machine's own (stable across restarts and
// reloads) when it is absent or not a CID, which a line then says.
void ReadOwnCid(const tinyxml2::XMLElement* root, Configuration* configuration);

// Read once every controller is: with multicast output or discovery, the own CID (unless
// merging read it already) and the name they go under, SourceName or "Veltrane on" the
// host's name, in one line.
void ReadOwnSource(const tinyxml2::XMLElement* root, Configuration* configuration);

// The CID as a UUID: 8-4-4-4-12 lower-case hexadecimal digits.
std::string CidText(const std::array<unsigned char, 16>& cid);
