// One downstream controller: construction, the burst sending loop and the input pacing loop.
#include "controller.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "clock.h"
#include "console.h"
#include "counter.h"
#include "outlet.h"
#include "packet.h"
#include "stream_sequences.h"
#include "universe.h"
#include "universe_table.h"

// Both threads print their start line, wait for start-up to finish and run their loop
// until the controller is stopped. The pacing thread says "copy" in its lines, as it always
// has; its system name says what it does.
void* Controller::SendEntry(void* controller) {
  static_cast<Controller*>(controller)->RunThread("sending", &Controller::Run);
  return nullptr;
}

void* Controller::PaceEntry(void* controller) {
  static_cast<Controller*>(controller)->RunThread("copy", &Controller::Pace);
  return nullptr;
}

void Controller::RunThread(const char* name, void (Controller::*loop)()) {
  printf("Controller %d %s thread started.\n", Id(), name);
  if (_gate->Wait(_stop)) (this->*loop)();
  printf("Controller %d %s thread exited.\n", Id(), name);
}

std::atomic<long> Controller::_made{0};

int (*Controller::createThread)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) = pthread_create;

// Saturates rather than overflows when the interval is at the top of the range.
int64_t MillisUntilOverdue(int64_t maximumMillisBetweenSends, int64_t millisSinceSent) {
  if (millisSinceSent >= maximumMillisBetweenSends) return 1;
  int64_t left = maximumMillisBetweenSends - std::max<int64_t>(millisSinceSent, 0);
  return left == INT64_MAX ? left : left + 1;
}

bool BurstGoesOn(bool backAtStart, int maxBurst, int packets, int burstByteLimit, int bytes) {
  return !backAtStart && (maxBurst == -1 || packets < maxBurst) && (burstByteLimit == -1 || bytes < burstByteLimit);
}

Controller::Controller(const ControllerConfig& config, const ControllerGlobals& globals, const ControllerShared& shared,
                       int key)
    : _settings(config.settings),
      _globals(globals),
      _key(key),
      _sequences(shared.sequences),
      _nodes(shared.nodes),
      _table(shared.table),
      _gate(shared.gate),
      _multicast{_settings.multicastTtl, _globals.multicastInterface},
      _levels(
          _settings.gammaHundredths == 0 && _settings.maxMilliamps == 0
              ? nullptr
              : std::make_unique<LevelMap>(_settings.gammaHundredths, _settings.brightness, _settings.whiteAdjustment)),
      _form(_settings.minimalHeader, _settings.trimUnchangedTrailingData, _settings.brightness,
            _settings.whiteAdjustment, DataSyncAddress(config),
            _settings.sendMulticast ? _globals.ownCid.data() : nullptr, _globals.ownName.c_str(), _levels.get()),
      _delivery({_settings.id, key, _globals.traced, _settings.ipAddressText, _settings.port, _settings.ttl,
                 _settings.sendMulticast ? &_multicast : nullptr, _settings.syncUniverse},
                OwnSocket() ? nullptr : shared.sockets, shared.mirror,
                _settings.protocol == Protocol::kDdp ? Ddp::kLargestPacket : E131::kMaxPacketSize),
      _owner{_settings.id, _globals.traced, &_wakeup, key},
      _pacer(shared.table, globals.inputPacketGapMS, "Controller " + std::to_string(_settings.id) + " pacing thread") {
  bool missingTarget = false;
  for (const TargetConfig& entry : config.targets) AddTarget(entry, &missingTarget);
  _handOuts = std::make_unique<std::atomic<int64_t>[]>(_outputs.size());
  _delivery.SetBatchLimit(PrintsDuringBursts(missingTarget) ? 1 : HandOutBatch::kCapacity);
  if (OwnSocket() && shared.sockets != nullptr) {
    printf("                   Unique port per output: %s leaves by one socket per controller.\n",
           _settings.sendMulticast ? "multicast" : "DDP");
  }
  if (_settings.protocol == Protocol::kDdp) {
    _ddp = std::make_unique<DdpSender>(_targets.size(), _settings.channelsPerUniverse, _settings.ddpMaxData,
                                       UseSequence(StreamSequences::kDdp));
    for (size_t index = 0; index < _targets.size(); ++index) {
      size_t first = 0;
      while (first < index && (_targets[index].outlet == nullptr || _targets[first].outlet != _targets[index].outlet))
        ++first;
      _firstListing.push_back(first);
    }
  }
  if (_settings.protocol == Protocol::kArtNet) {
    MakeArtNetSender();
    WatchNode();
  }
  _delivery.Open();
  if (_settings.syncUniverse != 0 || _settings.artSync) {
    std::vector<Outlet*> outlets;
    for (const Target& target : _targets) {
      if (target.outlet != nullptr) outlets.push_back(target.outlet);
    }
    int address = _settings.artSync ? SyncSender::kArtSync : _settings.syncUniverse;
    _sync = std::make_unique<SyncSender>(address, _table, std::move(outlets),
                                         _settings.artSync ? nullptr : UseSequence(_settings.syncUniverse));
    _delivery.OpenForSync();
  }
  if (_settings.maxMilliamps != 0) MakePowerLimit();
  _sendBeat = NewHeartbeat("Controller " + std::to_string(_settings.id) + " sending thread");
  WarnOfFeedback(_settings, _globals);
}

