// UDP destinations: opening the sockets that controllers, universes and the mirror send
// through, and sending one hand-out to a destination and to the mirror.
#include "udp.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "counter.h"

namespace {
// Set up at most once, before the first hand-out; read without a lock afterwards. A mirror
// whose socket could not be created stays in use, so that every failed send is reported.
UdpDestination theMirror;
bool mirrorInUse = false;

// `to` and `name` complete the failure message: nothing for a controller, " to " and the
// mirror's name for the mirror. Returns whether the datagram went out whole.
bool SendOne(const UdpDestination& destination, const unsigned char* buffer, int length, const char* to,
             const char* name) {
  ssize_t sent = sendto(destination.socket, buffer, length, 0, reinterpret_cast<const sockaddr*>(&destination.address),
                        sizeof destination.address);
  if (sent < 0) printf("Attempt to send packet%s%s failed : %d.\n", to, name, errno);
  return sent == length;
}
}  // namespace

bool IsOwnAddress(in_addr_t address, const std::vector<in_addr_t>& interfaces) {
  constexpr in_addr_t kLoopbackNet = 0x7f000000;
  constexpr in_addr_t kLoopbackMask = 0xff000000;
  in_addr_t host = ntohl(address);
  if (host == INADDR_ANY || (host & kLoopbackMask) == kLoopbackNet) return true;
  return std::find(interfaces.begin(), interfaces.end(), address) != interfaces.end();
}

namespace {
std::vector<in_addr_t> InterfaceAddresses() {
  std::vector<in_addr_t> interfaces;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
        interfaces.push_back(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
      }
    }
    freeifaddrs(list);
  }
  return interfaces;
}
}  // namespace

bool IsOwnAddress(in_addr_t address) { return IsOwnAddress(address, InterfaceAddresses()); }

bool IsInterfaceAddress(in_addr_t address) {
  std::vector<in_addr_t> interfaces = InterfaceAddresses();
  return std::find(interfaces.begin(), interfaces.end(), address) != interfaces.end();
}

bool OpenUdpDestination(const char* address, int port, int ttl, const char* kind, bool stopOnBadAddress,
                        UdpDestination* destination) {
  destination->socket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (destination->socket < 0) printf("Error creating %ssocket %d.\n", kind, errno);

  memset(&destination->address, 0, sizeof destination->address);
  destination->address.sin_family = AF_INET;
  destination->address.sin_port = htons(static_cast<uint16_t>(port));
  bool converted = inet_aton(address, &destination->address.sin_addr) != 0;
  if (!converted) {
    printf("Error converting %sip address %s.\n", kind, address);
    if (stopOnBadAddress) {
      if (destination->socket >= 0) close(destination->socket);
      destination->socket = -1;
      return false;
    }
  }

  if (setsockopt(destination->socket, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) < 0) {
    printf("Error setting %ssocket TTL %d.\n", kind, errno);
  }

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = 0;
  if (bind(destination->socket, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    printf("Error binding to %ssocket : %d.\n", kind, errno);
  }

  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (getsockname(destination->socket, reinterpret_cast<sockaddr*>(&bound), &length) == 0 &&
      bound.sin_family == AF_INET && length == sizeof bound) {
    destination->localPort = ntohs(bound.sin_port);
  } else {
    printf("Error getting %ssocket local port : %d.\n", kind, errno);
    destination->localPort = 0;
  }
  return converted;
}

void PrintDestination(const char* label, const UdpDestination& destination, const char* end) {
  const auto* octets = reinterpret_cast<const unsigned char*>(&destination.address.sin_addr.s_addr);
  printf("%s: %d.%d.%d.%d Port %d%s\n", label, octets[0], octets[1], octets[2], octets[3], destination.localPort, end);
}

bool OpenMirror(const char* address, int port, int ttl, const char* end) {
  UdpDestination mirror;
  if (!OpenUdpDestination(address, port, ttl, "copy to ", true, &mirror)) return false;
  theMirror = mirror;
  mirrorInUse = true;
  PrintDestination("Copy to IP Address", theMirror, end);
  return true;
}

void SendHandOut(const UdpDestination& destination, const unsigned char* buffer, int length, const char* mirrorName,
                 SendCounters* counters) {
  if (SendOne(destination, buffer, length, "", "")) {
    AddOwn(&counters->datagrams, 1);
    AddOwn(&counters->bytes, length);
  } else {
    AddOwn(&counters->errors, 1);
  }
  if (mirrorInUse) SendOne(theMirror, buffer, length, " to ", mirrorName);
}
