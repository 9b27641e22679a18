// The intake: classifying, admitting, merging, holding and storing each datagram.
#include "intake.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "console.h"
#include "counter.h"
#include "e131_reader.h"
#include "packet.h"
#include "universe.h"
#include "universe_table.h"

namespace {
// The address (network byte order) of the Art-Net sender of `datagram`; 0 for E1.31, and
// for a datagram taken without its sender's address.
uint32_t ArtNetSender(const Datagram& datagram, FrameOrigin origin) {
  return origin.artNet && datagram.source != nullptr ? datagram.source->sin_addr.s_addr : 0;
}
}  // namespace

Intake::Intake(UniverseTable* universes, SyncHold::Groups groups, PollReplies::Send replies, Clock clock)
    : _universes(universes),
      _groups(std::move(groups)),
      _clock(clock),
      _pollReplies(&_artNetCounters, std::move(replies)) {}

void Intake::SetUpSyncHold(const GlobalSettings& settings) {
  if (_syncHold != nullptr) _syncHold->LeaveGroups();
  _syncHold.reset();
  if (!settings.receiveSync) return;
  SyncHold::Groups groups;
  // Groups are joined only with Multicast: without it no group of ours is asked for.
  if (settings.multicast) groups = _groups;
  _syncHold = std::make_unique<SyncHold>(_universes, &_syncCounts, std::move(groups));
}

int ReceiveWindowMicros(int inputPacketGapMS) {
  constexpr int kWindowMicros = 1000;
  constexpr int kShareOfGap = 10;
  constexpr int kMicrosPerMilli = 1000;
  if (inputPacketGapMS <= 0) return 0;
  return std::min(kWindowMicros, inputPacketGapMS * (kMicrosPerMilli / kShareOfGap));
}

void Intake::Apply(const GlobalSettings& settings, const IntakeChanges& changes, const std::vector<int>& setAside) {
  _windowMicros.store(ReceiveWindowMicros(settings.inputPacketGapMS), std::memory_order_relaxed);
  _traced = settings.traceController > 0 || settings.traceUniverse > 0;
  _ignoreAlternateStartCodes = settings.ignoreAlternateStartCodes;
  _artNetOn.store(settings.artNet, std::memory_order_relaxed);
  _severalLoops.store(settings.artNet || settings.multicast || _internalSources.load(std::memory_order_relaxed),
                      std::memory_order_relaxed);
  _artNetReader.Configure(settings.artNetUniverseOffset, settings.artNetPriority);
  _pollReplies.Configure(settings.artNetName, settings.artNetUniverseOffset);
  if (changes.syncHold) {
    SetUpSyncHold(settings);
  } else if (_syncHold != nullptr) {
    _syncHold->SetAside(setAside);
  }
  if (changes.merging) {
    _merging.reset();
    if (settings.mergeSources) {
      _merging = std::make_unique<Merging>(_universes, settings.sourceTimeoutMS, settings.ownCid.data(),
                                           MergedSourceName(settings),
                                           [this](Universe* universe, Packet* frame) { Store(universe, frame); });
    }
  } else if (_merging != nullptr) {
    _merging->Cover();
  }
  if (changes.allowList) {
    _allowList.reset();
    if (settings.filterSources) _allowList = std::make_unique<AllowList>(settings.allowedSources);
    _asksSources.store(_allowList != nullptr, std::memory_order_relaxed);
  }
  if (settings.discovery && _directory == nullptr) _directory = std::make_unique<SourceDirectory>();
  _timers.Clear();
  if (_merging != nullptr) _timers.Add(_merging.get());
  if (_syncHold != nullptr) _timers.Add(_syncHold.get());
}

void Intake::LeaveGroups() {
  if (_syncHold != nullptr) _syncHold->LeaveGroups();
}

Intake::Batch Intake::Take(Input input, const Datagram* datagrams, int count) {
  // One loop that files alone would only spend time on the lock.
  std::unique_lock<std::mutex> taking(_taking, std::defer_lock);
  if (_severalLoops.load(std::memory_order_relaxed)) taking.lock();
  MembershipLock::Reading members(_universes->Membership());
  bool timers = !_timers.Empty();
  // A batch is taken at one moment: merged senders and synchronization packets are heard
  // then, and lost against it.
  int64_t nowMillis = timers ? _clock() : 0;
  for (int i = 0; i < count; ++i) {
    const Datagram& datagram = datagrams[i];
    AddOwn(&_counters.received, 1);
    if (input == Input::kArtNet) AddOwn(&_artNetCounters.received, 1);
    if (_allowList != nullptr && (datagram.source == nullptr || !_allowList->Admit(*datagram.source))) {
      AddOwn(&_counters.refused, 1);
      continue;
    }
    File(datagram, input == Input::kE131 ? ReadE131(datagram) : _artNetReader.Read(datagram), nowMillis);
  }
  return {timers, timers ? _timers.Run(nowMillis) : 0};
}

