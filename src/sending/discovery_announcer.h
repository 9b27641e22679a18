// Universe discovery's sending side: every ten seconds, the universes that leave by
// multicast, announced under Veltrane's own source to discovery's group, at each port that
// they are sent to.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e131_discovery.h"
#include "wakeups.h"

// What is announced, and how: the universes as they leave (in any order, repeats allowed),
// each port they leave to with the highest time-to-live of its controllers, the source
// that announces them, and the address of the interface it sends from (0: the routing
// table's choice).
struct Announcement {
  std::vector<int> universes;
  std::vector<std::pair<int, int>> ports;  // port, time-to-live
  std::array<unsigned char, 16> cid{};
  std::string name;
  in_addr_t interface = 0;
};

// The pages that list `universes` (ascending, each once): one, listing none, when there
// are none. Each is written in full and handed to `page` with its length.
void WriteDiscoveryPages(const std::array<unsigned char, 16>& cid, const std::string& name, std::vector<int> universes,
                         const std::function<void(const unsigned char* page, int length)>& page);

class DiscoveryAnnouncer {
 public:
  // `current` is asked before each announcement, so that a reload's changes are announced.
  explicit DiscoveryAnnouncer(std::function<Announcement()> current);
  ~DiscoveryAnnouncer();
  DiscoveryAnnouncer(const DiscoveryAnnouncer&) = delete;
  DiscoveryAnnouncer& operator=(const DiscoveryAnnouncer&) = delete;

  // Announces now and every interval after, on a thread of its own ("discovery") that the
  // destructor stops and joins. False, with a line, when its socket cannot be made.
  bool Start();
  int64_t PagesSent() const { return _pagesSent.load(std::memory_order_relaxed); }
  int64_t Failures() const { return _failures.load(std::memory_order_relaxed); }

 private:
  void Announce();

  std::function<Announcement()> _current;
  int _socket = -1;
  StopFlag _stop;
  std::thread _thread;
  std::atomic<int64_t> _pagesSent{0};  // written by its thread alone
  std::atomic<int64_t> _failures{0};
};