Controller::~Controller() {
  Stop();
  if (_node != nullptr) _nodes->Unwatch(_node);
  ReleaseHeartbeat(_sendBeat);
  for (int stream : _streams) _sequences->Release(_key, stream);
}

unsigned char* Controller::UseSequence(int stream) {
  if (_sequences == nullptr) return nullptr;
  _streams.push_back(stream);
  return _sequences->Use(_key, stream);
}

// Each universe leaves on the Port-Address its entry gives, which is its output number.
void Controller::MakeArtNetSender() {
  std::vector<int> portAddresses;
  std::vector<unsigned char*> sequences;
  for (const std::pair<int, int>& leaves : _outputs) {
    portAddresses.push_back(leaves.second);
    sequences.push_back(UseSequence(StreamSequences::kArtDmx + leaves.second));
  }
  _artNet = std::make_unique<ArtNetSender>(std::move(portAddresses), sequences);
}

// A DDP frame is built from every universe at once, and with moves grouped no frame moves
// while it is, so its estimate is of the very frames it sends. Of a DDP universe only its
// share of the channel space leaves.
void Controller::MakePowerLimit() {
  std::vector<Outlet*> outlets(_targets.size());
  std::transform(_targets.begin(), _targets.end(), outlets.begin(), [](const Target& target) { return target.outlet; });
  int slots = _ddp != nullptr ? _settings.channelsPerUniverse : E131::kMaxSlots;
  Showing showing = _ddp != nullptr || _sync != nullptr ? Showing::kWholePass : Showing::kEachDatagram;
  _power = std::make_unique<PowerLimit>(_settings.maxMilliamps, _settings.milliampsPerChannelHundredths, slots, showing,
                                        outlets, _levels.get());
  if (_ddp != nullptr) _table->GroupMoves();
}

// Polled at the address its socket sends to, which is 0.0.0.0 for text that is none.
void Controller::WatchNode() {
  if (_nodes == nullptr) return;
  CheckedNode node;
  node.id = _settings.id;
  in_addr address{};
  if (inet_aton(_settings.ipAddressText, &address) != 0) node.address = address.s_addr;
  node.port = _settings.port & 0xffff;
  node.offset = _globals.artNetUniverseOffset;
  for (const std::pair<int, int>& leaves : _outputs) {
    node.outputs.push_back({leaves.first, leaves.second, leaves.second == leaves.first - node.offset});
  }
  _node = _nodes->Watch(node);
}

