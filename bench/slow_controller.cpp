// What pacing buys a controller that cannot take a burst: the same show sent to it directly
// and through Veltrane, paced in turn at several burst settings, measured at the controller.
//
// The controller sits in a network namespace of its own behind a veth whose egress is a
// token bucket (a slow radio link with a short queue); its socket has a small receive
// buffer and it spends a set time on every datagram, as a small microcontroller does.
#include "slow_controller.h"

#include <linux/sock_diag.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "faults.h"
#include "namespaces.h"
#include "network.h"
#include "packets.h"
#include "process.h"
#include "traffic.h"

namespace {
constexpr int kUniverses = 12;
constexpr double kFps = 40;
constexpr double kSeconds = 10;
constexpr int kControllerPort = 5568;
constexpr const char* kShowAddress = "198.18.50.1";
constexpr const char* kControllerAddress = "198.18.50.2";
// The link: 6 Mbit/s with a queue of 16 KB, as a busy 2.4 GHz Wi-Fi link to a small
// controller. Wi-Fi delivers what has queued up in aggregates, not one datagram at a
// time: the bucket lets up to 8 KB through at once, a dozen full datagrams.
constexpr const char* kLinkRate = "6mbit";
constexpr int kLinkBucketBytes = 8192;
constexpr int kLinkQueueBytes = 16384;
// Asked for; the kernel doubles it to 8 KB and counts each datagram's own overhead
// against it, so that about six full datagrams fit, as in a small controller's stack.
constexpr int kReceiveBufferBytes = 4096;
constexpr int64_t kProcessNanos = 500 * 1000;
constexpr int kInputGapMillis = 10;
constexpr int kFullDatagramBytes = 638;
constexpr int kChannelsPerUniverse = 510;  // Veltrane's default layout of DDP's channel space
constexpr int kDdpHeaderLength = 10;
constexpr uint8_t kDdpPush = 0x01;

int64_t Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

uint32_t ReadBig32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 | static_cast<uint32_t>(at[2]) << 8 |
         at[3];
}

// What the controller got of the show: which universes of each frame arrived, and what it
// showed. Without synchronization a universe is shown as it arrives; with it (or with DDP's
// PUSH) the universes it holds are shown together, whole when all are of one frame.
struct Tally {
  std::map<uint32_t, uint32_t> arrived;  // by frame counter: a bit per universe
  std::vector<int64_t> latencies;        // send to read, nanoseconds
  long shows = 0, wholeShows = 0;
};

// The controller stand-in: reads one datagram, then is busy for kProcessNanos before it
// reads the next.
class SlowController {
 public:
  SlowController() : _receiver(kControllerAddress, kControllerPort, kReceiveBufferBytes) {}
  ~SlowController() { Stop(); }

  void Start() {
    _stop = false;
    _thread = std::thread([this] { Loop(); });
  }
  void Stop() {
    _stop = true;
    if (_thread.joinable()) _thread.join();
  }
  // What it got since it last was asked, and a fresh start: nothing held, nothing shown.
  Tally Take() {
    std::lock_guard<std::mutex> lock(_mutex);
    Tally tally = std::move(_tally);
    _tally = Tally();
    _held.assign(kUniverses, 0);
    std::fill(std::begin(_channels), std::end(_channels), 0);
    return tally;
  }
  // Datagrams the socket dropped, its buffer full, since it was made.
  long SocketDrops() const {
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof info;
    getsockopt(_receiver.Socket(), SOL_SOCKET, SO_MEMINFO, info, &length);
    return info[SK_MEMINFO_DROPS];
  }
  int BufferBytes() const {
    int size = 0;
    socklen_t length = sizeof size;
    getsockopt(_receiver.Socket(), SOL_SOCKET, SO_RCVBUF, &size, &length);
    return size;
  }

