// UDP peers on loopback: free ports, receivers standing in for controllers, one-off sends.
#include "network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <stdexcept>

namespace {
bool TcpPortFree(int port) {
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool free = bind(probe, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  close(probe);
  return free;
}

// Every test runs in a process of its own, many at once, and a port drawn by one is bound by
// the program it starts only later. So a drawn port is claimed by an abstract socket named
// after it, held until this process ends, when the kernel lets it go: no other test process
// can draw it meanwhile, however it crashes.
bool Claim(int port) {
  int claim = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  int length = snprintf(name.sun_path + 1, sizeof name.sun_path - 1, "veltrane-test-port-%d", port);
  socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  if (bind(claim, reinterpret_cast<sockaddr*>(&name), size) == 0) return true;  // kept open
  close(claim);
  return false;
}
}  // namespace

// Chosen below the kernel's ephemeral range: a port handed out there for a bind to port 0
// (every Receiver, every send socket of every running program) could be taken by someone
// else between this probe and the program's own bind. Parallel test runs draw at random.
uint32_t HostAddress(const char* dotted) {
  in_addr address{};
  inet_aton(dotted, &address);
  return ntohl(address.s_addr);
}

int FreePort() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  const int floor = 10000;
  if (low - floor < 1000) return Receiver().Port();
  static std::mt19937 draw(std::random_device{}());
  std::uniform_int_distribution<int> pick(floor, low - 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    int port = pick(draw);
    if (!Claim(port)) continue;
    try {
      Receiver udp("127.0.0.1", port);
      if (TcpPortFree(port)) return port;
    } catch (const std::runtime_error&) {
      // taken: draw again
    }
  }
  return Receiver().Port();
}

Receiver::Receiver(const std::string& address, int port, int bufferBytes) {
  _socket = socket(AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  setsockopt(_socket, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
  _kernelStamps = setsockopt(_socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
  // Past the kernel's cap where we may, so that a burst is never lost here.
  if (setsockopt(_socket, SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof bufferBytes) != 0) {
    setsockopt(_socket, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  inet_aton(address.c_str(), &local.sin_addr);
  if (bind(_socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(_socket);
    throw std::runtime_error("bind failed for " + address + ":" + std::to_string(port));
  }
  socklen_t length = sizeof local;
  getsockname(_socket, reinterpret_cast<sockaddr*>(&local), &length);
  _port = ntohs(local.sin_port);
}

Receiver::~Receiver() { close(_socket); }

bool Receiver::Receive(Bytes* data, int timeoutMs, int* ttl, int* sourcePort, std::chrono::nanoseconds* arrived) {
  pollfd entry{_socket, POLLIN, 0};
  if (poll(&entry, 1, timeoutMs) <= 0) return false;
  data->resize(2048);
  sockaddr_in from{};
  iovec vector{data->data(), data->size()};
  char control[256];
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t count = recvmsg(_socket, &message, 0);
  if (count < 0) return false;
  data->resize(count);
  if (sourcePort != nullptr) *sourcePort = ntohs(from.sin_port);
  if (arrived != nullptr && !_kernelStamps) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    *arrived = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  }
  if (ttl != nullptr) *ttl = -1;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (ttl != nullptr && header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_TTL) {
      memcpy(ttl, CMSG_DATA(header), sizeof *ttl);
    }
    if (arrived != nullptr && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS) {
      timespec stamp{};
      memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
      *arrived = std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec);
    }
  }
  return true;
}

std::vector<Arrival> Collect(Receiver* receiver, size_t count, int timeoutMs) {
  std::vector<Arrival> arrivals;
  Arrival arrival;
  while (arrivals.size() < count &&
         receiver->Receive(&arrival.data, timeoutMs, nullptr, &arrival.sourcePort, &arrival.at)) {
    arrivals.push_back(arrival);
  }
  return arrivals;
}

std::vector<Bytes> Receiver::ReceiveAll(int quietMs, size_t limit) {
  std::vector<Bytes> all;
  Bytes data;
  while (all.size() < limit && Receive(&data, quietMs)) all.push_back(data);
  return all;
}

void SendTo(int port, const Bytes& data, const std::string& from) { SendToAddress(INADDR_LOOPBACK, port, data, from); }

void SendToGroup(int universe, int port, const Bytes& data) {
  SendToAddress(0xEFFF0000 | static_cast<uint32_t>(universe), port, data);
}

void SendToAddress(uint32_t address, int port, const Bytes& data, const std::string& from) {
  int sender = socket(AF_INET, SOCK_DGRAM, 0);
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_aton(from.c_str(), &local.sin_addr);
    bind(sender, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(static_cast<uint16_t>(port));
  destination.sin_addr.s_addr = htonl(address);
  sendto(sender, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&destination), sizeof destination);
  close(sender);
}