void Controller::MarkAllToSendWhole() {
  for (Target& target : _targets) target.fresh = true;
}

// With fan-out a universe leaves here through an outlet and a socket of this controller's
// own; without, through those of the first controller that lists it.
void Controller::AddTarget(const TargetConfig& entry, bool* missingTarget) {
  printf("                   Target universe: %d\n", entry.universe);
  entry.echo.Print();
  if (entry.refused) return;
  const UdpDestination* destination =
      _settings.sendMulticast
          ? _delivery.GroupFor(entry.output)
          : _delivery.DestinationFor(_globals.fanOut ? entry.output : entry.universe, _globals.fanOut, entry.shared);
  Universe* universe = _table->FindOrCreate(entry.universe, _owner);
  Outlet* outlet = universe == nullptr ? nullptr : universe->OutletFor(_owner, entry.output, _globals.fanOut);
  if (outlet == nullptr) *missingTarget = true;
  std::pair<int, int> leaves{entry.universe, entry.output};
  size_t output = std::find(_outputs.begin(), _outputs.end(), leaves) - _outputs.begin();
  if (output == _outputs.size()) _outputs.push_back(leaves);
  // An ArtDmx names its Port-Address in a header of its own: the frame keeps its number.
  int renamed = entry.output == entry.universe || _settings.protocol == Protocol::kArtNet ? 0 : entry.output;
  _targets.push_back({entry.universe, renamed, universe, outlet, destination, output});
}

// A target that could not be made stays unmade: asking again could only make a universe or
// outlet that this controller, running on, never hands out from.
void Controller::Relist() {
  for (const Target& target : _targets) {
    if (target.outlet == nullptr) continue;
    _table->FindOrCreate(target.number, _owner);
    target.universe->OutletFor(_owner, _outputs[target.output].second, _globals.fanOut);
  }
}

// A target listed twice shares its outlet, and its stream ends once. DDP and Art-Net have
// no way to say that a stream ends: their nodes hold the last frame as their own settings
// say, as they do when a sender falls silent.
void Controller::EndStreams(const std::function<bool(int input, int output)>& goesOn) {
  if (_settings.minimalHeader || _ddp != nullptr || _artNet != nullptr) return;
  for (auto target = _targets.begin(); target != _targets.end(); ++target) {
    if (target->outlet == nullptr || goesOn(target->number, _outputs[target->output].second)) continue;
    if (std::any_of(_targets.begin(), target, [&](const Target& earlier) { return earlier.outlet == target->outlet; }))
      continue;
    for (int copy = 0; copy < kEndOfStreamPackets; ++copy) {
      int length = 0;
      const unsigned char* buffer = target->outlet->EndStream(_form, target->renamed, _delivery.Room(), &length);
      if (buffer == nullptr) break;
      _delivery.Send(*target->universe, target->destination, buffer, length);
    }
  }
  _delivery.Flush();
}

std::vector<Controller::OutputCount> Controller::Outputs() const {
  std::vector<OutputCount> outputs;
  for (size_t i = 0; i < _outputs.size(); ++i) {
    outputs.push_back({_outputs[i].first, _outputs[i].second, _handOuts[i].load(std::memory_order_relaxed)});
  }
  return outputs;
}

bool Controller::StartThread(pthread_t* thread, void* (*entry)(void*), const char* role, const char* name) {
  int error = createThread(thread, nullptr, entry, this);
  if (error != 0) {
    printf("**** Controller %d: its %s thread cannot be started : %s.\n", _settings.id, role, strerror(error));
    return false;
  }
  // Named "<role> <id>" so that per-thread tools (top -H, /proc/PID/task) tell the threads
  // apart; a name too long for the system is cut, which only shortens what they show.
  constexpr size_t kThreadNameSize = 16;  // the kernel's limit, terminator included
  char threadName[kThreadNameSize];
  snprintf(threadName, sizeof threadName, "%s %d", name, _settings.id);
  pthread_setname_np(*thread, threadName);
  return true;
}