 private:
  void Loop() {
    prctl(PR_SET_TIMERSLACK, 1);  // the busy time is slept, to the microsecond
    Bytes data;
    while (!_stop) {
      if (!_receiver.Receive(&data, 100)) continue;
      int64_t read = Now();
      {
        std::lock_guard<std::mutex> lock(_mutex);
        Count(data, read);
      }
      timespec until{static_cast<time_t>((read + kProcessNanos) / 1000000000),
                     static_cast<long>((read + kProcessNanos) % 1000000000)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    }
  }

  void Arrived(int index, const uint8_t* field, int64_t read) {
    uint32_t counter;
    int64_t sentAt;
    memcpy(&counter, field, sizeof counter);
    memcpy(&sentAt, field + sizeof counter, sizeof sentAt);
    _tally.arrived[counter] |= 1u << index;
    _tally.latencies.push_back(read - sentAt);
    _held[index] = counter;
  }

  void Show() {
    ++_tally.shows;
    if (std::all_of(_held.begin(), _held.end(),
                    [this](uint32_t counter) { return counter != 0 && counter == _held[0]; }))
      ++_tally.wholeShows;
  }

  void Count(const Bytes& data, int64_t read) {
    if (!data.empty() && (data[0] & 0xC0) == 0x40) {
      CountDdp(data, read);
      return;
    }
    if (IsSyncPacket(data)) {
      Show();
      return;
    }
    int index = UniverseOf(data) - 1;
    if (index < 0 || index >= kUniverses || data.size() < static_cast<size_t>(kLevelOffset)) return;
    Arrived(index, data.data() + kCounterOffset, read);
  }

  // A DDP packet lays its data into the channel space at its offset; the universes whose
  // counter and time it completes have arrived, and its PUSH shows the space.
  void CountDdp(const Bytes& data, int64_t read) {
    if (data.size() < static_cast<size_t>(kDdpHeaderLength)) return;
    uint32_t offset = ReadBig32(data.data() + 4);
    size_t length = data.size() - kDdpHeaderLength;
    if (offset >= sizeof _channels) return;
    length = std::min(length, sizeof _channels - offset);
    memcpy(_channels + offset, data.data() + kDdpHeaderLength, length);
    constexpr uint32_t kField = kLevelOffset - kCounterOffset;
    for (int index = 0; index < kUniverses; ++index) {
      uint32_t start = static_cast<uint32_t>(index * kChannelsPerUniverse);
      if (start >= offset && start + kField <= offset + length) Arrived(index, _channels + start, read);
    }
    if ((data[0] & kDdpPush) != 0) Show();
  }

  Receiver _receiver;
  std::thread _thread;
  std::atomic<bool> _stop{false};
  std::mutex _mutex;  // guards what the loop counts and holds, which Take reads and clears
  Tally _tally;
  std::vector<uint32_t> _held = std::vector<uint32_t>(kUniverses, 0);  // by universe: the frame it holds
  uint8_t _channels[kUniverses * kChannelsPerUniverse] = {};
};

// Drops by the link's queue so far, read from the qdisc's statistics.
long QueueDrops(const Namespace& show) {
  std::string command = "ip netns exec " + show.Name() + " tc -s qdisc show dev s0";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char text[4096] = {};
  size_t read = fread(text, 1, sizeof text - 1, pipe);
  pclose(pipe);
  text[read] = '\0';
  const char* found = strstr(text, "dropped ");
  return found == nullptr ? -1 : atol(found + strlen("dropped "));
}

struct Row {
  std::string name;
  std::string settings;        // Veltrane's per-controller elements; empty for the direct send
  bool showsTogether = false;  // synchronization or DDP: what counts is what is shown whole
};

struct Figures {
  double offered = 0, whole = 0, torn = 0, lost = 0, shownWhole = -1;  // frames a second
  double queueDrops = 0, socketDrops = 0;                              // datagrams a second
  double p50 = 0, p99 = 0;                                             // milliseconds
  bool started = true;
};

Figures Measure(const Row& row, const Namespace& show, SlowController* controller) {
  Figures figures;
  show.Enter();
  int port = row.settings.empty() ? kControllerPort : FreePort();
  std::unique_ptr<Relay> program;
  if (!row.settings.empty()) {
    std::string controllerXml = "<Controller><Id>1</Id><IPAddress>" + std::string(kControllerAddress) +
                                "</IPAddress><Port>" + std::to_string(kControllerPort) + "</Port>" + row.settings +
                                "<MaximumMillisBetweenSends>1000</MaximumMillisBetweenSends><Universes>";
    for (int u = 1; u <= kUniverses; ++u) controllerXml += "<Universe>" + std::to_string(u) + "</Universe>";
    controllerXml += "</Universes></Controller>";
    program = std::make_unique<Relay>(VeltraneLaunch(
        Config(PortXml(port, "<InputPacketGapMS>" + std::to_string(kInputGapMillis) + "</InputPacketGapMS>"),
               {controllerXml}),
        {"-q"}));
  }
  Namespace::Leave();
  if (program != nullptr && !program->WaitFor("Starting to listen now")) {
    figures.started = false;
    return figures;
  }
  controller->Take();
  long queueBefore = QueueDrops(show), socketBefore = controller->SocketDrops();
  Offer offer;
  offer.universes = kUniverses;
  offer.fps = kFps;
  offer.seconds = kSeconds;
  offer.pattern = Pattern::kBackToBack;
  offer.address = row.settings.empty() ? kControllerAddress : "127.0.0.1";
  long sent = 0;
  std::thread sequencer([&] {
    show.Enter();
    sent = SendLoad(port, offer);
  });
  sequencer.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last frames through
  Tally tally = controller->Take();
  long queueDrops = QueueDrops(show) - queueBefore, socketDrops = controller->SocketDrops() - socketBefore;

  long frames = sent / kUniverses;
  long whole = 0, torn = 0;
  for (const auto& [counter, universes] : tally.arrived) {
    if (universes == (1u << kUniverses) - 1) {
      ++whole;
    } else {
      ++torn;
    }
  }
  figures.offered = frames / kSeconds;
  figures.whole = whole / kSeconds;
  figures.torn = torn / kSeconds;
  figures.lost = std::max(0L, frames - whole - torn) / kSeconds;
  if (row.showsTogether) figures.shownWhole = tally.wholeShows / kSeconds;
  figures.queueDrops = queueDrops / kSeconds;
  figures.socketDrops = socketDrops / kSeconds;
  figures.p50 = Percentile(tally.latencies, 0.5) / 1e6;
  figures.p99 = Percentile(tally.latencies, 0.99) / 1e6;
  return figures;
}

std::string Shape(int maxBurst, int pauseMillis) {
  return "<MaxBurst>" + std::to_string(maxBurst) + "</MaxBurst><MinMillisBetweenPackets>" +
         std::to_string(pauseMillis) + "</MinMillisBetweenPackets>";
}

void Print(const Row& row, const Figures& f) {
  if (!f.started) {
    printf("%-46s did not start\n", row.name.c_str());
    return;
  }
  char shown[16] = "-";
  if (f.shownWhole >= 0) snprintf(shown, sizeof shown, "%.1f", f.shownWhole);
  printf("%-46s %7.1f %7.1f %7.1f %7.1f %7s %8.1f %8.1f %7.1f %7.1f\n", row.name.c_str(), f.offered, f.whole, f.torn,
         f.lost, shown, f.queueDrops, f.socketDrops, f.p50, f.p99);
}
}  // namespace

