// The E1.31 multicast group of a universe: 239.255.H.L for universe H*256+L.
#pragma once

#include <netinet/in.h>

#include <string>

// The universes that E1.31 gives a multicast group for their data.
constexpr int kFirstMulticastUniverse = 1;
constexpr int kLastMulticastUniverse = 63999;

// The group of data universe `universe`; false outside 1 to 63999.
bool MulticastGroup(int universe, in_addr* group);
// The group of any 16-bit universe number, discovery's included, in network byte order.
in_addr_t GroupAddress(int universe);
// "239.255.H.L".
std::string GroupText(int universe);
