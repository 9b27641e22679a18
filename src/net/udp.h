// UDP sockets: opening one to send through, sending hand-outs in batches to a destination
// and a mirror, and taking datagrams in batches. Failures are returned, never printed.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "packet.h"
#include "segments.h"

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
  std::atomic<int64_t> datagrams{0};  // sent whole
  std::atomic<int64_t> bytes{0};      // their UDP payload
  std::atomic<int64_t> errors{0};     // sends that failed
};

// Whether `address` (network byte order) is one of this machine's own: 0.0.0.0, any of
// 127.0.0.0/8, or one of `interfaces`. A datagram sent there to the listening port comes
// straight back in.
bool IsOwnAddress(in_addr_t address, const std::vector<in_addr_t>& interfaces);
// The same against the addresses that the machine's interfaces have now.
bool IsOwnAddress(in_addr_t address);
// The addresses (network byte order) that the machine's interfaces have now.
std::vector<in_addr_t> InterfaceAddresses();

// Makes each receive on `socket` give up after `millis` with EAGAIN; 0 waits for ever.
// False, with errno set, when the socket refuses.
bool SetReceiveTimeout(int socket, int64_t millis);

// What OpenBound returns when a step fails, errno set.
constexpr int kNoSocket = -1;
constexpr int kNotBound = -2;
// A UDP socket bound to `port` on every address of the machine.
int OpenBound(int port);
// As OpenBound, for a port that further sockets of this process may share (OpenBeside),
// each to hold group memberships of its own; datagrams sent to the port itself all land on
// this first one, in the order they came. kNotBound when another socket holds the port.
int OpenBoundShared(int port);
// One more socket on a port that OpenBoundShared opened.
int OpenBeside(int port);

// What went wrong while a socket was opened: the errno of each step that failed, 0 where
// it succeeded. The steps after a failed one still run, so that each is reported.
struct UdpOpenErrors {
  int create = 0;
  bool badAddress = false;  // the address text was rejected
  int ttl = 0;
  int multicast = 0;  // one of the multicast options
  int bind = 0;
  int localPort = 0;
};

// How a socket sends to multicast groups: their time-to-live, the address of the interface
// it sends from (0: the routing table's choice), and never back to this machine, so that a
// local listener on the same group is not fed twice and our own intake never hears it.
struct MulticastOptions {
  int ttl = 1;
  in_addr_t interface = 0;
};

// Opens a UDP socket for sending to `address`:`port` (its low 16 bits) with IP time-to-live
// `ttl`, bound to any local address and a port that the system picks, and returns what
// failed. With `stopOnBadAddress` a rejected address text closes the socket and ends
// set-up there. With `multicast`, the socket sends to groups as it says.
UdpOpenErrors OpenUdpDestination(const char* address, int port, int ttl, bool stopOnBadAddress,
                                 UdpDestination* destination, const MulticastOptions* multicast = nullptr);

// Hand-outs on their way to a destination and to a mirror, sent with as few system calls
// as the batch allows: the whole batch to the destination, then the whole batch to the
// mirror, each in runs (RunSender) until that way refuses them.
class HandOutBatch {
 public:
  static constexpr int kCapacity = RunSender::kMaxSegments;

  // Each hand-out is at most `largest` bytes: an E1.31 data packet by default.
  explicit HandOutBatch(size_t largest = E131::kMaxPacketSize);
  HandOutBatch(const HandOutBatch&) = delete;
  HandOutBatch& operator=(const HandOutBatch&) = delete;

  int Size() const { return _size; }
  bool Full() const { return _size == kCapacity; }
  // A packet to prepare the next hand-out in, so that Add need not copy it: it stays the
  // batch's until that hand-out has been sent, or until the next call when none is added.
  // Null when no packet could be made. The batch must not be full.
  Packet* Room();
  // Queues `length` bytes (at most the largest hand-out) at `buffer`: where they are when
  // they were prepared in Room's packet, a copy of them otherwise. It goes to `to` (which
  // must stay until it is sent) rather than the destination when given; its mirror copy
  // goes to the mirror all the same. The batch must not be full.
  void Add(const unsigned char* buffer, int length, const sockaddr_in* to = nullptr);
  // What a send left undone: for each hand-out in turn, the errno of its send to the
  // destination and of its mirror copy, 0 where it went out.
  struct Failures {
    int toDestination[kCapacity];
    int toMirror[kCapacity];
    // The errno with which the way refused runs, this once; 0 when it did not.
    int runsRefusedByDestination;
    int runsRefusedByMirror;
  };
  // Sends what is queued to `destination` and then to `mirror` (null: none), and empties
  // the batch; returns how many hand-outs it held. Sends to the destination are counted in
  // `counters`, which belong to the calling thread.
  int Send(const UdpDestination& destination, const UdpDestination* mirror, SendCounters* counters, Failures* failures);