int SlowControllerFigures() {
  Namespace show("show"), controllers("slow");
  std::string tbf = "ip netns exec " + show.Name() + " tc qdisc add dev s0 root tbf rate " + kLinkRate + " burst " +
                    std::to_string(kLinkBucketBytes) + " limit " + std::to_string(kLinkQueueBytes);
  bool ready =
      show.Ready() && controllers.Ready() &&
      Join(show, "s0", std::string(kShowAddress) + "/24", controllers, "c0", std::string(kControllerAddress) + "/24") &&
      RunQuietly(tbf);
  if (!ready) {
    printf("slow controller: skipped, it needs root, network namespaces and tc\n");
    return kSkippedExitCode;
  }
  controllers.Enter();
  SlowController controller;
  Namespace::Leave();
  controller.Start();

  printf(
      "%d universes x %.0f fps back to back for %.0f s, to a controller behind a %s link (bucket %d bytes, "
      "queue %d bytes), receive buffer %d bytes as the kernel counts it, %.1f ms spent on each datagram.\n",
      kUniverses, kFps, kSeconds, kLinkRate, kLinkBucketBytes, kLinkQueueBytes, controller.BufferBytes(),
      kProcessNanos / 1e6);
  printf(
      "Veltrane: InputPacketGapMS %d. Frames and drops per second; a frame is whole when every universe of it "
      "arrived.\n\n",
      kInputGapMillis);
  printf("%-46s %7s %7s %7s %7s %7s %8s %8s %7s %7s\n", "path", "offered", "whole", "torn", "lost", "shown", "queue dr",
         "sock dr", "p50 ms", "p99 ms");
  Print({"direct", ""}, Measure({"direct", ""}, show, &controller));
  const Row unpaced{"veltrane, MaxBurst -1", Shape(-1, -1)};
  Print(unpaced, Measure(unpaced, show, &controller));
  Row best;
  Figures bestFigures;
  int bestBurst = 0, bestPause = 0;
  for (auto [maxBurst, pause] :
       std::vector<std::pair<int, int>>{{1, 1}, {2, 2}, {2, 4}, {4, 4}, {4, 8}, {6, 6}, {8, 8}}) {
    Row row{"veltrane, MaxBurst " + std::to_string(maxBurst) + ", pause " + std::to_string(pause) + " ms",
            Shape(maxBurst, pause)};
    Figures figures = Measure(row, show, &controller);
    Print(row, figures);
    if (best.name.empty() || figures.whole > bestFigures.whole ||
        (figures.whole == bestFigures.whole && figures.p99 < bestFigures.p99)) {
      best = row;
      bestFigures = figures;
      bestBurst = maxBurst;
      bestPause = pause;
    }
  }
  printf("best: %s (the most whole frames, then the lowest p99)\n", best.name.c_str());
  Row sync{best.name + ", SyncUniverse", best.settings + "<SyncUniverse>63999</SyncUniverse>", true};
  Print(sync, Measure(sync, show, &controller));
  // A DDP packet carries nearly three universes: the same bytes per burst as the best
  // E1.31 shape, not the same count of packets.
  int burstBytes = bestBurst * kFullDatagramBytes;
  Row ddp{
      "veltrane, DDP, BurstByteLimit " + std::to_string(burstBytes) + ", pause " + std::to_string(bestPause) + " ms",
      Shape(-1, bestPause) + "<BurstByteLimit>" + std::to_string(burstBytes) +
          "</BurstByteLimit><Protocol>DDP</Protocol>",
      true};
  Print(ddp, Measure(ddp, show, &controller));
  controller.Stop();
  return 0;
}
