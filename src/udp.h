// UDP destinations: opening the sockets that controllers, universes and the mirror send
// through, and sending one hand-out to a destination and to the mirror.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <vector>

// Where datagrams go: the socket they leave through, the address they go to, and the
// local port that the system gave the socket.
struct UdpDestination {
  int socket = -1;  // -1 until opened, and after a failed creation
  sockaddr_in address{};
  int localPort = 0;
};

// What one sender has sent to its destination, mirror copies not included. Each is written
// by one thread only and read by any.
struct SendCounters {
  std::atomic<long> datagrams{0};  // sent whole
  std::atomic<long> bytes{0};      // their UDP payload
  std::atomic<long> errors{0};     // sends that failed
};

// Whether `address` (network byte order) is one of this machine's own: 0.0.0.0, any of
// 127.0.0.0/8, or one of `interfaces`. A datagram sent there to the listening port comes
// straight back in.
bool IsOwnAddress(in_addr_t address, const std::vector<in_addr_t>& interfaces);
// The same against the addresses that the machine's interfaces have now.
bool IsOwnAddress(in_addr_t address);
// Whether one of the machine's interfaces has `address` (network byte order) now.
bool IsInterfaceAddress(in_addr_t address);

// Opens a UDP socket for sending to `address`:`port` (its low 16 bits) with IP time-to-live
// `ttl`, bound to any local address and a port that the system picks. Every step that fails
// is reported, `kind` naming the socket in the message ("" or "copy to "), and the next step
// runs all the same. Returns false when the address text was rejected; with
// `stopOnBadAddress` the socket is then closed and set-up ends there.
bool OpenUdpDestination(const char* address, int port, int ttl, const char* kind, bool stopOnBadAddress,
                        UdpDestination* destination);

// The label of the address line of a controller's socket, and of a universe's own.
constexpr const char* kAddressLineLabel = "                   IP Address";

// Prints "<label>: a.b.c.d Port <local port><end>\n", first octet first.
void PrintDestination(const char* label, const UdpDestination& destination, const char* end);

// Sets up the one mirror of the process, sending to `address`:`port` with IP time-to-live
// `ttl`, and prints its line with `end` after the port. Returns false, with no mirror, when
// the address text is rejected; a later step that fails is reported and the mirror stays.
// Runs on the main thread before any hand-out, so senders read the mirror without a lock.
bool OpenMirror(const char* address, int port, int ttl, const char* end);

// Sends `length` bytes to `destination` and then, whether or not that worked, to the
// mirror when there is one. Each failure is reported on its own; `mirrorName` names the
// mirror in its message ("copy to" or "copy to ip"). The send to the destination is
// counted in `counters`, which belong to the calling thread.
void SendHandOut(const UdpDestination& destination, const unsigned char* buffer, int length, const char* mirrorName,
                 SendCounters* counters);
