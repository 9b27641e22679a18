// Opening the UDP sockets through which controllers, universes and the mirror send.
#pragma once

#include <netinet/in.h>

struct UdpSender {
  int socket = -1;
  sockaddr_in destination{};
  int localPort = 0;
};

// Opens a UDP socket for sending to `address`:`port` (its low 16 bits) with IP time-to-live
// `ttl`, bound to any local address and a port that the system picks. Every step that fails
// is reported, `kind` naming the socket in the message ("" or "copy to "), and the next step
// runs all the same. A rejected address text is reported too; with `stopOnBadAddress` the
// socket is then closed, sender->socket set to 0 and false returned at once.
bool OpenUdpSender(const char* address, int port, int ttl, const char* kind, bool stopOnBadAddress, UdpSender* sender);

// The destination octets, first octet first, for the address lines.
void DestinationOctets(const sockaddr_in& address, int octets[4]);

// Sets up a mirror socket sending to `address`:`port` with IP time-to-live `ttl`, and prints
// its line ("Port %d" followed by `suffix`). Returns 0, with *socketOut 0 and no mirror,
// when the address text is rejected; otherwise 1, even when a later step failed.
int OpenMirror(const char* address, int port, int ttl, const char* suffix, int* socketOut, sockaddr_in* destination);