bool Controller::Start() {
  _sendStarted = StartThread(&_sendThread, SendEntry, "sending", "send");
  _paceStarted = _sendStarted && StartThread(&_paceThread, PaceEntry, "pacing", "pace");
  if (_paceStarted) return true;
  Stop();
  return false;
}

void Controller::Stop() {
  _stop.Stop();
  _wakeup.Stop();
  _table->Stores().WakeAll();
  _gate->WakeAll();
  if (_sendStarted) pthread_join(_sendThread, nullptr);
  if (_paceStarted) pthread_join(_paceThread, nullptr);
  _sendStarted = _paceStarted = false;
  // Gone loops are never stuck.
  _sendBeat->Stamp(kWaitsForever);
  _pacer.Ended();
}

// Debugging and tracing print lines as a burst goes, and so does every visit of a target
// that could not be created.
bool Controller::PrintsDuringBursts(bool missingTarget) const {
  return DebugLines() || _globals.traced || _globals.listsTraced || missingTarget;
}

void Controller::Run() {
  printf("Controller %d sending thread created.\n", _settings.id);
  while (!_stop.Stopped()) {
    _sendBeat->Beat();
    int packets = 0;
    int bytes = 0;
    DEBUG_LINE("Sending a burst of data.");
    // A controller without targets has nothing to visit: it only ever waits.
    if (_ddp != nullptr) {
      BurstDdp(&packets, &bytes);
    } else if (!_targets.empty()) {
      Burst(&packets, &bytes, true);
    }
    DEBUG_LINE("End of sending a burst of data.");
    DEBUG_LINE("Start inter burst.");
    if (packets == 0) {
      WaitForData();
    } else {
      AddOwn(&_bursts, 1);
      PauseAfterBurst(packets);
    }
    DEBUG_LINE("End inter burst.");
  }
}

// With synchronization a pass runs over as many bursts as it takes to visit every target
// once, and ends with its synchronization packet, which takes a place in a burst like any
// datagram: when the last burst is full, it leads the next one.
void Controller::Burst(int* packets, int* bytes, bool paced) {
  // One reading of the clock serves the whole burst: it takes far less than the
  // millisecond that overdue is counted in.
  int64_t nowMillis = MonotonicMillis();
  size_t start = _cursor;
  // A synchronized pass holds its frames from its start, so its estimate is of the very
  // frames it sends; otherwise a pass is a round of the targets from the first. A sender
  // waits only after a burst that went round them all and found nothing, so whatever wakes
  // it, its next hand-out begins a round.
  if (_sync != nullptr && !_sync->InPass()) {
    _sync->Begin(_cursor);
    RefreshPower(nowMillis);
  }
  bool passEnds = false;
  if (_sync == nullptr || !_sync->Owed()) {
    do {
      Visit(_targets[_cursor], nowMillis, packets, bytes);
      if (++_cursor == _targets.size()) {
        _cursor = 0;
        _roundBegins = _sync == nullptr;
      }
      passEnds = _sync != nullptr && _cursor == _sync->Start();
      // A pass holds its outlets until it ends, so a burst that has sent nothing yet goes on
      // whatever its limits: waiting with them held would wait for frames that cannot move.
    } while (!passEnds &&
             ((_sync != nullptr && (*packets == 0 || !paced)) ||
              BurstGoesOn(_cursor == start, _settings.maxBurst, *packets, _settings.burstByteLimit, *bytes)));
  }
  if (passEnds) _sync->Conclude();
  // Like a target's datagram, the packet always goes when it leads the burst.
  if (_sync != nullptr && _sync->Owed() &&
      (*packets == 0 || !paced || BurstGoesOn(false, _settings.maxBurst, *packets, _settings.burstByteLimit, *bytes))) {
    int length = 0;
    const unsigned char* sync = _sync->Finish(&length);
    _delivery.SendOwn(sync, length);
    *packets += 1;
    *bytes += length;
  }
  _delivery.Flush();
}

