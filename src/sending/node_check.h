// With ArtNetPoll: the node behind each Art-Net controller is polled, and the Port-Addresses
// its replies say it takes are held against those sent to it. A sequencer numbers universes
// from 1 and a node its Port-Addresses from 0: a show numbered one way and a node the other
// lights the wrong pixels or none, and this says so before the show does.
#pragma once

#include <netinet/in.h>

#include <bitset>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "safe_text.h"
#include "wakeups.h"

// One controller's node as the last round of polls found it.
struct NodeReport {
  enum class State { kPolling, kAnswering, kSilent };
  State state = State::kPolling;  // polling: no round has ended since it was first polled
  NetworkText shortName;
  std::set<int> portAddresses;  // of its output ports
  bool takesAll = false;           // every Port-Address sent to it is among them
};

// What a controller tells the check of itself.
struct CheckedNode {
  int id = 0;
  in_addr_t address = 0;  // network byte order
  int port = 0;
  // Each universe as it leaves: its number, its Port-Address, and whether that came from
  // ArtNetUniverseOffset (rather than from As).
  struct Output {
    int universe;
    int portAddress;
    bool numbered;
  };
  std::vector<Output> outputs;
  int offset = 0;  // the ArtNetUniverseOffset it was numbered with
};

class NodeWatch;

class NodeCheck {
 public:
  static constexpr int kPollEveryMillis = 10000;
  static constexpr int kReplyWindowMillis = 3000;  // nodes answer a poll within this

  // Sends `length` octets to `to`; true when they went.
  using Send = std::function<bool(const unsigned char* data, int length, const sockaddr_in& to)>;

  explicit NodeCheck(Send send);
  // Ends its thread.
  ~NodeCheck();
  NodeCheck(const NodeCheck&) = delete;
  NodeCheck& operator=(const NodeCheck&) = delete;

  // A controller's node is polled from the next round on, until the controller lets go of
  // its watch with Unwatch.
  NodeWatch* Watch(const CheckedNode& node);
  void Unwatch(NodeWatch* watch);

  // Polls now and every kPollEveryMillis after, in a thread of its own, until it goes. With
  // `receives`, the thread reads the replies from `socket` itself; otherwise whoever reads
  // that socket hands them to Take.
  void Start(int socket, bool receives);
  // A datagram from the Art-Net port; an ArtPollReply from a polled node is taken into its
  // round, anything else passed over.
  void Take(const unsigned char* data, int length, const sockaddr_in& from);

  // One round: Poll asks every node, Conclude ends the round, reports each node and prints
  // the line of each that does not take what it is sent, the first time it does not.
  void Poll();
  void Conclude();

 private:
  void Run(int socket, bool receives);
  // Waits `millis`, reading replies from `socket` when `receives`; false once stopping.
  bool Wait(int socket, bool receives, int64_t millis);

  Send _send;
  std::mutex _mutex;  // the watches and their rounds; never held while waiting for another lock
  std::vector<std::unique_ptr<NodeWatch>> _watches;
  StopFlag _stop;
  std::thread _thread;
};

// A controller's hold on its node's report, which the status page reads.
class NodeWatch {
 public:
  explicit NodeWatch(const CheckedNode& node) : _node(node) {}
  NodeReport Report() const;

 private:
  friend class NodeCheck;
  const CheckedNode _node;
  // The round under way, under the check's lock.
  bool _answered = false;
  bool _polled = false;
  NetworkText _shortName;
  std::set<int> _heard;
  // The BindIndexes heard: a node answers with one reply for each, 1 to 255, of at most four
  // ports, and a second reply for one is passed over, so a round holds at most 1,020.
  std::bitset<256> _binds;
  bool _warned = false;  // its line has been printed
  mutable std::mutex _mutex;
  NodeReport _report;  // under _mutex
};

// "0 to 3, 8, 10 to 12": runs of consecutive numbers, in order.
std::string NumberRanges(const std::set<int>& numbers);

// The line for a node that does not take every Port-Address sent to it; empty when it does.
std::string MismatchLine(const CheckedNode& node, const NetworkText& shortName, const std::set<int>& taken);
