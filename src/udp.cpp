// UDP sockets: opening the ones that controllers, universes and the mirror send through,
// sending hand-outs to a destination and to the mirror, and taking datagrams in batches.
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
// Set by OpenMirror once theMirror is filled in; Send checks it before using theMirror.
bool mirrorInUse = false;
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
      // An interface may have no address at all, so null is ruled out before the family is read;
      // the family must be IPv4 for the cast to hold.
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

// The result tells only whether `address` was converted. Failures of the socket calls are printed
// and the work goes on, so a caller that must know whether there is a socket looks at
// destination->socket, which is negative without one.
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
      // Leaves no closed descriptor behind, whose number the system may give to another file.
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
  // Port 0 lets the kernel pick a free port; binding now, not at the first send, is what lets
  // getsockname report it below.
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
  // The address is in network byte order, so its bytes in memory are already in dotted order on
  // any host. The port printed is the local one, not the one sent to.
  const auto* octets = reinterpret_cast<const unsigned char*>(&destination.address.sin_addr.s_addr);
  printf("%s: %d.%d.%d.%d Port %d%s\n", label, octets[0], octets[1], octets[2], octets[3], destination.localPort, end);
}

bool OpenMirror(const char* address, int port, int ttl, const char* end) {
  UdpDestination mirror;
  // Opened into a local first, so that a bad address leaves theMirror and mirrorInUse as they
  // were.
  if (!OpenUdpDestination(address, port, ttl, "copy to ", true, &mirror)) return false;
  theMirror = mirror;
  mirrorInUse = true;
  PrintDestination("Copy to IP Address", theMirror, end);
  return true;
}

HandOutBatch::HandOutBatch() : _copies(new unsigned char[kCapacity * kLargestHandOut]) {}

// Needs a free place (_size below kCapacity) and a `length` of at most kLargestHandOut. The bytes
// are copied into slot _size, so the caller may reuse `buffer` at once. The destination's address
// is left to SendAll, as one batch may go to two places.
void HandOutBatch::Add(const unsigned char* buffer, int length) {
  unsigned char* copy = _copies.get() + _size * kLargestHandOut;
  memcpy(copy, buffer, static_cast<size_t>(length));
  _pieces[_size].iov_base = copy;
  _pieces[_size].iov_len = static_cast<size_t>(length);
  _messages[_size].msg_hdr.msg_iov = &_pieces[_size];
  _messages[_size].msg_hdr.msg_iovlen = 1;
  _messages[_size].msg_hdr.msg_namelen = sizeof(sockaddr_in);
  ++_size;
}

// Puts into `results`, for each hand-out, the bytes sent or the negated errno. It leaves the batch
// as full as it was, so Send can call it again for the mirror.
void HandOutBatch::SendAll(const UdpDestination& to, long* results) {
  for (int i = 0; i < _size; ++i) _messages[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to.address);
  // With five hand-outs of which the second fails, the first call returns 1, the next starts at
  // index 1 and returns -1, and the third starts at index 2. Each round advances `done`, so the
  // loop ends even if every send fails.
  for (int done = 0; done < _size;) {
    int sent = sendmmsg(to.socket, _messages + done, static_cast<unsigned>(_size - done), 0);
    // The call stops at the first hand-out that fails and reports only that one when it
    // is the first; it is then passed over, and the rest go in the next call.
    if (sent <= 0) {
      results[done++] = sent < 0 ? -errno : 0;
      continue;
    }
    for (int i = done; i < done + sent; ++i) results[i] = _messages[i].msg_len;
    done += sent;
  }
}

void HandOutBatch::Send(const UdpDestination& destination, const char* mirrorName, SendCounters* counters) {
  if (_size == 0) return;
  long toDestination[kCapacity] = {};
  // Stays all zero when there is no mirror, which the loop below takes as no failure.
  long toMirror[kCapacity] = {};
  SendAll(destination, toDestination);
  if (mirrorInUse) SendAll(theMirror, toMirror);
  for (int i = 0; i < _size; ++i) {
    // Only a hand-out sent whole counts as a datagram; a short send counts as an error but prints
    // nothing, as it has no errno. Mirror failures are printed and never touch the counters.
    if (toDestination[i] == static_cast<long>(_pieces[i].iov_len)) {
      AddOwn(&counters->datagrams, 1);
      AddOwn(&counters->bytes, toDestination[i]);
    } else {
      AddOwn(&counters->errors, 1);
    }
    if (toDestination[i] < 0) printf("Attempt to send packet failed : %ld.\n", -toDestination[i]);
    if (toMirror[i] < 0) printf("Attempt to send packet to %s failed : %ld.\n", mirrorName, -toMirror[i]);
  }
  // Empties the batch for the next Add; hand-outs that failed are dropped, not sent again.
  _size = 0;
}

void SendHandOut(const UdpDestination& destination, const unsigned char* buffer, int length, const char* mirrorName,
                 SendCounters* counters) {
  thread_local HandOutBatch batch;  // its room is taken once per thread, not per hand-out
  batch.Add(buffer, length);
  // Send leaves the batch empty, so the next call on this thread again starts at the first slot.
  batch.Send(destination, mirrorName, counters);
}

// Ties each message to its own part of one block for good; Receive later changes only the address
// fields.
ReceiveBatch::ReceiveBatch() : _buffers(new unsigned char[Offset(kCapacity)]) {
  for (int i = 0; i < kCapacity; ++i) {
    _pieces[i].iov_base = _buffers.get() + Offset(i);
    _pieces[i].iov_len = kDatagramRoom;
    _messages[i].msg_hdr.msg_iov = &_pieces[i];
    _messages[i].msg_hdr.msg_iovlen = 1;
  }
}

int ReceiveBatch::Receive(int socket, bool withSources) {
  // The kernel shortens the address length of each entry it fills, so those are set
  // again; the rest still hold what they were given.
  int refresh = withSources != _withSources ? kCapacity : withSources ? _filled : 0;
  // After three datagrams with sources, the next such call resets three entries; a change of
  // `withSources` resets them all. A failed call leaves _filled at -1, and the loop then does
  // nothing.
  for (int i = 0; i < refresh; ++i) {
    _messages[i].msg_hdr.msg_name = withSources ? &_sources[i] : nullptr;
    _messages[i].msg_hdr.msg_namelen = withSources ? sizeof _sources[i] : 0;
  }
  _withSources = withSources;
  // Waits for the first datagram at most, then takes what is already queued, up to kCapacity. The
  // result is the number taken, or -1 with errno set.
  _filled = recvmmsg(socket, _messages, kCapacity, MSG_WAITFORONE, nullptr);
  return _filled;
}