 private:
  // Sends every queued hand-out through `to`'s socket: to its own address when `own` and it
  // has one, to `to`'s otherwise (which then replaces its own: the mirror goes last). A
  // failed one is skipped, as it would be when sent alone. Each result is the bytes sent,
  // or minus the errno of the failure. Returns the errno with which the way refused runs
  // this time, or 0.
  int SendAll(const UdpDestination& to, bool own, long* results, bool* runsRefused);

  int _size = 0;
  size_t _largest;
  // Room for kCapacity hand-outs, left uncleared: only the part in use takes memory.
  std::unique_ptr<unsigned char[]> _copies;
  std::unique_ptr<Packet> _rooms[kCapacity];  // made as a burst first needs them
  iovec _pieces[kCapacity]{};
  mmsghdr _messages[kCapacity]{};
  bool _addressed = false;  // some queued hand-out has an address of its own, in its message
  RunSender _runs;
  bool _destinationRefusesRuns = false;
  bool _mirrorRefusesRuns = false;
};

// Datagrams taken from a socket up to kCapacity at a time, each straight into a packet of
// the batch's own: a datagram that becomes a universe's frame is taken from there by
// exchanging packets, without a copy. Each keeps its place until the next Receive; longer
// ones are cut to kDatagramRoom bytes, as a plain receive would, and of those the packet
// holds only the part it has room for (no such datagram is a frame).
class ReceiveBatch {
 public:
  static constexpr int kCapacity = 64;
  static constexpr int kDatagramRoom = 1500;

  // With `locals`, each datagram's local address is kept too, from a socket that asks for
  // it (AskLocalAddresses).
  explicit ReceiveBatch(bool locals = false);
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;

  // Waits for a datagram, then takes those already queued behind it without waiting. With
  // `windowMicros`, unless the last receive filled the batch, it then waits that long and
  // takes what came meanwhile too, so that one call takes what a window brought rather
  // than one datagram a wake-up. With `withSources` each one's sender address is kept too.
  // Returns how many were taken, or -1 with errno set.
  int Receive(int socket, bool withSources, int windowMicros = 0);
  // The packet whose store holds datagram `index` (its first E131::kMaxPacketSize bytes):
  // Packet::Received makes them its datagram. The caller may exchange its datagram with
  // another packet's; the batch receives into whatever store the packet then has.
  Packet* Taken(int index) { return _packets[index].get(); }
  // The bytes of datagram `index`: all of them, up to E131::kMaxPacketSize.
  const unsigned char* Data(int index) const;
  int Length(int index) const { return static_cast<int>(_messages[index].msg_len); }
  // Where datagram `index` goes on beyond the E131::kMaxPacketSize octets at Data(index),
  // when it is longer, unless it is Data(index) itself, which then holds all of it. Asked
  // of every datagram, so no more than a load.
  const unsigned char* Rest(int index) const { return static_cast<const unsigned char*>(_pieces[index][1].iov_base); }
  const sockaddr_in& Source(int index) const { return _sources[index]; }
  // The address of ours that datagram `index` came in to, network byte order: for a
  // broadcast, that of the interface it came in on. 0 when it is not known.
  in_addr_t Local(int index) const;

 private:
  static constexpr size_t kOverflowRoom = kDatagramRoom - E131::kMaxPacketSize;

  // Lets a receive into entry `index` use its packet's store as it is now.
  void Aim(int index);

  std::unique_ptr<Packet> _packets[kCapacity];
  // Each entry's room for the bytes beyond its packet's store (all of them when the packet
  // has none), left uncleared: only the part in use takes memory.
  std::unique_ptr<unsigned char[]> _overflow;
  bool _withSources = false;  // what the entries' addresses are set up for
  int _filled = 0;            // entries the last Receive filled
  iovec _pieces[kCapacity][2]{};
  mmsghdr _messages[kCapacity]{};
  sockaddr_in _sources[kCapacity]{};
  // Room for each entry's control message with its local address; none without `locals`.
  static constexpr size_t kControlRoom = 64;
  std::unique_ptr<unsigned char[]> _controls;
};

// Makes each datagram received on `socket` carry the address it came in to, for
// ReceiveBatch::Local. False, with errno set, when the socket refuses.
bool AskLocalAddresses(int socket);
