// Load generation and measurement over loopback.
#include "traffic.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "artnet_packets.h"

namespace {
void SleepUntil(int64_t nanos) {
  timespec until{static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
}
}  // namespace

int64_t MonotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void StampFrame(Bytes* frame, uint32_t counter, int64_t sentNanos, bool artNet) {
  constexpr int kArtDmxSequenceOffset = 12;
  // An ArtDmx's slots begin this much earlier than an E1.31 data packet's.
  int shift = artNet ? Wire::kFirstSlotOffset - ArtWire::kDmxFirstSlot : 0;
  // A sender numbers the packets of each universe, as receivers that check the order expect.
  (*frame)[artNet ? kArtDmxSequenceOffset : Wire::kSequenceOffset] = static_cast<uint8_t>(counter);
  memcpy(frame->data() + kCounterOffset - shift, &counter, sizeof counter);
  memcpy(frame->data() + kTimeOffset - shift, &sentNanos, sizeof sentNanos);
}

long SendLoad(int port, const Offer& offer, uint32_t firstCounter) {
  int sender = socket(AF_INET, SOCK_DGRAM, 0);
  int size = 8 << 20;
  setsockopt(sender, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(static_cast<uint16_t>(port));
  inet_aton(offer.address.c_str(), &destination.sin_addr);
  std::vector<Bytes> frames[2];  // by the parity of the counter
  for (int odd = 0; odd < 2; ++odd) {
    uint8_t level = odd == 1 && offer.alternateLevel != 0 ? offer.alternateLevel : offer.level;
    for (int i = 0; i < offer.universes; ++i) {
      frames[odd].push_back(offer.artNet ? ArtDmxPacket(offer.firstUniverse + i - 1, 512, level)
                                         : E131Packet(offer.firstUniverse + i, 512, level));
    }
  }
  std::mt19937 random(7);
  Bytes garbage(1500);
  // Back to back, frames go to the kernel up to kBatch at a time: one system call per frame
  // would make this thread, not the program under test, what limits the rate.
  constexpr int kBatch = 64;
  int batch = offer.pattern == Pattern::kBackToBack ? kBatch : 1;
  std::vector<mmsghdr> messages(kBatch);
  std::vector<iovec> pieces(kBatch);
  int pending = 0;
  auto flush = [&] {
    for (int done = 0; done < pending;) {
      int count = sendmmsg(sender, messages.data() + done, static_cast<unsigned>(pending - done), 0);
      done += count > 0 ? count : 1;  // a frame that cannot go is passed over
    }
    pending = 0;
  };
  auto queue = [&](Bytes* frame) {
    pieces[pending] = {frame->data(), frame->size()};
    messages[pending] = {};
    messages[pending].msg_hdr.msg_name = &destination;
    messages[pending].msg_hdr.msg_namelen = sizeof destination;
    messages[pending].msg_hdr.msg_iov = &pieces[pending];
    messages[pending].msg_hdr.msg_iovlen = 1;
    if (++pending == batch) flush();
  };

  long sent = 0;
  int64_t period = static_cast<int64_t>(1e9 / offer.fps);
  int64_t start = MonotonicNanos();
  int64_t end = start + static_cast<int64_t>(offer.seconds * 1e9);
  uint32_t counter = firstCounter;
  int64_t pauseFrom = offer.pauseAt < 0 ? end : start + static_cast<int64_t>(offer.pauseAt * 1e9);
  int64_t pauseUntil = pauseFrom + static_cast<int64_t>(offer.pauseSeconds * 1e9);
  for (int64_t frameStart = start; frameStart < end; frameStart += period, ++counter) {
    if (frameStart >= pauseFrom && frameStart < pauseUntil) {
      SleepUntil(frameStart + period);
      continue;
    }
    for (int i = 0; i < offer.universes; ++i) {
      if (offer.pattern == Pattern::kSpread) SleepUntil(frameStart + period * i / offer.universes);
      Bytes& frame = frames[counter % 2][i];
      StampFrame(&frame, counter, MonotonicNanos(), offer.artNet);
      queue(&frame);
      ++sent;
      if (offer.garbageEvery > 0 && sent % offer.garbageEvery == 0) {
        flush();
        size_t length = random() % 1501;
        for (size_t b = 0; b < length; ++b) garbage[b] = static_cast<uint8_t>(random());
        // Half of it looks like E1.31; that half names no configured universe, since a valid
        // frame of a configured one would rightly be forwarded.
        if (length > Wire::kUniverseOffset + 1 && random() % 2 == 0) {
          memcpy(garbage.data() + Wire::kIdentifierOffset, Wire::kIdentifier, Wire::kIdentifierLength);
          garbage[Wire::kUniverseOffset] = 0xFF;
        }
        sendto(sender, garbage.data(), length, 0, reinterpret_cast<sockaddr*>(&destination), sizeof destination);
      }
    }
    flush();
    SleepUntil(frameStart + period);
  }
  close(sender);
  return sent;
}

Receivers::Receivers(int count) : Receivers(std::vector<std::string>(count, "127.0.0.1"), 0, true) {}

Receivers::Receivers(const std::vector<std::string>& addresses, int port, bool keepLatencies)
    : _keepLatencies(keepLatencies),
      _seen(65536, false),
      _each(addresses.size()),
      _held(addresses.size(), false),
      _returnMarked(addresses.size(), 0) {
  for (const std::string& address : addresses)
    _receivers.push_back(std::make_unique<Receiver>(address, port, 16 << 20));
}

Receivers::~Receivers() { Stop(); }

void Receivers::Start() {
  _stop = false;
  _thread = std::thread(&Receivers::Loop, this);
}

void Receivers::Stop() {
  _stop = true;
  if (_thread.joinable()) _thread.join();
}

// A universe's counter and sequence number run on across a reset, to be checked against
// what came before; its gaps begin afresh, as the time between two runs is none of them.
void Receivers::Reset() {
  std::lock_guard<std::mutex> lock(_mutex);
  for (Totals& totals : _each) totals = Totals();
  for (auto& [key, track] : _tracks) track.arrival = 0;
}

void Receivers::Hold(int index, bool held) {
  std::lock_guard<std::mutex> lock(_mutex);
  _held[index] = held;
}

void Receivers::MarkReturn(int index) {
  std::lock_guard<std::mutex> lock(_mutex);
  _returnMarked[index] = MonotonicNanos();
  _each[index].returnedAfterNanos = -1;
}

Receivers::Totals Receivers::Read() {
  std::lock_guard<std::mutex> lock(_mutex);
  Totals all;
  for (const Totals& each : _each) {
    all.datagrams += each.datagrams;
    all.frames += each.frames;
    all.backwards += each.backwards;
    all.sequenceBreaks += each.sequenceBreaks;
    all.foreign += each.foreign;
    all.largestGapNanos = std::max(all.largestGapNanos, each.largestGapNanos);
    all.latencies.insert(all.latencies.end(), each.latencies.begin(), each.latencies.end());
  }
  all.universesSeen = std::count(_seen.begin(), _seen.end(), true);
  return all;
}

Receivers::Totals Receivers::Read(int index) {
  std::lock_guard<std::mutex> lock(_mutex);
  return _each[index];
}

// One datagram of `length` octets that receiver `index` got at `now`; called with the
// mutex held.
void Receivers::Count(size_t index, const Bytes& data, size_t length, int64_t now) {
  Totals& totals = _each[index];
  if (_returnMarked[index] != 0) {
    totals.returnedAfterNanos = now - _returnMarked[index];
    _returnMarked[index] = 0;
  }
  ++totals.datagrams;
  constexpr uint8_t kDdpVersionBits = 0xC0;  // 01 in a DDP packet's first octet; 00 and 10 in E1.31's forms
  // An ArtDmx carries the same stamp where its slots begin, its universe as Port-Address + 1
  // (the load is numbered with offset 1), and numbers that skip 0.
  bool artDmx = IsArtNet(data, 0x5000);
  size_t shift = artDmx ? Wire::kFirstSlotOffset - ArtWire::kDmxFirstSlot : 0;
  if (length <= kLevelOffset - shift || (!artDmx && (data[0] & kDdpVersionBits) == 0x40)) return;
  if (data[kLevelOffset - shift] == kStrangerLevel) {
    ++totals.foreign;
    return;
  }
  ArtDmxFields fields;
  int universe = artDmx && ReadArtDmxFields(data, &fields) ? fields.portAddress + 1 : UniverseOf(data);
  uint32_t counter;
  int64_t sentAt;
  memcpy(&counter, data.data() + kCounterOffset - shift, sizeof counter);
  memcpy(&sentAt, data.data() + kTimeOffset - shift, sizeof sentAt);
  ++totals.frames;
  _seen[universe] = true;
  Track& track = _tracks[(uint64_t{index} << 16) | static_cast<uint64_t>(universe)];
  if (counter < track.counter) ++totals.backwards;
  track.counter = counter;
  int sequence = data[artDmx ? 12 : Wire::kSequenceOffset];
  int next = artDmx ? track.sequence % 255 + 1 : (track.sequence + 1) % 256;
  if (track.sequence >= 0 && sequence != next) ++totals.sequenceBreaks;
  track.sequence = sequence;
  if (track.arrival != 0) totals.largestGapNanos = std::max(totals.largestGapNanos, now - track.arrival);
  track.arrival = now;
  if (_keepLatencies) totals.latencies.push_back(now - sentAt);
}

void Receivers::Loop() {
  std::vector<pollfd> entries;
  for (const auto& receiver : _receivers) entries.push_back({receiver->Socket(), POLLIN, 0});
  constexpr int kBatch = 64;
  std::vector<Bytes> buffers(kBatch, Bytes(1500));
  std::vector<mmsghdr> messages(kBatch);
  std::vector<iovec> vectors(kBatch);
  while (!_stop) {
    {
      // A held receiver is left out of the poll, so its socket fills.
      std::lock_guard<std::mutex> lock(_mutex);
      for (size_t index = 0; index < entries.size(); ++index) {
        entries[index].fd = _held[index] ? -1 : _receivers[index]->Socket();
      }
    }
    if (poll(entries.data(), entries.size(), 50) <= 0) continue;
    for (size_t index = 0; index < entries.size(); ++index) {
      const pollfd& entry = entries[index];
      if ((entry.revents & POLLIN) == 0) continue;
      for (int i = 0; i < kBatch; ++i) {
        vectors[i] = {buffers[i].data(), buffers[i].size()};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      int count = recvmmsg(entry.fd, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
      int64_t now = MonotonicNanos();
      std::lock_guard<std::mutex> lock(_mutex);
      for (int i = 0; i < count; ++i) {
        Count(index, buffers[i], messages[i].msg_len, now);
      }
    }
  }
}

ProcessReading ReadProcess(pid_t pid) {
  ProcessReading reading;
  std::string taskDirectory = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(taskDirectory.c_str());
  while (tasks != nullptr) {
    dirent* entry = readdir(tasks);
    if (entry == nullptr) break;
    if (entry->d_name[0] == '.') continue;
    std::string task = taskDirectory + "/" + entry->d_name;
    // Nanoseconds on a processor: finer than the clock ticks of /proc/PID/stat.
    std::ifstream schedstat(task + "/schedstat");
    double nanos = 0;
    if (!(schedstat >> nanos)) continue;
    ++reading.threads;
    reading.cpuSeconds += nanos / 1e9;
    std::string name;
    std::getline(std::ifstream(task + "/comm"), name);
    reading.cpuByThread[name.substr(0, name.find(' '))] += nanos / 1e9;
    std::string line;
    std::ifstream status(task + "/status");
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        reading.contextSwitches += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  if (tasks != nullptr) closedir(tasks);
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) reading.residentKiB = std::stol(line.substr(6));
  }
  return reading;
}

SocketReading ReadUdpSocket(int port) {
  SocketReading reading;
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // heading
  char wanted[8];
  snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (local.size() < 5 || local.substr(local.size() - 5) != wanted || remote != "00000000:0000") continue;
    reading.queueBytes += std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    std::string field;
    for (int i = 0; i < 8 && fields >> field; ++i) {
    }
    reading.drops += std::stol(field);
  }
  return reading;
}

double Percentile(std::vector<int64_t> values, double fraction) {
  if (values.empty()) return 0;
  size_t at = static_cast<size_t>(fraction * (values.size() - 1));
  std::nth_element(values.begin(), values.begin() + at, values.end());
  return static_cast<double>(values[at]);
}
