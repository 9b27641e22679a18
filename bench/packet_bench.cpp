// Micro-benchmarks of the per-datagram packet operations on full 638-byte packets.
#include <benchmark/benchmark.h>

#include <cstring>

#include "packet.h"
#include "packets.h"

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
}  // namespace

BENCHMARK_MAIN();
