// One downstream controller: its targets, its output, its sending thread and its pacing
// thread. Built from settings that have been read and checked already; its threads start
// only when asked, and stop and are joined when it is stopped or destroyed.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "artnet_sender.h"
#include "configuration.h"
#include "ddp_sender.h"
#include "delivery.h"
#include "level_map.h"
#include "node_check.h"
#include "pacer.h"
#include "power_limit.h"
#include "service.h"
#include "spinner.h"
#include "sync_sender.h"
#include "universe.h"
#include "wakeups.h"
#include "wire_form.h"

class Outlet;
class StreamSequences;
class UniverseTable;

// Whether a burst visits the next entry: it ends once it is back where it began, or
// once it has reached its packet limit or its byte limit (-1 means no limit).
bool BurstGoesOn(bool backAtStart, int maxBurst, int packets, int burstByteLimit, int bytes);

// How long until a universe last sent `millisSinceSent` ago is overdue, that is, more
// than the re-send interval old; at least 1 ms.
int64_t MillisUntilOverdue(int64_t maximumMillisBetweenSends, int64_t millisSinceSent);

// What a controller shares with the rest of the program. All of it outlives the controller.
struct ControllerShared {
  UniverseTable* table;
  StartGate* gate;
  const Mirror* mirror;                  // may be null
  UniverseSockets* sockets;              // null unless every universe sends through a socket of its own
  StreamSequences* sequences = nullptr;  // null: its own streams number from 1
  NodeCheck* nodes = nullptr;            // with ArtNetPoll alone: where an Art-Net controller has its node polled
};

class Controller {
 public:
  // Where the threads come from; replaceable so that a failure to start one can be tested.
  static int (*createThread)(pthread_t* thread, const pthread_attr_t* attributes, void* (*entry)(void*),
                             void* argument);

  // Registers the targets in the table (owning those named first here), echoing each, and
  // opens the controller's socket. Starts no thread. `key` names its destination: it tells
  // its outlets, sockets and streams from those of every other destination, and a
  // controller given the same key in a reload takes them over.
  Controller(const ControllerConfig& config, const ControllerGlobals& globals, const ControllerShared& shared, int key);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;
  ~Controller();

  // Starts the sending thread and the pacing thread. A thread that cannot be started is
  // reported, and then the controller is stopped and false returned.
  bool Start();
  // Ends both threads and joins them. Safe to call more than once. A pass it was in stays
  // as it was, its universes held, until Complete or the controller's end.
  void Stop();
  // Once stopped: sends at once, without pacing, what the pass it was stopped in has left
  // to send, so that no frame is left half sent.
  void Complete();
  // Before it starts: its first pass sends every universe that holds a frame, with this
  // controller's settings, whole, as if each had changed. A controller that a reload builds
  // takes over frames sent with other settings, which a held scene would otherwise keep
  // showing, as would the slots that trimming left off.
  void MarkAllToSendWhole();
  // Whether both threads were started and not stopped since.
  bool Running() const { return _sendStarted && _paceStarted; }

  // Asks the table again for its universes and outlets while a reload relists them, under
  // the membership lock held whole; it gets the very ones it has, and so runs on untouched.
  void Relist();
  // Once stopped: tells the controller that the universes it sent in the full E1.31 form
  // end, each with kEndOfStreamPackets of its last packet marked Stream_Terminated, but for
  // those that `goesOn` says a successor sends on. Sent at once, without pacing.
  static constexpr int kEndOfStreamPackets = 3;
  void EndStreams(const std::function<bool(int input, int output)>& goesOn);
  // How long its pacing thread sleeps between passes, changed while it runs.
  void SetInputPacketGap(int millis) { _pacer.SetGap(millis); }

  int Id() const { return _settings.id; }
  // Tells this controller from every other that ever ran, a successor included.
  long Serial() const { return _serial; }
  const ControllerSettings& Settings() const { return _settings; }
  const SendCounters& Sent() const { return _delivery.Sent(); }
  int64_t Bursts() const { return _bursts.load(std::memory_order_relaxed); }
  // Its synchronization, with SyncUniverse; null otherwise.
  const SyncSender* Sync() const { return _sync.get(); }
  // Its DDP frames, when it speaks DDP; null otherwise.
  const DdpSender* Ddp() const { return _ddp.get(); }
  // Its ArtDmx, when it speaks Art-Net; null otherwise.
  const ArtNetSender* ArtNet() const { return _artNet.get(); }
  // What polling its node found, when it speaks Art-Net and nodes are polled; null otherwise.
  const NodeWatch* Node() const { return _node; }
  // Its power budget, with MaxMilliamps; null otherwise.
  const PowerLimit* Power() const { return _power.get(); }
  // One universe as it leaves here, listed once however often the list names it: the
  // input universe, the number it leaves as, and the hand-outs made for it here.
  struct OutputCount {
    int input;
    int output;
    int64_t handOuts;
  };
  std::vector<OutputCount> Outputs() const;