// A target is due when its frame changed (with filtering; when it is ready, without), or
// when it is overdue for its re-send. A due target's frame is handed out and given to
// `deliver` with its length; the bytes are null when none could be prepared.
template <typename Deliver>
void Controller::HandOut(Target& target, int64_t nowMillis, Deliver deliver) {
  Outlet* outlet = target.outlet;
  if (outlet == nullptr) {
    printf("Attempt to get universe %d failed ... it does not exist.\n", target.number);
    puts("Odd ... pUniverse should never be nullptr");
    return;
  }
  const Universe& universe = *target.universe;
  DEBUG_LINE("Start send loop for universe %d.", universe.UniverseNo());
  bool overdue = _settings.maximumMillisBetweenSends >= 0 && !outlet->Silenced() &&
                 outlet->MillisSinceSent(nowMillis) > _settings.maximumMillisBetweenSends;
  // A changed universe is ready, since a send slot once filled stays filled: asking both
  // would take its lock twice.
  bool due = _settings.filterUnchangedPackets && !overdue && !target.fresh ? outlet->IsChanged() : outlet->IsReady();
  if (due) {
    // The first hand-out of a round looks at every frame; each at its own, and a frame
    // brighter than the estimate knew lowers the scale before it leaves.
    size_t index = static_cast<size_t>(&target - _targets.data());
    if (_power != nullptr) {
      if (_roundBegins) RefreshPower(nowMillis);
      if (_power->Check(index, nowMillis)) MarkAllToSendWhole();
    }
    bool whole = target.fresh;
    target.fresh = false;
    TRACE_LINE(overdue && (_globals.traced || universe.Trace()),
               "Controller %d universe %d overdue to receive a packet.", _settings.id, universe.UniverseNo());
    DEBUG_LINE("Controller %d passing on packet to universe %d.", _settings.id, universe.UniverseNo());
    int length = 0;
    const unsigned char* buffer = outlet->GetPacket(_form, target.renamed, _delivery.Room(), &length, whole);
    if (buffer != nullptr) AddOwn(&_handOuts[target.output], 1);
    if (buffer != nullptr && _power != nullptr) _power->Sent(index);
    deliver(buffer, length);
  } else {
    DEBUG_LINE("No data to send for for universe %d.", universe.UniverseNo());
  }
  DEBUG_LINE("End send loop for universe %d.", universe.UniverseNo());
}

void Controller::Visit(Target& target, int64_t nowMillis, int* packets, int* bytes) {
  HandOut(target, nowMillis, [&](const unsigned char* buffer, int length) {
    // The hand-out lies in the delivery's room, which is this thread's to rewrite.
    if (buffer != nullptr && _artNet != nullptr) {
      buffer = _artNet->Rewrite(target.output, const_cast<unsigned char*>(buffer), &length);
      if (buffer == nullptr) return;
    }
    if (buffer != nullptr) {
      _delivery.Send(*target.universe, target.destination, buffer, length);
      if (_sync != nullptr) _sync->NoteSent(buffer);
    }
    // Counted whether or not anything went out, so a failing controller is still paced.
    *packets += 1;
    *bytes += length;
  });
}

// A DDP frame is every universe that one pass finds due, laid into the channel space at
// once: its PUSH then shows them as they were together, a set stored in one step included,
// however many bursts its packets take.
void Controller::BurstDdp(int* packets, int* bytes) {
  if (!_ddp->Pending()) {
    int64_t nowMillis = MonotonicMillis();
    _table->Together([this, nowMillis] {
      RefreshPower(nowMillis);
      for (size_t index = 0; index < _targets.size(); ++index) {
        // A second listing of a universe would find its one hand-out taken already.
        if (_firstListing[index] != index) {
          _ddp->Repeat(_firstListing[index], index);
          continue;
        }
        HandOut(_targets[index], nowMillis, [this, index](const unsigned char* buffer, int length) {
          if (buffer != nullptr) _ddp->Place(index, buffer, length);
        });
      }
    });
  }
  if (!_ddp->Pending()) return;
  do {
    SendDdpPacket(packets, bytes);
  } while (_ddp->Pending() && BurstGoesOn(false, _settings.maxBurst, *packets, _settings.burstByteLimit, *bytes));
  _delivery.Flush();
}

