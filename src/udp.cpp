// Opening the UDP sockets through which controllers, universes and the mirror send.
#include "udp.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

bool OpenUdpSender(const char* address, int port, int ttl, const char* kind, bool stopOnBadAddress, UdpSender* sender) {
  sender->socket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (sender->socket < 0) printf("Error creating %ssocket %d.\n", kind, errno);

  memset(&sender->destination, 0, sizeof sender->destination);
  sender->destination.sin_family = AF_INET;
  sender->destination.sin_port = htons(static_cast<uint16_t>(port));
  bool converted = inet_aton(address, &sender->destination.sin_addr) != 0;
  if (!converted) {
    printf("Error converting %sip address %s.\n", kind, address);
    if (stopOnBadAddress) {
      if (sender->socket >= 0) close(sender->socket);
      sender->socket = 0;
      return false;
    }
  }

  if (setsockopt(sender->socket, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) < 0) {
    printf("Error setting %ssocket TTL %d.\n", kind, errno);
  }

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = 0;
  if (bind(sender->socket, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    printf("Error binding to %ssocket : %d.\n", kind, errno);
  }

  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (getsockname(sender->socket, reinterpret_cast<sockaddr*>(&bound), &length) == 0 && bound.sin_family == AF_INET &&
      length == sizeof bound) {
    sender->localPort = ntohs(bound.sin_port);
  } else {
    printf("Error getting %ssocket local port : %d.\n", kind, errno);
    sender->localPort = 0;
  }
  return converted;
}

void DestinationOctets(const sockaddr_in& address, int octets[4]) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&address.sin_addr.s_addr);
  for (int i = 0; i < 4; ++i) octets[i] = bytes[i];
}

int OpenMirror(const char* address, int port, int ttl, const char* suffix, int* socketOut, sockaddr_in* destination) {
  UdpSender sender;
  bool converted = OpenUdpSender(address, port, ttl, "copy to ", true, &sender);
  *socketOut = sender.socket;
  if (!converted) return 0;
  *destination = sender.destination;
  int octets[4];
  DestinationOctets(sender.destination, octets);
  printf("Copy to IP Address: %d.%d.%d.%d Port %d%s\n", octets[0], octets[1], octets[2], octets[3], sender.localPort,
         suffix);
  return 1;
}
