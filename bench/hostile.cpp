// The hostile soak: a show while strangers on the network do their worst, all at once.
#include "hostile.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "artnet_packets.h"
#include "faults.h"
#include "http.h"
#include "namespaces.h"
#include "process.h"
#include "traffic.h"

namespace {
using Clock = std::chrono::steady_clock;

constexpr int kControllers = 16;
constexpr int kUniversesEach = 32;
constexpr int kArtNetPort = 6454;
constexpr int kNodeUniverse = 600;  // the Art-Net controller's, which the show does not feed
constexpr double kWarmUpSeconds = 5;
constexpr double kSettleSeconds = 8;    // past the page's request deadline
constexpr double kShownShare = 0.95;    // of the show's frames that must reach the controllers
constexpr double kAnsweredShare = 0.9;  // of the operator's requests for the status
// What strangers may fill and the program keeps, each part bounded: the source directory,
// the page's connections, the allocator's arenas.
constexpr long kMemoryGrowthLimitKiB = 8192;
// What memory may still grow over the second half of the attack: a leak would.
constexpr long kLateGrowthLimitKiB = 1024;

// One stranger: a socket of its own at a loopback address of its own.
class Stranger {
 public:
  explicit Stranger(const char* from) : _socket(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_aton(from, &local.sin_addr);
    bind(_socket, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  ~Stranger() { close(_socket); }
  Stranger(const Stranger&) = delete;
  Stranger& operator=(const Stranger&) = delete;
  void Send(int port, const Bytes& data) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(_socket, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  int _socket;
};

// Runs `step` every `everyMillis` until `stop`.
template <typename Step>
void Every(int everyMillis, const std::atomic<bool>& stop, Step step) {
  for (auto next = Clock::now(); !stop.load(); next += std::chrono::milliseconds(everyMillis)) {
    step();
    std::this_thread::sleep_until(next);
  }
}

// Connections from `from` that each send a byte of a request every two seconds and never
// finish it; one the page closes is opened again.
void Trickle(int statusPort, const char* from, int connections, const std::atomic<bool>& stop) {
  std::vector<int> held(static_cast<size_t>(connections), -1);
  Every(2000, stop, [&] {
    for (int& connection : held) {
      if (connection >= 0) {
        pollfd entry{connection, POLLIN, 0};
        char byte;
        bool ended = poll(&entry, 1, 0) > 0 && recv(connection, &byte, 1, MSG_DONTWAIT) <= 0;
        if (ended || send(connection, "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
          close(connection);
          connection = -1;
        }
      }
      if (connection < 0) connection = ConnectTcp(statusPort, from);
    }
  });
  for (int connection : held) {
    if (connection >= 0) close(connection);
  }
}

// Clients that ask for the status and never read the answer, anew every ten seconds.
void ReadNothing(int statusPort, const char* from, int connections, const std::atomic<bool>& stop) {
  std::vector<int> held;
  Every(10000, stop, [&] {
    for (int connection : held) close(connection);
    held.clear();
    for (int i = 0; i < connections; ++i) {
      int connection = ConnectTcp(statusPort, from);
      if (connection < 0) continue;
      const char request[] = "GET /status.json HTTP/1.1\r\nHost: 1\r\n\r\n";
      send(connection, request, sizeof request - 1, MSG_NOSIGNAL);
      held.push_back(connection);
    }
  });
  for (int connection : held) close(connection);
}

struct Reading {
  int descriptors;
  int threads;
  long residentKiB;
};

Reading Read(pid_t pid) {
  ProcessReading process = ReadProcess(pid);
  return {OpenDescriptors(pid), process.threads, process.residentKiB};
}

std::string Globals(int port, int statusPort) {
  return PortXml(port,
                 "<InputPacketGapMS>25</InputPacketGapMS><BufferMultiplier>8</BufferMultiplier>"
                 "<Discovery>true</Discovery><ArtNet>true</ArtNet><ArtNetPoll>true</ArtNetPoll>"
                 "<StatusPort>" +
                     std::to_string(statusPort) + "</StatusPort>");
}
}  // namespace

int HostileSoak(double seconds) {
  Namespace host("hostile");
  if (!host.Ready() || !host.Ip("link set lo up")) {
    printf("hostile soak: skipped, it needs root and network namespaces\n");
    return kSkippedExitCode;
  }
  host.Enter();
  Receivers receivers(kControllers);
  Receiver node;
  std::vector<std::string> controllers;
  for (int c = 0; c < kControllers; ++c) {
    std::vector<int> universes;
    for (int u = 0; u < kUniversesEach; ++u) universes.push_back(1 + c * kUniversesEach + u);
    controllers.push_back(ControllerXml(c + 1, receivers.Port(c), universes,
                                        "<MaxBurst>-1</MaxBurst><MaximumMillisBetweenSends>1000"
                                        "</MaximumMillisBetweenSends>"));
  }
  controllers.push_back(ControllerXml(kControllers + 1, node.Port(), {kNodeUniverse}, "<Protocol>Art-Net</Protocol>"));
  int port = FreePort();
  int statusPort = FreePort();
  Relay program(VeltraneLaunch(Config(Globals(port, statusPort), controllers), {"-q"}));
  if (!program.WaitFor("Starting to listen now")) {
    Namespace::Leave();
    printf("hostile soak: the program did not start:\n%s\n", program.Output().c_str());
    return 1;
  }
  receivers.Start();

  Offer offer;
  offer.universes = kControllers * kUniversesEach;
  offer.seconds = kWarmUpSeconds + seconds + kSettleSeconds;
  std::thread sequencer([&] {
    host.Enter();
    SendLoad(port, offer);
  });
  std::atomic<bool> stopNode{false};
  std::thread answering([&] {
    host.Enter();
    Stranger self("127.0.0.1");
    Bytes poll;
    while (!stopNode.load()) {
      if (node.Receive(&poll, 200) && IsArtNet(poll, 0x2000)) {
        self.Send(kArtNetPort, ArtPollReplyPacket("node", 0, 0, {kNodeUniverse - 1}));
      }
    }
  });

  // The operator's page, read all show long: what it holds for its rates is there before the
  // attack begins.
  std::atomic<bool> stopReader{false};
  std::atomic<long> asked{0}, answered{0};
  std::mutex reading;  // held by the reader while its connection is open
  auto readProgram = [&] {
    std::lock_guard<std::mutex> lock(reading);
    return Read(program.Pid());
  };
  std::thread reader([&] {
    host.Enter();
    Every(1000, stopReader, [&] {
      std::lock_guard<std::mutex> lock(reading);
      ++asked;
      if (HttpExchange(statusPort, "GET /status.json HTTP/1.1\r\nHost: 1\r\nConnection: close\r\n\r\n", 3000).status ==
          200) {
        ++answered;
      }
    });
  });

  std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUpSeconds));
  Reading before = readProgram();
  receivers.Reset();
  auto attackBegan = Clock::now();

  std::atomic<bool> stop{false};
  std::vector<std::thread> strangers;
  auto stranger = [&](auto body) {
    strangers.emplace_back([&host, body] {
      host.Enter();
      body();
    });
  };
  stranger([&] {  // polls, and replies forged for the polled node's address and others
    Stranger polls("127.0.0.2"), forged("127.0.0.1"), other("127.0.0.3");
    int bind = 0;
    Every(1, stop, [&] {
      polls.Send(kArtNetPort, ArtPollPacket());
      forged.Send(kArtNetPort, ArtPollReplyPacket("\x1b[2Jforged", bind % 128, bind % 16, {0, 1, 2, 3}, bind % 256));
      other.Send(kArtNetPort, ArtPollReplyPacket("other", 0, 0, {0}));
      ++bind;
    });
  });
  stranger([&] {  // discovery from many CIDs, each listing every other universe
    Stranger announcer("127.0.0.4");
    int page = 0;
    Every(1, stop, [&] {
      std::vector<int> odd;
      for (int u = 1 + (page % 63) * 1024; u < 64000 && odd.size() < 512; u += 2) odd.push_back(u);
      announcer.Send(port, DiscoveryPacket(static_cast<uint8_t>(page / 63 % 200 + 1), "\x07many", page % 63, 62, odd));
      ++page;
    });
  });
  stranger([&] {  // foreign and short datagrams on both ports
    Stranger foreign("127.0.0.5");
    std::mt19937 random(7);
    Bytes data = E131Packet(1, 8, 1);
    Every(1, stop, [&] {
      Bytes cut(data.begin(), data.begin() + 16 + static_cast<long>(random() % 109));
      foreign.Send(port, cut);
      Bytes noise(1 + random() % 700);
      for (uint8_t& byte : noise) byte = static_cast<uint8_t>(random());
      foreign.Send(port, noise);
      foreign.Send(kArtNetPort, noise);
    });
  });
  for (const char* from : {"127.0.0.6", "127.0.0.7", "127.0.0.8"}) {
    stranger([&, from] { Trickle(statusPort, from, 8, stop); });
  }
  stranger([&] { ReadNothing(statusPort, "127.0.0.9", 4, stop); });

  std::this_thread::sleep_until(attackBegan + std::chrono::duration<double>(seconds / 2));
  Reading halfway = readProgram();
  std::this_thread::sleep_until(attackBegan + std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& thread : strangers) thread.join();
  std::this_thread::sleep_for(std::chrono::duration<double>(kSettleSeconds - 1));
  Reading after = readProgram();
  stopReader = true;
  reader.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - attackBegan).count();
  Receivers::Totals totals = receivers.Read();
  sequencer.join();
  stopNode = true;
  answering.join();
  bool alive = program.WaitForExit(0) == -1;
  receivers.Stop();
  Namespace::Leave();

