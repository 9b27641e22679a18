// Answers to ArtPoll.
#include "poll_replies.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <utility>

#include "artnet.h"
#include "counter.h"
#include "universe_table.h"

namespace {
// Answers an ArtPoll with one or more ArtPollReplies that list the node's universes as Art-Net
// port addresses. Configure sets the names and the universe offset that Answer uses. Answer turns
// the universe numbers into sorted addresses, packs them into replies by net and sub-net, and
// counts each send as a reply or an error.
constexpr const char* kReportPowerOk = "#0001";  // the node report's code for a node that runs normally
constexpr int kReportCounterWrap = 10000;        // the report's counter has four digits

// The major version in the high byte, the minor one in the low.
int VersionInfo(const char* version) {
  int major = 0;
  int minor = 0;
  sscanf(version, "%d.%d", &major, &minor);
  // "2.5" gives 0x0205; a part that cannot be read stays 0.
  return (major & 0xFF) << 8 | (minor & 0xFF);
}
}  // namespace

std::vector<int> PortAddresses(const std::vector<int>& universes, int universeOffset) {
  std::vector<int> addresses;
  for (int universe : universes) {
    // With an offset of 1, universe 1 is address 0, and universe 0 is left out as negative.
    int address = universe - universeOffset;
    if (address >= 0 && address <= ArtNet::kMaxPortAddress) addresses.push_back(address);
  }
  // Sorted first because unique drops only neighbouring duplicates, and because Answer needs the
  // addresses of one sub-net side by side.
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  return addresses;
}

PollReplies::PollReplies(ArtNetCounters* counters, Send send)
    : _counters(*counters), _send(std::move(send)), _version(VersionInfo(VELTRANE_VERSION)) {}

void PollReplies::Configure(const char* shortName, int universeOffset) {
  _shortName = shortName;
  _universeOffset = universeOffset;
  char host[HOST_NAME_MAX + 1] = "";
  gethostname(host, sizeof host);
  // gethostname need not terminate a name it had to cut short.
  host[HOST_NAME_MAX] = '\0';
  _longName = std::string("Veltrane ") + VELTRANE_VERSION + " on " + host;
}

void PollReplies::Answer(const Datagram& poll, const UniverseTable& universes, int64_t nowMillis) {
  if (poll.source == nullptr || !_answers.Allow(nowMillis)) return;
  AddOwn(&_counters.answered, 1);
  _answered = (_answered + 1) % kReportCounterWrap;
  char report[ArtNet::kNodeReportLength];
  snprintf(report, sizeof report, "%s [%04d] %" PRId64 " ArtDmx received", kReportPowerOk, _answered,
           _counters.dmx.load(std::memory_order_relaxed));
  sockaddr_in to = *poll.source;
  // The reply goes to the poller's address but to the Art-Net port, whatever port the poll was
  // sent from.
  to.sin_port = htons(ArtNet::kPort);
  PollReply reply;
  reply.address = poll.local;
  reply.version = _version;
  reply.shortName = _shortName.c_str();
  reply.longName = _longName.c_str();
  reply.nodeReport = report;
  unsigned char out[ArtNet::kPollReplySize];
  std::vector<int> addresses = PortAddresses(universes.Numbers(), _universeOffset);
  // A node with no port still answers once, so that it shows in the poller's list.
  size_t at = 0;
  do {
    // Address 0x123 is in group 0x12: net 1, sub-net 2, and 3 is its universe within them.
    int group = at < addresses.size() ? addresses[at] >> 4 : 0;  // net and sub-net
    reply.net = group >> 4;
    reply.subNet = group & 0x0F;
    reply.ports = 0;
    // Stops at a full reply or at the next group; `at` keeps its place, so a group with too many
    // ports goes on in the next reply.
    while (at < addresses.size() && reply.ports < ArtNet::kPortsPerReply && addresses[at] >> 4 == group) {
      reply.universes[reply.ports++] = addresses[at++] & 0x0F;
    }
    WritePollReply(reply, out);
    AddOwn(_send(out, ArtNet::kPollReplySize, to) ? &_counters.replies : &_counters.replyErrors, 1);
  } while (at < addresses.size() && reply.bindIndex++ < ArtNet::kMaxBindIndex);
}
