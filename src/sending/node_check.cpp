// Polling Art-Net nodes and holding their Port-Addresses against those sent to them.
#include "node_check.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>

#include "artnet.h"
#include "clock.h"
#include "udp.h"

std::string NumberRanges(const std::set<int>& numbers) {
  std::string text;
  // The set is ascending and free of duplicates, so a run ends at the first gap. The inner loop
  // leaves `at` on the start of the next run, which is why the for has no step of its own: 0, 1,
  // 2, 3, 8 gives "0 to 3, 8".
  for (auto at = numbers.begin(); at != numbers.end();) {
    int first = *at;
    int last = first;
    while (++at != numbers.end() && *at == last + 1) ++last;
    if (!text.empty()) text += ", ";
    text += std::to_string(first);
    if (last != first) text += " to " + std::to_string(last);
  }
  return text;
}

namespace {
// The offsets that ArtNetUniverseOffset may be set to.
constexpr int kOffsets[] = {0, 1};
}  // namespace

std::string MismatchLine(const CheckedNode& node, const NetworkText& shortName, const std::set<int>& taken) {
  std::set<int> missing;
  for (const CheckedNode::Output& output : node.outputs) {
    if (taken.count(output.portAddress) == 0) missing.insert(output.portAddress);
  }
  if (missing.empty()) return "";
  std::string line = "Controller " + std::to_string(node.id) + " (Art-Net node \"" + shortName.Console() +
                     "\") does not take Port-Address" + (missing.size() == 1 ? " " : "es ") + NumberRanges(missing) +
                     " that Veltrane sends it; it takes " + (taken.empty() ? "none" : NumberRanges(taken)) + ".";
  // Only the universes numbered by the offset move with it; those that As places stay.
  for (int offset : kOffsets) {
    // The offset in use has already failed, so only the other one is worth suggesting.
    if (offset == node.offset) continue;
    std::set<int> numbered;
    bool reaches = true;
    for (const CheckedNode::Output& output : node.outputs) {
      // Example: universe 1 at offset 0 goes to Port-Address 1. If the node takes only 0, trying
      // offset 1 gives 1 - 1 = 0, and the line suggests it.
      int portAddress = output.numbered ? output.universe - offset : output.portAddress;
      reaches = reaches && taken.count(portAddress) != 0;
      if (output.numbered) numbered.insert(output.universe);
    }
    // The hint needs every output to land, so a single As Port-Address that the node lacks rules
    // it out.
    if (!reaches || numbered.empty()) continue;
    line += " With ArtNetUniverseOffset " + std::to_string(offset) + ", universe" + (numbered.size() == 1 ? " " : "s ") +
            NumberRanges(numbered) + " would reach it.";
  }
  return line;
}

// Returns a copy made under the watch's own lock, so a reader never waits for the check's lock,
// which Poll holds while sending.
NodeReport NodeWatch::Report() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _report;
}

NodeCheck::NodeCheck(Send send) : _send(std::move(send)) {}

NodeCheck::~NodeCheck() {
  // The flag has to be set before the join, or Run would never return. Without a call to Start
  // there is no thread to join.
  _stop.Stop();
  if (_thread.joinable()) _thread.join();
}

NodeWatch* NodeCheck::Watch(const CheckedNode& node) {
  std::lock_guard<std::mutex> lock(_mutex);
  // Each watch has its own allocation, so the pointer handed out stays valid when the vector
  // grows, until Unwatch destroys it.
  _watches.push_back(std::make_unique<NodeWatch>(node));
  return _watches.back().get();
}

void NodeCheck::Unwatch(NodeWatch* watch) {
  std::lock_guard<std::mutex> lock(_mutex);
  _watches.erase(std::remove_if(_watches.begin(), _watches.end(),
                                [watch](const std::unique_ptr<NodeWatch>& held) { return held.get() == watch; }),
                 _watches.end());
}

void NodeCheck::Start(int socket, bool receives) {
  _thread = std::thread([this, socket, receives] { Run(socket, receives); });
  pthread_setname_np(_thread.native_handle(), "art-net poll");
}

