// Multicast intake: the E1.31 group of each universe, joined on the listening port.
#pragma once

#include <netinet/in.h>

#include <vector>

// The universes that E1.31 gives a multicast group.
constexpr int kFirstMulticastUniverse = 1;
constexpr int kLastMulticastUniverse = 63999;

// The group of `universe`, 239.255.H.L for universe H*256+L; false outside 1 to 63999.
bool MulticastGroup(int universe, in_addr* group);

// Joins the group of every universe numbered in `universes` once, on the interface with address
// `interfaceAddress` (INADDR_ANY: the kernel's choice). The listening socket takes the
// memberships first; when it holds as many as the kernel allows, further sockets hold the
// rest: a socket bound to the port receives every group that any socket of the host has
// joined. Prints the universes that have no group, a line with the count joined, and any
// join that failed. The extra sockets are left open for the life of the process.
void JoinMulticastGroups(int listening, const std::vector<int>& universes, in_addr interfaceAddress);
