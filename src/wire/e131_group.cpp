// The E1.31 multicast group of a universe.
#include "e131_group.h"

#include <arpa/inet.h>

namespace {
constexpr in_addr_t kGroupBase = 0xEFFF0000;  // 239.255.0.0
}

// The low 16 bits of the universe become the last two octets: 300 is 0x012C, giving 239.255.1.44.
in_addr_t GroupAddress(int universe) { return htonl(kGroupBase | (static_cast<in_addr_t>(universe) & 0xFFFF)); }

bool MulticastGroup(int universe, in_addr* group) {
  // Universe 64214 fails here, so discovery's group has to come from GroupAddress.
  if (universe < kFirstMulticastUniverse || universe > kLastMulticastUniverse) return false;
  group->s_addr = GroupAddress(universe);
  return true;
}

std::string GroupText(int universe) {
  return "239.255." + std::to_string(universe >> 8 & 0xFF) + "." + std::to_string(universe & 0xFF);
}
