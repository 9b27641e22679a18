// Where hand-outs leave, and the reports of what failed on the way.
#include "delivery.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>

#include "console.h"
#include "e131_group.h"
#include "universe.h"

// Opens sockets, tracks where copies go, and queues or sends hand-outs. A Delivery sends either
// through its one _destination, in batches, or through sockets borrowed from UniverseSockets, one
// hand-out at a time. Both ways end in SendBatch, which asks the Mirror for its current target and
// prints the failures. Destinations must be obtained before sending: Open or OpenForSync fills
// _destination, while DestinationFor and GroupFor return pointers that Send takes later and that
// stay owned here.
bool OpenDestination(const char* address, int port, int ttl, const char* kind, bool stopOnBadAddress,
                     UdpDestination* destination, const MulticastOptions* multicast) {
  UdpOpenErrors errors = OpenUdpDestination(address, port, ttl, stopOnBadAddress, destination, multicast);
  if (errors.create != 0) printf("Error creating %ssocket %d.\n", kind, errors.create);
  if (errors.badAddress) printf("Error converting %sip address %s.\n", kind, address);
  if (errors.badAddress && stopOnBadAddress) return false;
  if (errors.ttl != 0) printf("Error setting %ssocket TTL %d.\n", kind, errors.ttl);
  if (errors.multicast != 0) printf("Error setting %ssocket multicast options %d.\n", kind, errors.multicast);
  if (errors.bind != 0) printf("Error binding to %ssocket : %d.\n", kind, errors.bind);
  if (errors.localPort != 0) printf("Error getting %ssocket local port : %d.\n", kind, errors.localPort);
  // A rejected address gives false even when stopOnBadAddress is off and the later steps were
  // still tried and reported.
  return !errors.badAddress;
}

void PrintDestination(const char* label, const UdpDestination& destination, const char* end) {
  // s_addr is in network order, so its bytes in memory already run from the first octet to the
  // last, whatever the machine's byte order.
  const auto* octets = reinterpret_cast<const unsigned char*>(&destination.address.sin_addr.s_addr);
  printf("%s: %d.%d.%d.%d Port %d%s\n", label, octets[0], octets[1], octets[2], octets[3], destination.localPort, end);
}

namespace {
constexpr uint64_t kMirrorInUse = uint64_t{1} << 48;
}

Mirror::~Mirror() {
  int socket = _socket.load(std::memory_order_relaxed);
  if (socket >= 0) close(socket);
}

bool Mirror::Open(const char* address, int port, int ttl, const char* end) {
  UdpDestination mirror;
  // Only the first successful call opens a socket. Later calls just convert the new address and
  // keep the descriptor, because a sender may be using it at that moment; for the same reason only
  // the destructor closes it.
  if (_socket.load(std::memory_order_relaxed) < 0) {
    if (!OpenDestination(address, port, ttl, "copy to ", true, &mirror)) return false;
    _localPort = mirror.localPort;
    _socket.store(mirror.socket, std::memory_order_release);
  } else if (inet_aton(address, &mirror.address.sin_addr) == 0) {
    printf("Error converting copy to ip address %s.\n", address);
    return false;
  }
  mirror.socket = _socket.load(std::memory_order_relaxed);
  mirror.localPort = _localPort;
  mirror.address.sin_port = htons(static_cast<uint16_t>(port));
  // Stored last, with release order: a sender that loads this word with acquire order in Current
  // also sees the _socket and _localPort written before it. Address and port share the word, so no
  // sender can pair a new address with an old port.
  _target.store(kMirrorInUse | uint64_t{mirror.address.sin_port} << 32 | mirror.address.sin_addr.s_addr,
                std::memory_order_release);
  PrintDestination("Copy to IP Address", mirror, end);
  return true;
}

bool Mirror::Current(UdpDestination* destination) const {
  uint64_t target = _target.load(std::memory_order_acquire);
  if (target == 0) return false;
  destination->socket = _socket.load(std::memory_order_relaxed);
  destination->localPort = _localPort;
  destination->address = {};
  destination->address.sin_family = AF_INET;
  // The port lies in bits 32 to 47, still in network order; the cast to 16 bits drops the in-use
  // bit above it.
  destination->address.sin_port = static_cast<in_port_t>(target >> 32);
  destination->address.sin_addr.s_addr = static_cast<in_addr_t>(target);
  return true;
}

