// A controller's power budget driven as its sending thread drives it, beside a model of each
// target's receiver that shows what it was sent as its protocol says: what the tests and the
// shaping fuzz target hold against the budget. Header only: it needs the sending layer, which
// only its users link.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

#include "level_map.h"
#include "outlet.h"
#include "packet.h"
#include "packets.h"
#include "power_limit.h"

// What a receiver shows of one universe: a frame of levels (start code 0) sets the slots it
// carries, of a DDP universe only those of its share of the channel space; a shorter frame
// leaves the rest as they were, and a frame of anything else changes nothing.
class ModelReceiver {
 public:
  explicit ModelReceiver(int slots) : _levels(static_cast<size_t>(slots)) {}
  void Take(const Packet& sent) {
    if (sent.StartCode() != 0) return;
    size_t count = std::min(static_cast<size_t>(sent.SlotCount()), _levels.size());
    std::copy_n(sent.Slots(), count, _levels.begin());
  }
  int64_t Levels() const { return std::accumulate(_levels.begin(), _levels.end(), int64_t{0}); }

 private:
  std::vector<uint8_t> _levels;
};

// A controller's curve, dimming and white adjustment.
struct ModelShaping {
  int gammaHundredths = 0;
  int brightness = 255;
  int white = 255;
};

class BudgetModel {
 public:
  BudgetModel(size_t targets, int maxMilliamps, int perChannelHundredths, int slotsThatLeave, Showing showing,
              ModelShaping shaping = {})
      : _maxMilliamps(maxMilliamps),
        _perChannelHundredths(perChannelHundredths),
        _showing(showing),
        _map(shaping.gammaHundredths, shaping.brightness, shaping.white),
        _sent(targets, 0),
        _fresh(targets, false) {
    std::vector<Outlet*> outlets;
    for (size_t i = 0; i < targets; ++i) {
      _outlets.push_back(std::make_unique<Outlet>(0, nullptr, static_cast<int>(i) + 1));
      outlets.push_back(_outlets.back().get());
      _receivers.emplace_back(slotsThatLeave);
    }
    _limit = std::make_unique<PowerLimit>(maxMilliamps, perChannelHundredths, slotsThatLeave, showing, outlets, &_map);
  }

  // A new frame of `slots` with `startCode` in the outlet of `target`.
  void Store(size_t target, uint8_t startCode, const Bytes& slots) {
    Bytes bytes = E131Packet(static_cast<int>(target) + 1, static_cast<int>(slots.size()), 0);
    bytes[Wire::kFirstSlotOffset - 1] = startCode;
    std::copy(slots.begin(), slots.end(), bytes.begin() + Wire::kFirstSlotOffset);
    Packet frame(bytes.data(), static_cast<int>(bytes.size()));
    _outlets[target]->Take(&frame, ++_frames);
  }

  // The next step of the sending thread. Where each datagram shows as it arrives, that is
  // the next target of the round, handed out if it is due; where a pass shows whole, a
  // whole pass, which its receivers take up at its end.
  void Step() {
    if (_showing == Showing::kWholePass) {
      Pass();
      return;
    }
    if (_next == 0) Refresh();
    HandOut(_next);
    _next = (_next + 1) % _outlets.size();
  }
  // Steps to the end of the round or pass under way.
  void Pass() {
    if (_showing == Showing::kEachDatagram) {
      do Step();
      while (_next != 0);
      return;
    }
    _pending.resize(_outlets.size());
    Refresh();
    for (size_t target = 0; target < _outlets.size(); ++target) HandOut(target);
    for (size_t target = 0; target < _outlets.size(); ++target) {
      if (_pending[target] != nullptr) _receivers[target].Take(*_pending[target]);
    }
    _pending.clear();
  }

  // What the receivers show, in milliamps, and whether it is within the budget.
  double ShownMilliamps() const { return double(ShownDraw()) / kPerChannelDivisor; }
  bool WithinBudget() const { return ShownDraw() <= int64_t{_maxMilliamps} * kPerChannelDivisor; }
  const PowerLimit& Limit() const { return *_limit; }

 private:
  static constexpr int64_t kPerChannelDivisor = int64_t{100} * 255;

  int64_t ShownDraw() const {
    int64_t levels = 0;
    for (const ModelReceiver& receiver : _receivers) levels += receiver.Levels();
    return levels * _perChannelHundredths;
  }
  void Refresh() {
    if (_limit->Refresh(0)) std::fill(_fresh.begin(), _fresh.end(), true);
  }
  void HandOut(size_t target) {
    Outlet& outlet = *_outlets[target];
    if (outlet.Moved() == _sent[target] && !_fresh[target]) return;
    if (_limit->Check(target, 0)) std::fill(_fresh.begin(), _fresh.end(), true);
    _fresh[target] = false;
    std::unique_ptr<Packet> sent;
    _sent[target] = outlet.ReadSlot([&sent](const Packet& frame) { sent = std::make_unique<Packet>(&frame); });
    if (sent == nullptr) return;
    if (sent->StartCode() == 0) _map.Apply(sent.get());
    _limit->Sent(target);
    if (_showing == Showing::kEachDatagram) {
      _receivers[target].Take(*sent);
    } else {
      _pending[target] = std::move(sent);
    }
  }

  int _maxMilliamps;
  int _perChannelHundredths;
  Showing _showing;
  LevelMap _map;
  std::vector<std::unique_ptr<Outlet>> _outlets;
  std::vector<ModelReceiver> _receivers;
  std::unique_ptr<PowerLimit> _limit;
  std::vector<uint64_t> _sent;                    // by target: the number of the frame it last handed out
  std::vector<bool> _fresh;                       // by target: to be sent again, whole, at a new scale
  std::vector<std::unique_ptr<Packet>> _pending;  // a whole pass's hand-outs, until its end
  size_t _next = 0;                               // the target the round goes on at
  uint64_t _frames = 0;
};