void NodeCheck::Run(int socket, bool receives) {
  if (receives) SetReceiveTimeout(socket, 100);
  while (!_stop.Stopped()) {
    Poll();
    if (!Wait(socket, receives, kReplyWindowMillis)) return;
    Conclude();
    // The rest of the period: 3000 ms for replies and then 7000 ms make up the 10000 ms between
    // polls.
    if (!Wait(socket, receives, kPollEveryMillis - kReplyWindowMillis)) return;
  }
}

bool NodeCheck::Wait(int socket, bool receives, int64_t millis) {
  if (!receives) return _stop.SleepFor(millis);
  unsigned char buffer[ArtNet::kPollReplySize + 1];
  for (int64_t until = MonotonicMillis() + millis; MonotonicMillis() < until;) {
    // The receive timeout set in Run brings a quiet socket back here, so that a stop or the
    // deadline is noticed without any traffic.
    if (_stop.Stopped()) return false;
    sockaddr_in from{};
    socklen_t size = sizeof from;
    ssize_t length = recvfrom(socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (length > 0) Take(buffer, static_cast<int>(length), from);
  }
  return !_stop.Stopped();
}

void NodeCheck::Poll() {
  unsigned char poll[ArtNet::kPollSize];
  WriteArtPoll(poll);
  std::lock_guard<std::mutex> lock(_mutex);
  for (const std::unique_ptr<NodeWatch>& watch : _watches) {
    watch->_answered = false;
    // Marks the watch as part of a round. One added after this poll is skipped by Take and
    // Conclude until the next, so it isn't reported silent without having been asked.
    watch->_polled = true;
    watch->_heard.clear();
    watch->_binds.reset();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = watch->_node.address;
    to.sin_port = htons(static_cast<uint16_t>(watch->_node.port));
    // Runs under the check's lock, so the callback must not call back into Take, Watch or Unwatch.
    // A failed send isn't noted here: without a reply the node is reported silent.
    _send(poll, ArtNet::kPollSize, to);
  }
}

void NodeCheck::Take(const unsigned char* data, int length, const sockaddr_in& from) {
  NodeReply reply;
  if (ReadArtNetHeader(data, length) != ArtNetHeader::kValid || ArtNetOpCode(data) != ArtNet::kOpPollReply ||
      !ReadPollReply(data, length, &reply)) {
    return;
  }
  std::lock_guard<std::mutex> lock(_mutex);
  // Controllers may share a node's address, so the loop goes on after a match and each of their
  // watches takes the reply.
  for (const std::unique_ptr<NodeWatch>& watch : _watches) {
    if (watch->_node.address != from.sin_addr.s_addr || !watch->_polled || watch->_binds.test(reply.bindIndex)) {
      continue;
    }
    watch->_binds.set(reply.bindIndex);
    watch->_answered = true;
    // The name from BindIndex 1 wins whatever order replies arrive in; another's only fills an
    // empty name. Poll leaves the name in place between rounds.
    if (reply.bindIndex == 1 || watch->_shortName.Empty()) {
      watch->_shortName =
          NetworkText::FromField(reinterpret_cast<const unsigned char*>(reply.shortName), ArtNet::kShortNameLength);
    }
    // Adds to what earlier replies of the round gave: 0 to 3 from one BindIndex and 4 to 7 from
    // another make eight Port-Addresses.
    watch->_heard.insert(reply.portAddresses, reply.portAddresses + reply.outputs);
  }
}

void NodeCheck::Conclude() {
  std::lock_guard<std::mutex> lock(_mutex);
  for (const std::unique_ptr<NodeWatch>& watch : _watches) {
    if (!watch->_polled) continue;
    NodeReport report;
    if (watch->_answered) {
      std::string line = MismatchLine(watch->_node, watch->_shortName, watch->_heard);
      if (!line.empty() && !watch->_warned) puts(line.c_str());
      // Once set it stays set, so a node that recovers and fails again prints no second line,
      // though its report still changes.
      watch->_warned = watch->_warned || !line.empty();
      report = {NodeReport::State::kAnswering, watch->_shortName, watch->_heard,
                line.empty()};
    } else {
      // The report starts afresh, so a silent node loses the name and Port-Addresses of its
      // previous report.
      report.state = NodeReport::State::kSilent;
    }
    std::lock_guard<std::mutex> reportLock(watch->_mutex);
    watch->_report = std::move(report);
  }
}
