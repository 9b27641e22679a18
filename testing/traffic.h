// Load generation and measurement over loopback: E1.31 frames that carry a counter and a
// send time, receivers that stand in for controllers, and readings of a process from /proc.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network.h"
#include "packets.h"

// Where a load frame keeps its counter and send time (in the slot data, so they arrive
// intact when brightness and white adjustment stay at 255).
constexpr int kCounterOffset = Wire::kFirstSlotOffset;
constexpr int kTimeOffset = kCounterOffset + 4;

int64_t MonotonicNanos();
void StampFrame(Bytes* frame, uint32_t counter, int64_t sentNanos);

enum class Pattern { kSpread, kBackToBack };

struct Offer {
  int firstUniverse = 1;
  int universes = 512;
  double fps = 40;
  Pattern pattern = Pattern::kSpread;
  double seconds = 5;
  int garbageEvery = 0;  // one garbage datagram after every N frames; 0 for none
};

// Sends frames of `offer.universes` universes to 127.0.0.1:`port` for `offer.seconds`.
// Returns the number of E1.31 frames sent (garbage not counted).
long SendLoad(int port, const Offer& offer, uint32_t firstCounter = 1);

// Counts what arrives on a set of UDP sockets on 127.0.0.1, one per controller.
class Receivers {
 public:
  explicit Receivers(int count);
  ~Receivers();
  int Port(int index) const { return _receivers[index]->Port(); }
  void Start();
  void Stop();
  void Reset();

  struct Totals {
    long frames = 0;
    long backwards = 0;       // a universe's counter went down
    long sequenceBreaks = 0;  // a universe's sequence number did not follow the last by one
    long universesSeen = 0;
    std::vector<int64_t> latencies;  // nanoseconds
  };
  Totals Read();

 private:
  void Loop();

  std::vector<std::unique_ptr<Receiver>> _receivers;
  std::thread _thread;
  std::atomic<bool> _stop{false};
  std::mutex _mutex;
  std::vector<uint32_t> _lastCounter;  // by universe
  std::vector<int> _lastSequence;      // by universe, -1 before the first
  Totals _totals;
};

// Readings of a running process.
struct ProcessReading {
  double cpuSeconds = 0;     // user and system time of all its threads
  long contextSwitches = 0;  // voluntary and involuntary, all threads
  long residentKiB = 0;
};
ProcessReading ReadProcess(pid_t pid);

// Kernel drops and receive queue of the UDP socket bound to `port`, from /proc/net/udp.
struct SocketReading {
  long drops = 0;
  long queueBytes = 0;
};
SocketReading ReadUdpSocket(int port);

double Percentile(std::vector<int64_t> values, double fraction);
