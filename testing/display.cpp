// Universe synchronization from outside.
#include "display.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "artnet_packets.h"

Display::Display(std::vector<int> universes, bool waitsForSync)
    : _universes(std::move(universes)), _waitsForSync(waitsForSync) {}

void Display::Take(const Bytes& datagram, int64_t nanos) {
  ++_tally.datagrams;
  if (IsSyncPacket(datagram)) {
    ++_tally.syncPackets;
    _tally.syncAddresses.insert(SyncAddressOf(datagram));
    if (_waitsForSync) {
      _shown = _held;
      Show(nanos);
    }
    return;
  }
  if (datagram.size() <= static_cast<size_t>(Wire::kFirstSlotOffset)) return;
  _tally.syncAddresses.insert(SyncAddressOf(datagram));
  uint8_t frame = datagram[Wire::kFirstSlotOffset];
  if (!std::all_of(datagram.begin() + Wire::kFirstSlotOffset, datagram.end(),
                   [frame](uint8_t level) { return level == frame; })) {
    ++_tally.unevenFrames;
  }
  _held[UniverseOf(datagram)] = frame;
  if (!_waitsForSync) {
    _shown[UniverseOf(datagram)] = frame;
    Show(nanos);
  }
}

bool Display::Torn() const {
  std::set<int> frames;
  for (int universe : _universes) frames.insert(_shown.at(universe));
  return frames.size() > 1;
}

// Counts the show that begins at `nanos`, and the time the one before it lasted.
void Display::Show(int64_t nanos) {
  bool whole =
      std::all_of(_universes.begin(), _universes.end(), [this](int universe) { return _shown.count(universe) != 0; });
  if (!whole) return;
  if (_lastShowNanos != 0) {
    int64_t lasted = nanos - _lastShowNanos;
    _tally.shownNanos += lasted;
    if (_lastWasTorn) _tally.tornNanos += lasted;
  }
  _lastShowNanos = nanos;
  _lastWasTorn = Torn();
  if (!_lastWasTorn) _tally.firstShown.emplace(_shown.at(_universes.front()), nanos);
  ++_tally.shows;
  if (_lastWasTorn) {
    ++_tally.tornShows;
    _tally.tornNewest.push_back(std::max_element(_shown.begin(), _shown.end(), [](const auto& a, const auto& b) {
                                  return a.second < b.second;
                                })->second);
  }
}

Watching::Watching(Receiver* receiver, std::function<void(const Bytes&, int64_t)> take)
    : _thread([this, receiver, take = std::move(take)] {
        while (!_stop.load()) {
          Bytes data;
          std::chrono::nanoseconds arrived{};
          if (receiver->Receive(&data, 50, nullptr, nullptr, &arrived)) take(data, arrived.count());
        }
      }) {}

Watching::Watching(Receiver* receiver, Display* display)
    : Watching(receiver, [display](const Bytes& datagram, int64_t nanos) { display->Take(datagram, nanos); }) {}

Watching::~Watching() {
  _stop = true;
  _thread.join();
}

void SendSyncedShow(int port, const SyncedShow& show) {
  using Clock = std::chrono::steady_clock;
  auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / show.fps));
  Clock::time_point next = Clock::now();
  auto step = show.spread ? interval / static_cast<int>(show.universes.size()) : Clock::duration::zero();
  for (int frame = 1; frame <= show.frames; ++frame) {
    auto level = static_cast<uint8_t>(frame);
    Clock::time_point at = next;
    for (int universe : show.universes) {
      std::this_thread::sleep_until(at);
      Bytes packet = show.artNetPort != 0 ? ArtDmxPacket(universe - 1, show.slots, level, level)
                                          : E131Packet(universe, show.slots, level, level);
      int firstSlot = show.artNetPort != 0 ? ArtWire::kDmxFirstSlot : Wire::kFirstSlotOffset;
      for (int slot = 1; show.level && slot <= show.slots; ++slot) {
        packet[firstSlot + slot - 1] = show.level(universe, frame, slot);
      }
      if (show.artNetPort != 0) {
        SendTo(show.artNetPort, packet);
      } else if (show.multicast) {
        SendToGroup(universe, port, WithSyncAddress(std::move(packet), show.syncAddress));
      } else {
        SendTo(port, WithSyncAddress(std::move(packet), show.syncAddress));
      }
      at += step;
    }
    if (show.sendsSync && show.artNetPort != 0) {
      SendTo(show.artNetPort, ArtSyncPacket());
    } else if (show.sendsSync && show.multicast) {
      SendToGroup(show.syncAddress, port, SyncPacketFor(show.syncAddress, level));
    } else if (show.sendsSync) {
      SendTo(port, SyncPacketFor(show.syncAddress, level));
    }
    next += interval;
    std::this_thread::sleep_until(next);
  }
}
