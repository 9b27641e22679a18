// Multicast intake: the E1.31 group of each universe, joined on the listening port.
#include "multicast.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

#include "e131_discovery.h"
#include "udp.h"

namespace {
// Adds or drops (`option`) one membership on `socket`; the errno of a refusal, or 0.
int ChangeMembership(int socket, int option, in_addr group, in_addr interfaceAddress) {
  // A membership belongs to one socket, group and interface, so a drop has to repeat the socket
  // and interface address its join used.
  ip_mreq request{};
  request.imr_multiaddr = group;
  request.imr_interface = interfaceAddress;
  return setsockopt(socket, IPPROTO_IP, option, &request, sizeof request) == 0 ? 0 : errno;
}

// Only feeds the hint in the summary line; stays 0 when the file cannot be read.
int MembershipLimit() {
  int limit = 0;
  std::ifstream("/proc/sys/net/ipv4/igmp_max_memberships") >> limit;
  return limit;
}

std::string Dotted(in_addr address) {
  char dotted[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address, dotted, sizeof dotted);
  return dotted;
}
}  // namespace

namespace {
// Without this a socket bound to a port receives every group that any socket of the host
// joined at that port: another E1.31 program's, say.
void OwnGroupsAlone(int socket) {
  int all = 0;
  setsockopt(socket, IPPROTO_IP, IP_MULTICAST_ALL, &all, sizeof all);
}
}  // namespace

// The listening socket is the first holder, and its option is set here, before any group can be
// joined through it.
MulticastMemberships::MulticastMemberships(int listening, int port, in_addr interfaceAddress,
                                           std::function<void(int socket)> opened)
    : _holder(listening), _port(port), _interface(interfaceAddress), _opened(std::move(opened)) {
  OwnGroupsAlone(listening);
}

// Counts reasons per group, so the kernel is asked only for the first. With a limit of 20 per
// socket, 45 distinct groups end as 20 on the listening socket and 20 and 5 on two further ones.
int MulticastMemberships::Join(in_addr group) {
  auto joined = _joined.find(group.s_addr);
  if (joined != _joined.end()) {
    ++joined->second.reasons;
    return 0;
  }
  int refused = ChangeMembership(_holder, IP_ADD_MEMBERSHIP, group, _interface);
  // ENOBUFS: this socket holds as many memberships as the kernel allows one socket.
  if (refused == ENOBUFS) {
    int next = OpenBeside(_port);
    if (next < 0) {
      printf("Error creating multicast socket %d.\n", errno);
      return kNoSocket;
    }
    // Order matters: the socket is restricted and handed to its reader before it joins anything,
    // so no group's datagrams arrive on a socket that nobody reads.
    OwnGroupsAlone(next);
    _opened(next);
    _holder = next;
    refused = ChangeMembership(_holder, IP_ADD_MEMBERSHIP, group, _interface);
  }
  // Only a success is recorded. A refused group has no entry, so a later Join asks the kernel
  // again and a Leave finds nothing to end.
  if (refused == 0) _joined.emplace(group.s_addr, Membership{_holder, 1});
  return refused;
}

int MulticastMemberships::Leave(in_addr group) {
  auto joined = _joined.find(group.s_addr);
  // The count drops inside the condition: 2 reasons become 1 and the group stays, 1 becomes 0 and
  // the drop follows. A group never joined counts as left.
  if (joined == _joined.end() || --joined->second.reasons > 0) return 0;
  // The drop goes to the socket stored with the group, since _holder may have moved on to a later
  // one.
  int refused = ChangeMembership(joined->second.socket, IP_DROP_MEMBERSHIP, group, _interface);
  // Erased even after a refusal, so the next Join starts afresh with one reason.
  _joined.erase(joined);
  return refused;
}

int MulticastMemberships::LeaveAll() {
  int left = 0;
  for (const auto& [group, membership] : _joined) {
    // The key is the address in network byte order, as Join stored it, so it goes back without
    // conversion. Refused drops are not counted.
    if (ChangeMembership(membership.socket, IP_DROP_MEMBERSHIP, in_addr{group}, _interface) == 0) ++left;
  }
  _joined.clear();
  return left;
}

// A number listed twice adds two reasons and counts twice: 5, 5 gives "Joined 2" with one kernel
// membership, and needs two leaves.
void JoinMulticastGroups(MulticastMemberships* memberships, const std::vector<int>& universes) {
  std::string outside;
  int wanted = 0;
  int joined = 0;
  for (int universe : universes) {
    in_addr group{};
    if (!MulticastGroup(universe, &group)) {
      outside += " " + std::to_string(universe);
      continue;
    }
    // Counted before the attempt, so a join that fails, or the break below, leaves joined under
    // wanted and brings out the last line.
    ++wanted;
    int refused = memberships->Join(group);
    if (refused == MulticastMemberships::kNoSocket) break;
    if (refused != 0) {
      printf("Error joining multicast group %s : %d.\n", Dotted(group).c_str(), refused);
      continue;
    }
    ++joined;
  }
  if (!outside.empty()) {
    printf("Universes outside %d to %d have no multicast group and are not joined:%s\n", kFirstMulticastUniverse,
           kLastMulticastUniverse, outside.c_str());
  }
  in_addr where = memberships->Interface();
  printf("Joined %d multicast groups on %s.\n", joined,
         where.s_addr == htonl(INADDR_ANY) ? "the interface the kernel chose" : Dotted(where).c_str());
  if (joined < wanted) {
    printf("**** Joined %d of %d multicast groups: raise net.ipv4.igmp_max_memberships (now %d).\n", joined, wanted,
           MembershipLimit());
  }
}

void LeaveMulticastGroups(MulticastMemberships* memberships, const std::vector<int>& universes) {
  for (int universe : universes) {
    in_addr group{};
    if (!MulticastGroup(universe, &group)) continue;
    if (int refused = memberships->Leave(group)) {
      printf("Error leaving multicast group %s : %d.\n", Dotted(group).c_str(), refused);
    }
  }
}

// Shares the reason counts with the listed universes: address 7 beside a listed universe 7 makes
// two reasons, and the group outlasts either one alone.
bool JoinSyncGroup(MulticastMemberships* memberships, int address) {
  in_addr group{};
  if (!MulticastGroup(address, &group)) return false;
  int refused = memberships->Join(group);
  if (refused == 0) return true;
  if (refused != MulticastMemberships::kNoSocket) {
    printf("Error joining multicast group %s for synchronization address %d : %d.\n", Dotted(group).c_str(), address,
           refused);
  }
  return false;
}

// Call it only after a JoinSyncGroup that returned true; otherwise it could end a reason that a
// listed universe holds.
void LeaveSyncGroup(MulticastMemberships* memberships, int address) {
  in_addr group{};
  if (!MulticastGroup(address, &group)) return;
  if (int refused = memberships->Leave(group)) {
    printf("Error leaving multicast group %s for synchronization address %d : %d.\n", Dotted(group).c_str(), address,
           refused);
  }
}

void JoinDiscoveryGroup(MulticastMemberships* memberships) {
  in_addr group{GroupAddress(E131Discovery::kUniverse)};
  int refused = memberships->Join(group);
  if (refused == 0) {
    printf("Joined the discovery group %s.\n", Dotted(group).c_str());
  } else if (refused != MulticastMemberships::kNoSocket) {
    printf("Error joining the discovery group %s : %d.\n", Dotted(group).c_str(), refused);
  }
}