UniverseSockets::Socket::Socket() = default;

UniverseSockets::Socket::~Socket() {
  if (destination.socket >= 0) close(destination.socket);
}

const UdpDestination* UniverseSockets::For(int owner, int universe, const std::string& address, int port, int ttl) {
  Key key{owner, universe, address, port, ttl};
  // Indexing creates a null entry for a new key, which the test below takes as "not opened yet". A
  // key already present costs only one more user.
  std::unique_ptr<Socket>& socket = _sockets[key];
  if (socket == nullptr) {
    socket = std::make_unique<Socket>();
    // The result is not used: a failed step is printed, but the entry stays, so later calls with
    // the same key share it and print nothing more.
    OpenDestination(address.c_str(), port, ttl, "", false, &socket->destination);
    PrintDestination(kAddressLineLabel, socket->destination, "");
    // The reverse map lets Release find the key from the pointer alone. The pointer stays good
    // while the map changes, because each Socket has its own heap allocation.
    _keys.emplace(&socket->destination, key);
  }
  ++socket->users;
  return &socket->destination;
}

void UniverseSockets::Release(const UdpDestination* destination) {
  auto key = _keys.find(destination);
  if (key == _keys.end()) return;
  auto socket = _sockets.find(key->second);
  // Two calls of For with one key need two releases; the first leaves the socket open for the
  // other user.
  if (--socket->second->users > 0) return;
  _keys.erase(key);
  // Destroys the Socket, whose destructor closes the descriptor; the caller's pointer is dangling
  // from here on.
  _sockets.erase(socket);
}

Delivery::Delivery(const Identity& identity, UniverseSockets* sockets, const Mirror* mirror, size_t largest)
    : _identity(identity), _sockets(sockets), _mirror(mirror), _batch(largest) {}

Delivery::~Delivery() {
  if (_destination.socket >= 0) close(_destination.socket);
  // _universeSockets has one entry for each call of For, repeats included, so the use counts come
  // out even.
  for (const UdpDestination* socket : _universeSockets) _sockets->Release(socket);
}

const UdpDestination* Delivery::DestinationFor(int universe, bool fanOut, const TargetConfig::SharedSocket& shared) {
  if (_sockets == nullptr) return &_destination;
  const UdpDestination* socket =
      fanOut ? _sockets->For(_identity.key, universe, _identity.address, _identity.port, _identity.ttl)
             : _sockets->For(UniverseSockets::kShared, universe, shared.address, shared.port, shared.ttl);
  _universeSockets.push_back(socket);
  return socket;
}

const UdpDestination* Delivery::GroupFor(int universe) {
  // A deque keeps references to its elements valid when it grows at the end, so pointers returned
  // for earlier universes still hold; a vector could move them.
  UdpDestination& group = _groups.emplace_back();
  group.address.sin_family = AF_INET;
  group.address.sin_port = htons(static_cast<uint16_t>(_identity.port));
  group.address.sin_addr.s_addr = GroupAddress(universe);
  return &group;
}

void Delivery::Open() {
  if (_sockets != nullptr) return;
  if (_identity.multicast == nullptr) {
    OpenDestination(_identity.address, _identity.port, _identity.ttl, "", false, &_destination);
    PrintDestination(kAddressLineLabel, _destination, ".");
    return;
  }
  OpenDestination("0.0.0.0", _identity.port, _identity.ttl, "", false, &_destination, _identity.multicast);
  // Replaces the placeholder address with the group for the controller's own datagrams. Hand-outs
  // of universes don't depend on it, as Send gives each its group's address.
  _destination.address.sin_addr.s_addr = _identity.ownGroup != 0 ? GroupAddress(_identity.ownGroup) : 0;
  printf("%s: the groups of its universes, from port %d.\n", kAddressLineLabel, _destination.localPort);
}

void Delivery::OpenForSync() {
  if (_sockets != nullptr) OpenDestination(_identity.address, _identity.port, _identity.ttl, "", false, &_destination);
}

