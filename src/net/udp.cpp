// UDP sockets: opening one, sending hand-outs in batches and taking datagrams in batches.
#include "udp.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/filter.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "counter.h"

bool IsOwnAddress(in_addr_t address, const std::vector<in_addr_t>& interfaces) {
  constexpr in_addr_t kLoopbackNet = 0x7f000000;
  constexpr in_addr_t kLoopbackMask = 0xff000000;
  in_addr_t host = ntohl(address);
  if (host == INADDR_ANY || (host & kLoopbackMask) == kLoopbackNet) return true;
  return std::find(interfaces.begin(), interfaces.end(), address) != interfaces.end();
}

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

bool IsOwnAddress(in_addr_t address) { return IsOwnAddress(address, InterfaceAddresses()); }

UdpOpenErrors OpenUdpDestination(const char* address, int port, int ttl, bool stopOnBadAddress,
                                 UdpDestination* destination, const MulticastOptions* multicast) {
  UdpOpenErrors errors;
  destination->socket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (destination->socket < 0) errors.create = errno;

  memset(&destination->address, 0, sizeof destination->address);
  destination->address.sin_family = AF_INET;
  destination->address.sin_port = htons(static_cast<uint16_t>(port));
  errors.badAddress = inet_aton(address, &destination->address.sin_addr) == 0;
  if (errors.badAddress && stopOnBadAddress) {
    if (destination->socket >= 0) close(destination->socket);
    destination->socket = -1;
    return errors;
  }

  if (setsockopt(destination->socket, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) < 0) errors.ttl = errno;
  if (multicast != nullptr) {
    unsigned char groupTtl = static_cast<unsigned char>(multicast->ttl);
    unsigned char loop = 0;
    in_addr interface { multicast->interface };
    if (setsockopt(destination->socket, IPPROTO_IP, IP_MULTICAST_TTL, &groupTtl, sizeof groupTtl) < 0 ||
        setsockopt(destination->socket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) < 0 ||
        (interface.s_addr != 0 &&
         setsockopt(destination->socket, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) < 0)) {
      errors.multicast = errno;
    }
  }

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = 0;
  if (bind(destination->socket, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) errors.bind = errno;

  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (getsockname(destination->socket, reinterpret_cast<sockaddr*>(&bound), &length) == 0 &&
      bound.sin_family == AF_INET && length == sizeof bound) {
    destination->localPort = ntohs(bound.sin_port);
  } else {
    errors.localPort = errno;
    destination->localPort = 0;
  }
  return errors;
}

HandOutBatch::HandOutBatch(size_t largest) : _largest(largest), _copies(new unsigned char[kCapacity * largest]) {}

Packet* HandOutBatch::Room() {
  std::unique_ptr<Packet>& room = _rooms[_size];
  if (room == nullptr) room.reset(new (std::nothrow) Packet(nullptr, 0));
  return room != nullptr && room->HasStores() ? room.get() : nullptr;
}

void HandOutBatch::Add(const unsigned char* buffer, int length, const sockaddr_in* to) {
  const Packet* room = _rooms[_size].get();
  if (room == nullptr || !room->Holds(buffer)) {
    unsigned char* copy = _copies.get() + static_cast<size_t>(_size) * _largest;
    memcpy(copy, buffer, static_cast<size_t>(length));
    buffer = copy;
  }
  _pieces[_size].iov_base = const_cast<unsigned char*>(buffer);
  _pieces[_size].iov_len = static_cast<size_t>(length);
  _messages[_size].msg_hdr.msg_iov = &_pieces[_size];
  _messages[_size].msg_hdr.msg_iovlen = 1;
  _messages[_size].msg_hdr.msg_namelen = sizeof(sockaddr_in);
  _messages[_size].msg_hdr.msg_name = const_cast<sockaddr_in*>(to);
  _addressed = _addressed || to != nullptr;
  ++_size;
}

int HandOutBatch::SendAll(const UdpDestination& to, bool own, long* results, bool* runsRefused) {
  auto* address = const_cast<sockaddr_in*>(&to.address);
  if (own && _addressed) {
    for (int i = 0; i < _size; ++i) {
      if (_messages[i].msg_hdr.msg_name == nullptr) _messages[i].msg_hdr.msg_name = address;
    }
  } else {
    for (int i = 0; i < _size; ++i) _messages[i].msg_hdr.msg_name = address;
  }
  int refusal = 0;
  int left = _runs.Send(to.socket, _messages, 0, _size, results, runsRefused, &refusal);
  if (left == _size) return 0;
  // Refused: what had not gone goes again, each datagram alone. When the first of them
  // fails alone too, it was the destination that refused rather than the run (port 0 is
  // refused with EINVAL, say), and runs are tried again next time.
  _runs.Send(to.socket, _messages, left, _size, results, runsRefused, &refusal);
  if (results[left] > 0) return refusal;
  *runsRefused = false;
  return 0;
}

int HandOutBatch::Send(const UdpDestination& destination, const UdpDestination* mirror, SendCounters* counters,
                       Failures* failures) {
  failures->runsRefusedByDestination = 0;
  failures->runsRefusedByMirror = 0;
  int sent = _size;
  if (sent == 0) return 0;
  long toDestination[kCapacity] = {};
  long toMirror[kCapacity] = {};
  failures->runsRefusedByDestination = SendAll(destination, true, toDestination, &_destinationRefusesRuns);
  if (mirror != nullptr) failures->runsRefusedByMirror = SendAll(*mirror, false, toMirror, &_mirrorRefusesRuns);
  for (int i = 0; i < sent; ++i) {
    if (toDestination[i] == static_cast<long>(_pieces[i].iov_len)) {
      AddOwn(&counters->datagrams, 1);
      AddOwn(&counters->bytes, toDestination[i]);
    } else {
      AddOwn(&counters->errors, 1);
    }
    failures->toDestination[i] = toDestination[i] < 0 ? static_cast<int>(-toDestination[i]) : 0;
    failures->toMirror[i] = toMirror[i] < 0 ? static_cast<int>(-toMirror[i]) : 0;
  }
  _size = 0;
  _addressed = false;
  return sent;
}

ReceiveBatch::ReceiveBatch(bool locals)
    : _overflow(new unsigned char[kCapacity * kOverflowRoom]),
      _controls(locals ? new unsigned char[kCapacity * kControlRoom]() : nullptr) {
  for (int i = 0; i < kCapacity; ++i) {
    _packets[i] = std::make_unique<Packet>(nullptr, 0);
    _pieces[i][1].iov_base = _overflow.get() + static_cast<size_t>(i) * kOverflowRoom;
    _pieces[i][1].iov_len = kOverflowRoom;
    _messages[i].msg_hdr.msg_iov = _pieces[i];
    _messages[i].msg_hdr.msg_iovlen = 2;
    if (_controls != nullptr) {
      _messages[i].msg_hdr.msg_control = _controls.get() + static_cast<size_t>(i) * kControlRoom;
      _messages[i].msg_hdr.msg_controllen = kControlRoom;
    }
    Aim(i);
  }
}

in_addr_t ReceiveBatch::Local(int index) const {
  if (_controls == nullptr) return 0;
  // The macros take the header as writable, though they only read it.
  auto* header = const_cast<msghdr*>(&_messages[index].msg_hdr);
  for (cmsghdr* message = CMSG_FIRSTHDR(header); message != nullptr; message = CMSG_NXTHDR(header, message)) {
    if (message->cmsg_level != IPPROTO_IP || message->cmsg_type != IP_PKTINFO) continue;
    in_pktinfo info{};
    memcpy(&info, CMSG_DATA(message), sizeof info);
    return info.ipi_spec_dst.s_addr;
  }
  return 0;
}

bool AskLocalAddresses(int socket) {
  int on = 1;
  return setsockopt(socket, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0;
}

// A packet without a store takes nothing in place: the datagram then lands in the
// entry's overflow room, which holds a whole frame.
void ReceiveBatch::Aim(int index) {
  unsigned char* room = _packets[index]->ReceiveRoom();
  _pieces[index][0].iov_base = room;
  _pieces[index][0].iov_len = room == nullptr ? 0 : E131::kMaxPacketSize;
}

const unsigned char* ReceiveBatch::Data(int index) const {
  const iovec& first = _pieces[index][0];
  return first.iov_base != nullptr ? static_cast<const unsigned char*>(first.iov_base)
                                   : static_cast<const unsigned char*>(_pieces[index][1].iov_base);
}

bool SetReceiveTimeout(int socket, int64_t millis) {
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(millis / 1000);
  timeout.tv_usec = static_cast<suseconds_t>(millis % 1000 * 1000);
  return setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0;
}

int ReceiveBatch::Receive(int socket, bool withSources, int windowMicros) {
  // The kernel shortens the address length of each entry it fills, so those are set
  // again; the rest still hold what they were given.
  int refresh = withSources != _withSources ? kCapacity : withSources ? _filled : 0;
  for (int i = 0; i < refresh; ++i) {
    _messages[i].msg_hdr.msg_name = withSources ? &_sources[i] : nullptr;
    _messages[i].msg_hdr.msg_namelen = withSources ? sizeof _sources[i] : 0;
  }
  _withSources = withSources;
  // Only the packets of the entries filled last time can have been exchanged since, and
  // only their control room has been shortened to what the kernel wrote.
  for (int i = 0; i < _filled; ++i) {
    Aim(i);
    if (_controls != nullptr) _messages[i].msg_hdr.msg_controllen = kControlRoom;
  }
  bool window = windowMicros > 0 && _filled < kCapacity;
  _filled = recvmmsg(socket, _messages, kCapacity, MSG_WAITFORONE, nullptr);
  if (window && _filled > 0 && _filled < kCapacity) {
    // Only once a datagram has come: an idle intake runs no timer.
    constexpr int kMicrosPerSecond = 1000000;
    timespec pause{windowMicros / kMicrosPerSecond, static_cast<long>(windowMicros % kMicrosPerSecond) * 1000};
    nanosleep(&pause, nullptr);
    int more = recvmmsg(socket, _messages + _filled, static_cast<unsigned>(kCapacity - _filled), MSG_DONTWAIT, nullptr);
    if (more > 0) _filled += more;
  }
  // Every datagram is taken into its packet's bookkeeping, filed or not: one left out would
  // leave its bytes behind the end of the next, shorter one, where they would read as that
  // frame's slots.
  for (int i = 0; i < _filled; ++i) {
    if (_pieces[i][0].iov_base != nullptr) _packets[i]->Received(std::min(Length(i), E131::kMaxPacketSize));
  }
  return _filled;
}

namespace {
// Binds a new socket to `port`, sharing it where `shared`.
int Bind(int port, bool shared) {
  int listening = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (listening < 0) return kNoSocket;
  int on = 1;
  if (shared && setsockopt(listening, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    int error = errno;
    close(listening);
    errno = error;
    return kNoSocket;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
    int error = errno;
    close(listening);
    errno = error;
    return kNotBound;
  }
  return listening;
}
}  // namespace

int OpenBound(int port) { return Bind(port, false); }

int OpenBoundShared(int port) {
  // A socket that shares nothing finds whoever holds the port already, as OpenBound would:
  // a shared bind would succeed beside another program that shares it too.
  int probe = OpenBound(port);
  if (probe < 0) return probe;
  close(probe);
  int first = Bind(port, true);
  if (first < 0) return first;
  // Chooses, among the sockets that share the port, the one a datagram to the port lands
  // on: always the first. Otherwise each socket added would move senders from one socket to
  // another, whose loops could then take two of their datagrams out of order.
  sock_filter firstSocket[] = {{BPF_RET | BPF_K, 0, 0, 0}};
  sock_fprog program{1, firstSocket};
  if (setsockopt(first, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) != 0) {
    int error = errno;
    close(first);
    errno = error;
    return kNoSocket;
  }
  return first;
}

int OpenBeside(int port) { return Bind(port, true); }
