// Universe discovery's sending side.
#include "discovery_announcer.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "counter.h"
#include "e131_group.h"

// Turns the current list of universes into numbered pages and sends them at a fixed interval from
// a background thread. Start makes the socket and the thread, which calls Announce until the stop
// flag ends its sleep. Announce takes a fresh Announcement each round and has WriteDiscoveryPages
// build the pages once for each port, sending every page from the callback. The thread and its
// socket live until the destructor.
void WriteDiscoveryPages(const std::array<unsigned char, 16>& cid, const std::string& name, std::vector<int> universes,
                         const std::function<void(const unsigned char* page, int length)>& page) {
  using namespace E131Discovery;
  std::sort(universes.begin(), universes.end());
  // unique drops only neighbouring repeats, hence the sort first.
  universes.erase(std::unique(universes.begin(), universes.end()), universes.end());
  int count = static_cast<int>(universes.size());
  // With 512 to a page, 512 universes give last page 0 and 513 give 1. An empty list also gives 0,
  // so one page still goes out; universes beyond the last allowed page are left out.
  int lastPage = std::min(std::max(count - 1, 0) / kUniversesPerPage, kMaxPages - 1);
  unsigned char packet[kMaxSize];
  for (int number = 0; number <= lastPage; ++number) {
    int first = number * kUniversesPerPage;
    int length = WriteDiscoveryPage(cid.data(), name.c_str(), number, lastPage, universes.data() + first,
                                    std::min(count - first, kUniversesPerPage), packet);
    // The buffer is reused for the next page, so the callback must finish with it before
    // returning.
    page(packet, length);
  }
}

DiscoveryAnnouncer::DiscoveryAnnouncer(std::function<Announcement()> current) : _current(std::move(current)) {}

DiscoveryAnnouncer::~DiscoveryAnnouncer() {
  _stop.Stop();
  // The thread sends on _socket, so it has to end before the descriptor is closed.
  if (_thread.joinable()) _thread.join();
  if (_socket >= 0) close(_socket);
}

bool DiscoveryAnnouncer::Start() {
  _socket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  unsigned char loop = 0;
  // With loopback off, the pages are not delivered back to listeners on this machine.
  if (_socket < 0 || setsockopt(_socket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) < 0) {
    printf("**** Discovery: cannot set up its socket : %s ... no universe is announced.\n", strerror(errno));
    return false;
  }
  _thread = std::thread([this] {
    do {
      Announce();
    } while (_stop.SleepFor(E131Discovery::kIntervalMillis));
  });
  pthread_setname_np(_thread.native_handle(), "discovery");
  return true;
}

// A failed option is not reported: the sends that follow fail, and are counted.
void DiscoveryAnnouncer::Announce() {
  // One snapshot serves the whole round, so all ports are told the same list.
  Announcement now = _current();
  in_addr interface { now.interface };
  setsockopt(_socket, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
  for (const auto& [port, ttl] : now.ports) {
    unsigned char groupTtl = static_cast<unsigned char>(ttl);
    // The ports share one socket, so the time-to-live is set again before each port's pages.
    setsockopt(_socket, IPPROTO_IP, IP_MULTICAST_TTL, &groupTtl, sizeof groupTtl);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = GroupAddress(E131Discovery::kUniverse);
    WriteDiscoveryPages(now.cid, now.name, now.universes, [&](const unsigned char* page, int length) {
      // An error (-1) or a short count differs from the length, and either counts as a failure.
      bool sent = sendto(_socket, page, static_cast<size_t>(length), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof to) == length;
      AddOwn(sent ? &_pagesSent : &_failures, 1);
    });
  }
}
