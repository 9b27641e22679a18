// Load generation and measurement over loopback: E1.31 frames that carry a counter and a
// send time, receivers that stand in for controllers, and readings of a process from /proc.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "network.h"
#include "packets.h"

// Where a load frame keeps its counter and send time (in the slot data, so they arrive
// intact when brightness and white adjustment stay at 255), and the level of its other
// slots: a stranger's frames carry another.
constexpr int kCounterOffset = Wire::kFirstSlotOffset;
constexpr int kTimeOffset = kCounterOffset + 4;
constexpr int kLevelOffset = kTimeOffset + 8;
constexpr uint8_t kLoadLevel = 128;
constexpr uint8_t kFullLoadLevel = 255;  // the other level of a load that alternates
constexpr uint8_t kStrangerLevel = 0xEE;

int64_t MonotonicNanos();
// Writes the counter and send time into the frame, and the counter's low byte as its sequence
// number; into the same slots of an ArtDmx with `artNet`.
void StampFrame(Bytes* frame, uint32_t counter, int64_t sentNanos, bool artNet = false);

enum class Pattern { kSpread, kBackToBack };

struct Offer {
  int firstUniverse = 1;
  int universes = 512;
  double fps = 40;
  Pattern pattern = Pattern::kSpread;
  double seconds = 5;
  int garbageEvery = 0;               // one garbage datagram after every N frames; 0 for none
  std::string address = "127.0.0.1";  // where the frames go
  uint8_t level = kLoadLevel;         // of every slot but the counter and time
  uint8_t alternateLevel = 0;         // when not 0: every other frame's slots are at this level
  double pauseAt = -1;                // seconds into the run at which the sender pauses, or -1
  double pauseSeconds = 0;
  bool artNet = false;  // frames go as ArtDmx, universe U as Port-Address U - 1
};

// Sends frames of `offer.universes` universes to `offer.address`:`port` for
// `offer.seconds`. Returns the number of E1.31 frames sent (garbage not counted).
long SendLoad(int port, const Offer& offer, uint32_t firstCounter = 1);

// Counts what arrives on a set of UDP sockets, one per controller: every datagram, and of
// the E1.31 ones (full or minimal form) what the load frames carried. DDP packets are
// counted as datagrams alone.
class Receivers {
 public:
  // `count` sockets on 127.0.0.1 at ports that the system picks.
  explicit Receivers(int count);
  // One socket per address, all at `port`, in the calling thread's network namespace.
  // Latencies are kept only with `keepLatencies`: a long run would pile them up.
  Receivers(const std::vector<std::string>& addresses, int port, bool keepLatencies);
  ~Receivers();
  int Port(int index) const { return _receivers[index]->Port(); }
  void Start();
  void Stop();
  void Reset();
  // Stops reading receiver `index`, so that its socket fills and the kernel drops, or
  // starts again.
  void Hold(int index, bool held);
  // Notes when receiver `index` next gets a datagram, counting from now.
  void MarkReturn(int index);

  struct Totals {
    long datagrams = 0;       // of every kind
    long frames = 0;          // E1.31 frames of the load
    long backwards = 0;       // a universe's counter went down
    long sequenceBreaks = 0;  // a universe's sequence number did not follow the last by one
    long foreign = 0;         // frames a stranger sent
    long universesSeen = 0;
    int64_t largestGapNanos = 0;      // between two datagrams of one universe
    int64_t returnedAfterNanos = -1;  // from MarkReturn to the next datagram; -1 for none
    std::vector<int64_t> latencies;   // nanoseconds
  };
  // All receivers together.
  Totals Read();
  // Receiver `index` alone.
  Totals Read(int index);

 private:
  void Loop();
  void Count(size_t index, const Bytes& data, size_t length, int64_t now);

  std::vector<std::unique_ptr<Receiver>> _receivers;
  bool _keepLatencies = true;
  std::thread _thread;
  std::atomic<bool> _stop{false};
  std::mutex _mutex;
  // What one receiver last got of one universe: a universe fanned out to several receivers
  // runs its own counter, sequence and gaps at each.
  struct Track {
    uint32_t counter = 0;
    int sequence = -1;    // -1 before the first
    int64_t arrival = 0;  // 0 before the first
  };
  std::unordered_map<uint64_t, Track> _tracks;  // by receiver and universe
  std::vector<bool> _seen;                      // by universe
  std::vector<Totals> _each;                    // by receiver
  std::vector<bool> _held;                      // by receiver
  std::vector<int64_t> _returnMarked;           // by receiver, 0 when not waiting for a return
};

// Readings of a running process.
struct ProcessReading {
  double cpuSeconds = 0;     // user and system time of all its threads
  long contextSwitches = 0;  // voluntary and involuntary, all threads
  long residentKiB = 0;
  int threads = 0;
  // CPU seconds by thread name up to its first space, so that "send 3" and "send 4" add up.
  std::map<std::string, double> cpuByThread;
};
ProcessReading ReadProcess(pid_t pid);

// Kernel drops and receive queue of the UDP socket bound to `port`, from /proc/net/udp.
struct SocketReading {
  long drops = 0;
  long queueBytes = 0;
};
SocketReading ReadUdpSocket(int port);

double Percentile(std::vector<int64_t> values, double fraction);
