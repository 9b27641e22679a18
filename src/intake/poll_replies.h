// Answers to ArtPoll: ArtPollReply datagrams that list, as output ports, the Port-Address of
// every universe a controller lists, four ports to a reply.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "artnet_reader.h"
#include "console.h"

class UniverseTable;

class PollReplies {
 public:
  // Sends `length` octets to `to`; whether they went.
  using Send = std::function<bool(const unsigned char* data, int length, const sockaddr_in& to)>;
  // Anyone can send polls, from any address: a flood of them gets no more answers than this
  // in a second.
  static constexpr int kAnswersPerSecond = 10;

  PollReplies(ArtNetCounters* counters, Send send);
  PollReplies(const PollReplies&) = delete;
  PollReplies& operator=(const PollReplies&) = delete;

  // The short name (cut to 17 characters) and the numbering that the replies give.
  void Configure(const char* shortName, int universeOffset);
  // Answers `poll`, heard at `nowMillis`, to its sender's address on the Art-Net port,
  // listing the universes of `universes` that have a Port-Address. They are looked up only
  // for a poll that is answered.
  void Answer(const Datagram& poll, const UniverseTable& universes, int64_t nowMillis);

 private:
  ArtNetCounters& _counters;
  Send _send;
  std::string _shortName;
  std::string _longName;
  int _universeOffset = 0;
  int _version = 0;
  int _answered = 0;  // the reply counter of the node report, which wraps at 10000
  RateLimit _answers{kAnswersPerSecond, 1000};
};

// The Port-Addresses of `universes` under `universeOffset`, in order, each once; those
// without one (below the offset, above 32767 past it) are left out.
std::vector<int> PortAddresses(const std::vector<int>& universes, int universeOffset);
