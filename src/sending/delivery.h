// Where hand-outs leave: the one mirror, the sockets of UniquePortPerOutput, and each
// controller's output, which sends through one of them and reports every failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "configuration.h"
#include "udp.h"

class Universe;

// Opens `destination` and prints a line for each step that failed, `kind` naming the socket
// ("" or "copy to "). Returns false when the address text was rejected.
bool OpenDestination(const char* address, int port, int ttl, const char* kind, bool stopOnBadAddress,
                     UdpDestination* destination, const MulticastOptions* multicast = nullptr);

// Warns when what the controller sends would come straight back in as input.
void WarnOfFeedback(const ControllerSettings& settings, const ControllerGlobals& globals);

// The label of the address line of a controller's socket, and of a universe's own.
constexpr const char* kAddressLineLabel = "                   IP Address";

// Prints "<label>: a.b.c.d Port <local port><end>\n", first octet first.
void PrintDestination(const char* label, const UdpDestination& destination, const char* end);

// The one mirror of the program: every datagram sent to a controller goes to it as well. A
// reload may point it elsewhere or stop it while the senders copy to it: its one socket
// stays, and only where it sends changes, in one step.
class Mirror {
 public:
  Mirror() = default;
  Mirror(const Mirror&) = delete;
  Mirror& operator=(const Mirror&) = delete;
  ~Mirror();

  // Copies to `address`:`port` from now on, and prints the mirror's line with `end` after
  // the port; the socket, with IP time-to-live `ttl`, is opened the first time. Returns
  // false, copying nowhere, when the address text is rejected; a later step that fails
  // is reported and the mirror stays, so that every failed copy is reported too.
  bool Open(const char* address, int port, int ttl, const char* end);
  // Copies nowhere from now on.
  void Close() { _target.store(0, std::memory_order_release); }
  // Where copies go now, written to *destination; false while there is no mirror.
  bool Current(UdpDestination* destination) const;

 private:
  std::atomic<int> _socket{-1};
  int _localPort = 0;
  // Address, port and a bit that says there is a mirror, in one word; 0: no mirror.
  std::atomic<uint64_t> _target{0};
};

// With UniquePortPerOutput every universe sent as E1.31 has a socket of its own, sending
// to the first E1.31 controller that lists it, whichever controller's sender uses it. With
// fan-out each controller has its own socket for each universe it sends.
//
// A socket is found again by a controller's successor after a reload, as long as it sends
// to the same place. Each one counts its users, who hold it without a lock while they
// send: the last to let go closes it. Asked for and let go by start-up and by reloads, one
// at a time.
class UniverseSockets {
 public:
  static constexpr int kShared = -1;

  UniverseSockets() = default;
  UniverseSockets(const UniverseSockets&) = delete;
  UniverseSockets& operator=(const UniverseSockets&) = delete;

  // The socket of universe `universe` for the controller keyed `owner` (kShared: for
  // every controller), to `address`:`port` with time-to-live `ttl`; one not opened yet is
  // opened now, with its address line. Each call is one more use, which Release ends.
  const UdpDestination* For(int owner, int universe, const std::string& address, int port, int ttl);
  void Release(const UdpDestination* destination);
  size_t Open() const { return _sockets.size(); }

 private:
  using Key = std::tuple<int, int, std::string, int, int>;
  struct Socket {
    Socket();
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    UdpDestination destination;
    int users = 0;
  };
  std::map<Key, std::unique_ptr<Socket>> _sockets;
  std::map<const UdpDestination*, Key> _keys;
};

// One controller's way out. With UniverseSockets, each hand-out goes at once through its
// universe's socket and to the mirror; otherwise through the controller's one socket, in
// batches that a burst fills and Flush sends: to the controller, or by multicast each to
// its universe's group.
class Delivery {
 public:
  struct Identity {
    int controllerId;
    int key;              // the controller's key, which its successors share
    bool traced;          // the controller is the traced one
    const char* address;  // unused by multicast
    int port;
    int ttl;
    const MulticastOptions* multicast;  // null: it sends to `address` alone
    int ownGroup;                       // by multicast, the universe whose group its own datagrams go to; 0: none
  };

  // Null `sockets`: the controller has a socket of its own, which Open opens. `mirror`
  // may be null. No datagram is longer than `largest` bytes.
  Delivery(const Identity& identity, UniverseSockets* sockets, const Mirror* mirror, size_t largest);
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  bool UniquePorts() const { return _sockets != nullptr; }
  // Closes the controller's socket, and lets go of the universes' sockets it used.
  ~Delivery();

  // Where a universe's hand-outs go. With unique ports a universe without a socket gets
  // its socket now, with its address line: with fan-out one of this controller's own for
  // `universe`, as it leaves; without, the one that every controller shares, to `shared`.
  const UdpDestination* DestinationFor(int universe, bool fanOut, const TargetConfig::SharedSocket& shared);
  // By multicast, where the hand-outs of a universe that leaves as `universe` go: its group.
  const UdpDestination* GroupFor(int universe);
  // Opens the controller's socket and prints its address line; nothing with unique ports.
  void Open();
  // Opens the controller's socket with unique ports too, without an address line: its
  // synchronization packets go to the controller, whichever sockets its frames left by.
  void OpenForSync();
  // Hand-outs queued before a batch goes out: 1 when the caller prints lines of its own
  // between them, so that a failure is still reported in its place among those lines.
  void SetBatchLimit(int limit) { _batchLimit = limit; }

  // A packet to prepare the next hand-out in: Send then queues it where it is, without a
  // copy. Sending thread only; null when none could be made.
  Packet* Room() { return _batch.Room(); }
  // Sends one hand-out of `universe` to `destination`, or queues it.
  void Send(const Universe& universe, const UdpDestination* destination, const unsigned char* buffer, int length);
  // Sends a datagram that is the controller's own rather than a universe's (a
  // synchronization packet, a DDP packet) after the hand-outs before it, or queues it
  // behind them.
  void SendOwn(const unsigned char* buffer, int length);
  // Sends what is queued.
  void Flush();
  const SendCounters& Sent() const { return _sent; }

 private:
  void SendBatch(const UdpDestination& destination, const char* mirrorName);

  Identity _identity;
  UniverseSockets* _sockets;
  const Mirror* _mirror;
  UdpDestination _destination;                          // unused with unique ports
  std::deque<UdpDestination> _groups;                   // by multicast: each universe's, through _destination's socket
  std::vector<const UdpDestination*> _universeSockets;  // each one a use of one of _sockets
  HandOutBatch _batch;                                  // sending thread only
  int _batchLimit = 1;
  SendCounters _sent;  // written by the sending thread alone
};