void Controller::SendDdpPacket(int* packets, int* bytes) {
  int length = 0;
  const unsigned char* packet = _ddp->Next(&length);
  STAMPED_TRACE_LINE(_globals.traced, "Controller %d Sending DDP data at offset %u, %d octets%s.", _settings.id,
                     static_cast<unsigned>(_ddp->LastOffset()), length - Ddp::kHeaderLength,
                     _ddp->LastPushed() ? " with PUSH" : "");
  _delivery.SendOwn(packet, length);
  *packets += 1;
  *bytes += length;
}

// A receiver shows a DDP frame at its PUSH, and a synchronized pass at its packet: one left
// half sent would leave the lights on part of a frame until the successor's first pass.
void Controller::Complete() {
  int packets = 0;
  int bytes = 0;
  if (_ddp != nullptr) {
    while (_ddp->Pending()) SendDdpPacket(&packets, &bytes);
  } else if (_sync != nullptr && _sync->InPass()) {
    Burst(&packets, &bytes, false);
  }
  _delivery.Flush();
}

// A whole interval from now would leave a universe sent just before the wait began unsent
// for nearly two intervals: wake when the first of them falls overdue instead.
int64_t Controller::MillisUntilFirstOverdue() const {
  int64_t wait = _settings.maximumMillisBetweenSends;
  int64_t nowMillis = MonotonicMillis();
  for (const Target& target : _targets) {
    if (target.outlet == nullptr || !target.outlet->HasBeenSent() || target.outlet->Silenced()) continue;
    wait = std::min(wait,
                    MillisUntilOverdue(_settings.maximumMillisBetweenSends, target.outlet->MillisSinceSent(nowMillis)));
  }
  return wait;
}

void Controller::WaitForData() {
  using std::chrono::steady_clock;
  // The clock is read only for the debug lines.
  steady_clock::time_point began = DebugLines() ? steady_clock::now() : steady_clock::time_point{};
  DEBUG_LINE("%" PRIuPTR " %s waiting.", _wakeup.Handle(), _settings.ipAddressText);
  // Without a re-send interval nothing is due until new data comes.
  int64_t timeout = _settings.maximumMillisBetweenSends > 0 ? ClampWaitMillis(MillisUntilFirstOverdue()) : -1;
  _sendBeat->Beat(timeout >= 0 ? timeout : kWaitsForever);
  _wakeup.Wait(timeout);
  DEBUG_LINE(
      "%" PRIuPTR " %s slept for %ld waiting for a packet.", _wakeup.Handle(), _settings.ipAddressText,
      static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(steady_clock::now() - began).count()));
}

// A pause longer than the longest wait is slept in pieces, each announced to the watchdog,
// so that the loop still shows that it comes round.
void Controller::PauseAfterBurst(int packets) {
  if (DebugLines() && _settings.minMillisBetweenPackets >= 0) {
    DEBUG_LINE("Controller %d sleeping for %ldms after sending %d packets.", _settings.id,
               _settings.minMillisBetweenPackets, packets);
  } else if (!_globals.quiet) {
    _spinner.Draw();
  }
  if (_settings.minMillisBetweenPackets == -1) {
    _sendBeat->Beat();
    return;
  }
  for (int64_t left = _settings.minMillisBetweenPackets;;) {
    int64_t piece = ClampWaitMillis(left);
    _sendBeat->Beat(piece);
    if (!_stop.SleepFor(piece)) return;
    left -= piece;
    if (left <= 0) return;
  }
}