void Delivery::SendOwn(const unsigned char* buffer, int length) {
  _batch.Add(buffer, length);
  // With unique ports nothing waits in the batch, so the datagram goes at once through
  // _destination, which OpenForSync must have opened.
  if (_sockets != nullptr) {
    SendBatch(_destination, "copy to");
  } else if (_batch.Size() == _batchLimit) {
    SendBatch(_destination, "copy to ip");
  }
}

void Delivery::Send(const Universe& universe, const UdpDestination* destination, const unsigned char* buffer,
                    int length) {
  if (_sockets != nullptr) {
    STAMPED_TRACE_LINE(universe.Trace(), "Universe sending to universe %d.", universe.UniverseNo());
    _batch.Add(buffer, length);
    // Each universe may have a different socket, and a batch goes out through one, so here a batch
    // holds a single hand-out.
    SendBatch(*destination, "copy to");
    return;
  }
  STAMPED_TRACE_LINE(_identity.traced, "Controller %d Sending to universe %d.", _identity.controllerId,
                     universe.UniverseNo());
  // By multicast, hand-outs in one batch go to different groups, so each carries its own address;
  // null leaves the choice to the batch's destination.
  _batch.Add(buffer, length, _identity.multicast != nullptr ? &destination->address : nullptr);
  if (_batch.Size() == _batchLimit) SendBatch(_destination, "copy to ip");
}

void Delivery::Flush() {
  // A burst seldom ends exactly at the limit: with a limit of 8 and 10 hand-outs, the last 2 wait
  // until this call.
  if (_sockets == nullptr) SendBatch(_destination, "copy to ip");
}

// Each failure is reported on its own, in the order that sending one hand-out at a time
// would give: a hand-out's failure to reach the destination, then its mirror copy's.
void Delivery::SendBatch(const UdpDestination& destination, const char* mirrorName) {
  HandOutBatch::Failures failures;
  UdpDestination mirror;
  // Read once for each batch, so a reload in the middle of it takes effect from the next batch.
  bool mirrored = _mirror != nullptr && _mirror->Current(&mirror);
  int sent = _batch.Send(destination, mirrored ? &mirror : nullptr, &_sent, &failures);
  if (failures.runsRefusedByDestination != 0) {
    printf("Controller %d: the system refuses segmented sends (error %d): each datagram now goes alone.\n",
           _identity.controllerId, failures.runsRefusedByDestination);
  }
  if (failures.runsRefusedByMirror != 0) {
    printf("Controller %d: the system refuses segmented sends to %s (error %d): each datagram now goes alone.\n",
           _identity.controllerId, mirrorName, failures.runsRefusedByMirror);
  }
  for (int i = 0; i < sent; ++i) {
    if (failures.toDestination[i] != 0) printf("Attempt to send packet failed : %d.\n", failures.toDestination[i]);
    if (failures.toMirror[i] != 0)
      printf("Attempt to send packet to %s failed : %d.\n", mirrorName, failures.toMirror[i]);
  }
}

// Sent to our own listening endpoint, or with Multicast on to a group at the listening port,
// every datagram comes straight back in as input. The user may mean it, so it is only a
// warning. An address that does not convert counts: the socket then sends to 0.0.0.0,
// which is this machine. By multicast the address is unused, and a universe that would
// loop was refused as the file was read.
void WarnOfFeedback(const ControllerSettings& settings, const ControllerGlobals& globals) {
  if (settings.sendMulticast) return;
  in_addr address{};
  if (inet_aton(settings.ipAddressText, &address) == 0) address.s_addr = htonl(INADDR_ANY);
  // Keeps the 16 bits that a port field holds, as the conversions for sending do: 71104 compares
  // as 5568.
  int port = settings.port & 0xffff;
  // Each input reads its own protocol alone.
  int listening = settings.protocol == Protocol::kArtNet ? globals.artNetPort : globals.listenPort;
  if (port != listening || listening == 0) return;
  // IN_MULTICAST expects host order. A group counts only if this program listens by multicast; any
  // other address must belong to this machine.
  bool group = globals.multicast && IN_MULTICAST(ntohl(address.s_addr));
  if (!group && !IsOwnAddress(address.s_addr)) return;
  char dotted[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address, dotted, sizeof dotted);
  printf("**** Controller %d sends to %s port %d, %s: what it sends comes back in as input.\n", settings.id, dotted,
         port, group ? "a multicast group at this machine's listening port" : "this machine's own listening port");
}
