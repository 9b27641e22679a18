// UDP peers on loopback: free ports, receivers standing in for controllers, one-off sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "packets.h"

// The dotted IPv4 address `dotted` in host byte order.
uint32_t HostAddress(const char* dotted);

// A port on 127.0.0.1 that was free for UDP and TCP a moment ago, that no bind to port 0
// will take and that no other test process is handed while this one runs.
int FreePort();

// A UDP socket on 127.0.0.1 (or another local address) standing in for a controller.
// Throws std::runtime_error when the address and port cannot be bound.
class Receiver {
 public:
  explicit Receiver(const std::string& address = "127.0.0.1", int port = 0, int bufferBytes = 4 << 20);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  int Port() const { return _port; }
  int Socket() const { return _socket; }
  // One datagram, or false after `timeoutMs`. `ttl`, `sourcePort` and `arrived`, when
  // given, receive the datagram's IP time-to-live, the port it came from and the time the
  // kernel queued it (on the realtime clock). Gaps between arrivals are measured with the
  // latter, which the reading thread's own scheduling does not shift. Where the kernel's
  // stamp cannot be had (qemu-user passes no SO_TIMESTAMPNS on), it is the time the
  // datagram was read.
  bool Receive(Bytes* data, int timeoutMs = 5000, int* ttl = nullptr, int* sourcePort = nullptr,
               std::chrono::nanoseconds* arrived = nullptr);
  // Every datagram that arrives until `quietMs` pass without one (at most `limit`).
  std::vector<Bytes> ReceiveAll(int quietMs = 500, size_t limit = 100000);

 private:
  int _socket = -1;
  int _port = 0;
  bool _kernelStamps = false;  // the kernel stamps each datagram as it queues it
};

// A datagram as a receiver got it: its bytes, when the kernel queued it and the port it
// came from.
struct Arrival {
  Bytes data;
  std::chrono::nanoseconds at{};
  int sourcePort = 0;
};

// Waits for `count` datagrams at `receiver`, each for at most `timeoutMs`, noting when and
// from where each arrived; fewer when one does not come in time.
std::vector<Arrival> Collect(Receiver* receiver, size_t count, int timeoutMs = 5000);

// Sends one datagram from a fresh socket to 127.0.0.1:`port`, from the local address
// `from` when one is given (another loopback address, say).
void SendTo(int port, const Bytes& data, const std::string& from = "");
// The same to the E1.31 group of `universe` (239.255.H.L), from the calling thread's
// namespace, which must route multicast.
void SendToGroup(int universe, int port, const Bytes& data);
// The same to `address` (host byte order).
void SendToAddress(uint32_t address, int port, const Bytes& data, const std::string& from = "");