  // The sending loop and the pacing loop; each returns once the controller is stopped.
  void Run();
  void Pace() { _pacer.Run(_stop); }

 private:
  // One entry of the target list, resolved once: the universe and the outlet it hands out
  // from (both null when they could not be made), and where its hand-outs go.
  struct Target {
    int number;
    int renamed;  // the number it leaves as when that is not its own; 0 otherwise
    Universe* universe;
    Outlet* outlet;
    const UdpDestination* destination;
    size_t output;  // its place in _outputs
    // Sent once whole as if it had changed, whatever the filter says: see MarkAllToSendWhole.
    bool fresh = false;
  };

  static void* SendEntry(void* controller);
  static void* PaceEntry(void* controller);
  void RunThread(const char* name, void (Controller::*loop)());
  bool StartThread(pthread_t* thread, void* (*entry)(void*), const char* role, const char* name);
  // One burst; unpaced, it goes on to the end of a synchronized pass.
  void Burst(int* packets, int* bytes, bool paced);
  void BurstDdp(int* packets, int* bytes);
  void SendDdpPacket(int* packets, int* bytes);
  void Visit(Target& target, int64_t nowMillis, int* packets, int* bytes);
  template <typename Deliver>
  void HandOut(Target& target, int64_t nowMillis, Deliver deliver);
  void WaitForData();
  int64_t MillisUntilFirstOverdue() const;
  void PauseAfterBurst(int packets);
  // DDP's packets each carry part of one channel space, not a universe, and by multicast
  // the groups tell the universes apart: either leaves by the controller's one socket.
  bool OwnSocket() const { return _settings.protocol == Protocol::kDdp || _settings.sendMulticast; }
  bool PrintsDuringBursts(bool missingTarget) const;
  void AddTarget(const TargetConfig& entry, bool* missingTarget);
  void MakeArtNetSender();
  void MakePowerLimit();
  // At the start of a pass: the power scale follows the newest frames.
  void RefreshPower(int64_t nowMillis) {
    _roundBegins = false;
    if (_power != nullptr && _power->Refresh(nowMillis)) MarkAllToSendWhole();
  }
  void WatchNode();
  // The kept sequence number of its own stream `stream` (null without kept ones).
  unsigned char* UseSequence(int stream);
  // The streams of its own that it numbers from the kept sequences, to let go at its end.
  std::vector<int> _streams;

  static std::atomic<long> _made;  // controllers made so far
  long _serial = _made.fetch_add(1, std::memory_order_relaxed) + 1;
  ControllerSettings _settings;
  ControllerGlobals _globals;
  int _key;
  StreamSequences* _sequences;
  NodeCheck* _nodes;
  UniverseTable* _table;
  StartGate* _gate;
  MulticastOptions _multicast;  // by multicast alone
  // With Gamma or MaxMilliamps, what its frames of levels leave with; null otherwise.
  std::unique_ptr<LevelMap> _levels;
  WireForm _form;
  Delivery _delivery;
  std::vector<Target> _targets;
  std::vector<std::pair<int, int>> _outputs;          // input and output number of each universe as it leaves
  std::unique_ptr<std::atomic<int64_t>[]> _handOuts;  // by place in _outputs; written by the sending thread alone
  size_t _cursor = 0;                                 // the target the next burst visits first; sending thread only
  bool _roundBegins = true;  // the next hand-out begins a round of the targets; sending thread only
  std::unique_ptr<SyncSender> _sync;
  std::unique_ptr<DdpSender> _ddp;
  std::unique_ptr<ArtNetSender> _artNet;
  std::unique_ptr<PowerLimit> _power;
  NodeWatch* _node = nullptr;  // its hold on _nodes
  // For DDP, by target: the first target that hands out from the same outlet (itself when
  // none does), whose hand-out fills this target's range too.
  std::vector<size_t> _firstListing;
  // Rung by the universes this controller owns; the sending thread waits on it. No
  // universe lock is held while its lock is taken (the lock order is in universe.h).
  Wakeup _wakeup;
  UniverseOwner _owner;  // how the table knows it
  StopFlag _stop;
  Heartbeat* _sendBeat;  // the sending loop's, for the watchdog
  Pacer _pacer;
  Spinner _spinner;
  std::atomic<int64_t> _bursts{0};  // bursts that sent something; written by the sending thread alone
  pthread_t _sendThread{};
  pthread_t _paceThread{};
  bool _sendStarted = false;
  bool _paceStarted = false;
};