void Intake::AcceptInternalSources() {
  _internalSources.store(true, std::memory_order_relaxed);
  _severalLoops.store(true, std::memory_order_relaxed);
}

void Intake::TakeInternal(const Datagram* datagrams, int count) {
  std::lock_guard<std::mutex> taking(_taking);
  MembershipLock::Reading members(_universes->Membership());
  int64_t nowMillis = _clock();
  for (int i = 0; i < count; ++i) File(datagrams[i], ReadE131(datagrams[i]), nowMillis);
  if (!_timers.Empty()) _timers.Run(nowMillis);
}

void Intake::File(const Datagram& datagram, const Reading& reading, int64_t nowMillis) {
  switch (reading.kind) {
    case Reading::Kind::kFrame:
      FileFrame(datagram, reading.origin, nowMillis);
      return;
    case Reading::Kind::kSync:
      if (_syncHold != nullptr || reading.origin.artNet) {
        FileSync(datagram, reading, nowMillis);
        return;
      }
      break;  // synchronization nobody asked for is not data
    case Reading::Kind::kPoll:
      _pollReplies.Answer(datagram, *_universes, _clock());
      return;
    case Reading::Kind::kPollReply:
      if (_nodeReplies && datagram.source != nullptr) {
        _nodeReplies(datagram.data, datagram.length, *datagram.source);
      } else {
        AddOwn(&_artNetCounters.otherOpCodes, 1);
      }
      return;
    case Reading::Kind::kDiscovery:
      if (_directory == nullptr) break;
      FileDiscovery(datagram);
      return;
    case Reading::Kind::kPassedOver:
      return;
    case Reading::Kind::kNotData:
      break;
    case Reading::Kind::kInvalid:
      AddOwn(&_counters.invalid, 1);
      TRACE_LINE(_traced, "Ignoring invalid packet of length %d.", datagram.length);
      return;
  }
  AddOwn(&_counters.notData, 1);
  TRACE_LINE(_traced, "Ignoring an E1.31 datagram that is not data, of length %d.", datagram.length);
}

// A page of many universes is longer than a data packet, and arrives in two pieces: it is
// read whole.
void Intake::FileDiscovery(const Datagram& datagram) {
  unsigned char whole[E131Discovery::kMaxSize];
  const unsigned char* page = datagram.data;
  bool fits = datagram.length <= E131Discovery::kMaxSize;
  bool split = datagram.rest != nullptr && datagram.rest != datagram.data;
  if (fits && datagram.length > E131::kMaxPacketSize && split) {
    memcpy(whole, datagram.data, E131::kMaxPacketSize);
    memcpy(whole + E131::kMaxPacketSize, datagram.rest, static_cast<size_t>(datagram.length - E131::kMaxPacketSize));
    page = whole;
  }
  if (!fits || !_directory->Take(page, datagram.length, _clock())) AddOwn(&_counters.invalid, 1);
}

// An ArtSync is followed without a merge alone: a merged frame mixes senders, and Art-Net
// nodes that merge pass over ArtSync too.
void Intake::FileSync(const Datagram& datagram, const Reading& reading, int64_t nowMillis) {
  if (!reading.origin.artNet) {
    _syncHold->Take(reading.sync, nowMillis);
  } else if (_syncHold != nullptr && _merging == nullptr && ArtNetSender(datagram, reading.origin) != 0) {
    _syncHold->TakeArtSync(ArtNetSender(datagram, reading.origin), nowMillis);
  }
}

void Intake::FileFrame(const Datagram& datagram, FrameOrigin origin, int64_t nowMillis) {
  Packet* packet = datagram.store;
  Universe* universe = _universes->Get(packet->Universe());
  if (universe == nullptr) {
    AddOwn(&_counters.unexpected, 1);
    printf("Packet received from unexpected universe %d.\n", packet->Universe());
    return;
  }
  // A console's per-address priorities and the like would otherwise take the place of the
  // levels, and be re-sent instead of them while the sequencer pauses. A merge takes levels
  // alone.
  if ((_ignoreAlternateStartCodes || _merging != nullptr) && packet->StartCode() != 0) {
    universe->DropAlternateStartCode(packet->StartCode(),
                                     _ignoreAlternateStartCodes ? "IgnoreAlternateStartCodes" : "MergeSources");
    return;
  }
  if (_merging != nullptr) {
    _merging->File(universe, packet, nowMillis, origin);
  } else {
    Store(universe, packet, ArtNetSender(datagram, origin));
  }
}

void Intake::Store(Universe* universe, Packet* frame, uint32_t artNetSender) {
  if (_syncHold != nullptr) {
    _syncHold->File(universe, frame, artNetSender);
  } else {
    universe->Store(frame);
  }
}
