// Multicast intake: the E1.31 group of each universe, joined on the listening port.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <map>
#include <vector>

#include "e131_group.h"

// The groups joined for the listening port, on the interface with address
// `interfaceAddress` (INADDR_ANY: the kernel's choice). The listening socket takes the
// memberships first; when it holds as many as the kernel allows, further sockets on the
// same port hold the rest. Each socket receives its own groups alone, never those that
// another program of the host joined, so each must be read: a further socket is handed to
// `opened` to be, for the life of the process.
class MulticastMemberships {
 public:
  static constexpr int kNoSocket = -1;

  // `listening` is bound to `port` by OpenBoundShared.
  MulticastMemberships(int listening, int port, in_addr interfaceAddress, std::function<void(int socket)> opened);
  in_addr Interface() const { return _interface; }
  // Joins `group` for one more reason (a universe listed, or data that names it as its
  // synchronization address), unless it was joined already. Returns 0 once it is joined,
  // the errno of a refusal, or kNoSocket (with its line printed) when no further socket
  // could be made.
  int Join(in_addr group);
  // Ends one reason for `group`, and leaves it with the last; returns the errno of a
  // refusal, or 0.
  int Leave(in_addr group);
  // Leaves every group, whatever its reasons; returns how many were left.
  int LeaveAll();

 private:
  struct Membership {
    int socket;  // the socket that holds it
    int reasons;
  };
  int _holder;  // the socket that takes the next membership
  int _port;
  in_addr _interface;
  std::function<void(int socket)> _opened;
  std::map<in_addr_t, Membership> _joined;
};

// Joins the group of every universe numbered in `universes`. Prints the universes that
// have no group, a line with the count joined, and any join that failed.
void JoinMulticastGroups(MulticastMemberships* memberships, const std::vector<int>& universes);

// Leaves the groups of the universes numbered in `universes`, once no controller lists
// them; a refusal is named in a line.
void LeaveMulticastGroups(MulticastMemberships* memberships, const std::vector<int>& universes);

// Joins the group that universe discovery is announced to, with a line.
void JoinDiscoveryGroup(MulticastMemberships* memberships);

// Joins the group of synchronization address `address` once data names it, and leaves it
// once no data does; a refusal is named in a line, and Join then returns false.
bool JoinSyncGroup(MulticastMemberships* memberships, int address);
void LeaveSyncGroup(MulticastMemberships* memberships, int address);