  double expected = offer.universes * offer.fps * elapsed;
  double shown = totals.frames / expected;
  long growth = after.residentKiB - before.residentKiB;
  long lateGrowth = after.residentKiB - halfway.residentKiB;
  printf("Hostile soak: %.0f s of attack, %d universes x 40 fps to %d controllers and an Art-Net node\n", seconds,
         offer.universes, kControllers);
  printf(
      "  polls and forged replies 1,000 a second each; discovery pages from 200 CIDs 1,000 a second;\n"
      "  foreign and short datagrams 3,000 a second; 24 trickling and 4 silent clients on the page\n");
  printf("  frames at the controllers: %ld of %.0f the show sent meanwhile (%.1f %%, bound %.0f %%), %ld backwards\n",
         totals.frames, expected, shown * 100, kShownShare * 100, totals.backwards);
  printf("  status asked %ld times, answered %ld\n", asked.load(), answered.load());
  printf("  %-12s %8s %8s %8s\n", "", "before", "halfway", "after");
  printf("  %-12s %8d %8d %8d\n", "descriptors", before.descriptors, halfway.descriptors, after.descriptors);
  printf("  %-12s %8d %8d %8d\n", "threads", before.threads, halfway.threads, after.threads);
  printf("  %-12s %8ld %8ld %8ld  (growth %ld KiB, bound %ld; in the second half %ld KiB, bound %ld)\n", "resident KiB",
         before.residentKiB, halfway.residentKiB, after.residentKiB, growth, kMemoryGrowthLimitKiB, lateGrowth,
         kLateGrowthLimitKiB);
  bool passed = alive && shown >= kShownShare && totals.backwards == 0 && answered >= kAnsweredShare * asked &&
                after.descriptors == before.descriptors && after.threads == before.threads &&
                growth <= kMemoryGrowthLimitKiB && lateGrowth <= kLateGrowthLimitKiB;
  printf("hostile soak: %s\n", passed ? "1 passed, 0 failed" : "0 passed, 1 failed");
  return passed ? 0 : 1;
}
