// Universe synchronization from outside: a sequencer that sends whole frames, each followed
// by a synchronization packet, and a controller stand-in for a prop of several universes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "network.h"
#include "packets.h"

// A controller stand-in. It keeps the newest frame of each universe of its prop; with
// `waitsForSync` it shows them only when a synchronization packet arrives, otherwise each
// as it arrives. A frame carries its number in every slot.
class Display {
 public:
  Display(std::vector<int> universes, bool waitsForSync);
  // One datagram, arrived at `nanos` on any one clock.
  void Take(const Bytes& datagram, int64_t nanos);

  struct Tally {
    long datagrams = 0;
    long syncPackets = 0;
    long shows = 0;                     // changes of what is shown, once every universe has been shown
    long tornShows = 0;                 // of them, the ones that showed universes of different frames
    int64_t shownNanos = 0;             // from the first whole show to the last datagram
    int64_t tornNanos = 0;              // of it, the time a torn prop was shown
    long unevenFrames = 0;              // frames whose slots are not all at one level
    std::set<int> syncAddresses;        // named by the data and the synchronization packets
    std::map<int, int64_t> firstShown;  // by frame number: when the prop first showed it whole
    std::vector<int> tornNewest;        // of each torn show, the newest frame in it
  };
  Tally Read() const { return _tally; }

 private:
  void Show(int64_t nanos);
  bool Torn() const;

  std::vector<int> _universes;
  bool _waitsForSync;
  std::map<int, int> _held;   // by universe: the frame number it holds
  std::map<int, int> _shown;  // by universe: the frame number it shows
  int64_t _lastShowNanos = 0;
  bool _lastWasTorn = false;
  Tally _tally;
};

// Hands what `receiver` gets, with its arrival time, to `take` (or to `display`) on a
// thread of its own, until destroyed.
class Watching {
 public:
  Watching(Receiver* receiver, std::function<void(const Bytes& datagram, int64_t nanos)> take);
  Watching(Receiver* receiver, Display* display);
  ~Watching();
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;

 private:
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

struct SyncedShow {
  std::vector<int> universes;
  int frames = 80;
  double fps = 40;
  int syncAddress = 0;    // the address the data names; 0 for none
  bool sendsSync = true;  // a synchronization packet follows each frame
  bool spread = false;    // the universes of a frame spread over its interval, not back to back
  int slots = 510;        // of every universe
  // The level of slot `slot` (from 1) of `universe` in frame `frame`; null: the frame
  // number in every slot.
  std::function<uint8_t(int universe, int frame, int slot)> level = nullptr;
  // When not 0: the frames go to this port as ArtDmx, universe U as Port-Address U - 1, and
  // an ArtSync follows each frame.
  int artNetPort = 0;
  // E1.31 goes to the groups of the universes and of the synchronization address, at the
  // port, rather than to 127.0.0.1.
  bool multicast = false;
};

// Sends frames 1 to `show.frames` to 127.0.0.1:`port` (or by multicast): every universe, its frame number (or
// the show's levels) in its slots, then a synchronization packet when the show sends them.
void SendSyncedShow(int port, const SyncedShow& show);
