// Micro-benchmarks of the per-datagram operations: packet work on full 638-byte packets,
// and taking and sending datagrams over loopback one at a time or in batches.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "level_map.h"
#include "network.h"
#include "packet.h"
#include "packets.h"
#include "udp.h"

namespace {
struct FullPackets {
  unsigned char bytes[E131::kMaxPacketSize];
  FullPackets() {
    for (int i = 0; i < E131::kMaxPacketSize; ++i) bytes[i] = static_cast<unsigned char>(i * 7);
    memcpy(bytes + Wire::kIdentifierOffset, Wire::kIdentifier, Wire::kIdentifierLength);
  }
};

void ConstructFromBytes(benchmark::State& state) {
  FullPackets source;
  for (auto _ : state) {
    Packet packet(source.bytes, E131::kMaxPacketSize);
    benchmark::DoNotOptimize(packet.Buffer(false));
  }
}
BENCHMARK(ConstructFromBytes);

void Copy(benchmark::State& state) {
  FullPackets source;
  Packet original(source.bytes, E131::kMaxPacketSize);
  for (auto _ : state) {
    Packet copy(&original);
    benchmark::DoNotOptimize(copy.Buffer(false));
  }
}
BENCHMARK(Copy);

void CopyIntoExisting(benchmark::State& state) {
  FullPackets source;
  Packet original(source.bytes, E131::kMaxPacketSize);
  Packet slot(source.bytes, E131::kMaxPacketSize);
  for (auto _ : state) {
    slot.CopyFrom(&original);
    benchmark::DoNotOptimize(slot.Buffer(false));
  }
}
BENCHMARK(CopyIntoExisting);

void IsSameEqual(benchmark::State& state) {
  FullPackets source;
  Packet a(source.bytes, E131::kMaxPacketSize);
  Packet b(source.bytes, E131::kMaxPacketSize);
  for (auto _ : state) benchmark::DoNotOptimize(a.IsSame(&b));
}
BENCHMARK(IsSameEqual);

// The worst case: only slot 1 differs, so the scan runs over every slot.
void CountTrailingFirstSlotChanged(benchmark::State& state) {
  FullPackets source;
  Packet previous(source.bytes, E131::kMaxPacketSize);
  source.bytes[E131::kFirstSlotOffset] ^= 1;
  Packet current(source.bytes, E131::kMaxPacketSize);
  for (auto _ : state) benchmark::DoNotOptimize(current.CountIdenticalTrailingBytes(&previous));
}
BENCHMARK(CountTrailingFirstSlotChanged);

// The common case of a show: the frame changed near its end, so the scan stops early.
void CountTrailingLastSlotChanged(benchmark::State& state) {
  FullPackets source;
  Packet previous(source.bytes, E131::kMaxPacketSize);
  source.bytes[E131::kMaxPacketSize - 1] ^= 1;
  Packet current(source.bytes, E131::kMaxPacketSize);
  for (auto _ : state) benchmark::DoNotOptimize(current.CountIdenticalTrailingBytes(&previous));
}
BENCHMARK(CountTrailingLastSlotChanged);

void AdjustBrightness(benchmark::State& state) {
  FullPackets source;
  Packet packet(source.bytes, E131::kMaxPacketSize);
  for (auto _ : state) {
    packet.AdjustData(200, 255);
    benchmark::DoNotOptimize(packet.Buffer(false));
  }
}
BENCHMARK(AdjustBrightness);

void AdjustWhite(benchmark::State& state) {
  FullPackets source;
  memset(source.bytes + E131::kFirstSlotOffset, 255, E131::kMaxSlots);
  Packet original(source.bytes, E131::kMaxPacketSize);
  Packet packet(&original);
  for (auto _ : state) {
    packet.CopyFrom(&original);
    packet.AdjustData(255, 200);
    benchmark::DoNotOptimize(packet.Buffer(false));
  }
}
BENCHMARK(AdjustWhite);

// A frame of levels (start code 0) through a curve and a power scale, as a controller with
// Gamma and MaxMilliamps hands it out, and its sum as the estimate counts it.
void CurveAndScale(benchmark::State& state) {
  FullPackets source;
  source.bytes[E131::kStartCodeOffset] = 0;
  Packet original(source.bytes, E131::kMaxPacketSize);
  Packet packet(&original);
  LevelMap levels(220, 255, 255);
  levels.SetScale(LevelMap::kScaleOne / 2);
  for (auto _ : state) {
    packet.CopyFrom(&original);
    levels.Apply(&packet);
    benchmark::DoNotOptimize(packet.Buffer(false));
  }
}
BENCHMARK(CurveAndScale);

// What the power budget does with a new frame: its levels shaped as they will leave, and
// added up.
void CurvedSum(benchmark::State& state) {
  FullPackets source;
  source.bytes[E131::kStartCodeOffset] = 0;
  Packet packet(source.bytes, E131::kMaxPacketSize);
  LevelMap levels(state.range(0), 255, 255);
  unsigned char shaped[E131::kMaxSlots];
  for (auto _ : state) {
    levels.Shape(packet.Slots(), packet.SlotCount(), shaped);
    benchmark::DoNotOptimize(SumBytes(shaped, packet.SlotCount()));
  }
}
BENCHMARK(CurvedSum)->Arg(0)->Arg(220)->ArgName("gamma");

// One burst of HandOutBatch::kCapacity full hand-outs to a loopback socket that never
// reads (the kernel drops what overflows it, after the send has succeeded): per datagram
// sent, one system call each against one per batch.
void SendBurst(benchmark::State& state) {
  bool batched = state.range(0) != 0;
  Receiver controller("127.0.0.1", 0, 1 << 16);
  UdpDestination destination;
  OpenUdpDestination("127.0.0.1", controller.Port(), 1, false, &destination);
  SendCounters counters;
  HandOutBatch batch;
  HandOutBatch::Failures failures;
  FullPackets source;
  for (auto _ : state) {
    for (int i = 0; i < HandOutBatch::kCapacity; ++i) {
      batch.Add(source.bytes, E131::kMaxPacketSize);
      if (!batched) batch.Send(destination, nullptr, &counters, &failures);
    }
    batch.Send(destination, nullptr, &counters, &failures);
  }
  state.SetItemsProcessed(state.iterations() * HandOutBatch::kCapacity);
}
BENCHMARK(SendBurst)->Arg(0)->Arg(1)->ArgName("batched");

// Takes a queue of 32 full datagrams off a loopback socket, one call each or in one batch.
// Queueing them is timed too, and is the same for both.
void ReceiveQueue(benchmark::State& state) {
  constexpr int kQueued = 32;
  bool batched = state.range(0) != 0;
  Receiver listening("127.0.0.1", 0, 4 << 20);
  timeval patience{1, 0};  // a datagram lost on the way ends the run instead of a wait
  setsockopt(listening.Socket(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  Bytes frame = E131Packet(1, E131::kMaxSlots, 9);
  int sender = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(listening.Port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto batch = std::make_unique<ReceiveBatch>();
  unsigned char buffer[ReceiveBatch::kDatagramRoom];
  for (auto _ : state) {
    for (int i = 0; i < kQueued; ++i) {
      sendto(sender, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    for (int taken = 0; taken < kQueued;) {
      int got = batched ? batch->Receive(listening.Socket(), false)
                        : (recv(listening.Socket(), buffer, sizeof buffer, 0) > 0 ? 1 : -1);
      if (got <= 0) {
        state.SkipWithError("a queued datagram did not arrive");
        break;
      }
      taken += got;
    }
  }
  close(sender);
  state.SetItemsProcessed(state.iterations() * kQueued);
}
BENCHMARK(ReceiveQueue)->Arg(0)->Arg(1)->ArgName("batched");
}  // namespace

BENCHMARK_MAIN();
