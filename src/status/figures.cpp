// Every figure of the status page, one row each, and the snapshot that reads them.
#include "figures.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "artnet_reader.h"
#include "clock.h"
#include "controller.h"
#include "discovery_announcer.h"
#include "figure_row.h"
#include "intake.h"
#include "membership_lock.h"
#include "node_check.h"
#include "source_figures.h"
#include "source_merge.h"
#include "sync_hold.h"
#include "universe.h"
#include "universe_table.h"

namespace {
// Where the fields of a line of /proc/net/udp stand, counted from 0.
constexpr int kInodeField = 9;
// The higher of the two indexes, so KernelDrops' one length check against it covers kInodeField as
// well.
constexpr int kDropsField = 12;

// Relaxed order gives a whole value of one counter but no order between counters. Two figures of
// the same snapshot, such as intake.received and intake.invalid, may therefore be a few datagrams
// apart.
int64_t Load(const std::atomic<int64_t>& counter) { return counter.load(std::memory_order_relaxed); }

// The size the kernel reports, which need not equal the one asked for: Linux doubles a request for
// its own bookkeeping, so 1048576 granted in full reads back as 2097152. That is why the request
// has a row of its own beside this one.
int ReceiveBuffer(int socket) {
  // The result of getsockopt is not looked at; when the call fails, as it does for a socket of -1,
  // this 0 is what is shown.
  int size = 0;
  // Both an input and an output of getsockopt: it must hold the room in size before the call.
  socklen_t length = sizeof size;
  getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, &length);
  return size;
}

// The universes that controllers list, read by a caller that holds the membership lock.
std::set<int> ListedHeld(const UniverseTable& universes) {
  std::vector<int> numbers = universes.Numbers();
  // The set puts the numbers in ascending order and keeps a repeated one once.
  return std::set<int>(numbers.begin(), numbers.end());
}

// The same, taking the lock.
std::set<int> Listed(const UniverseTable& universes) {
  // Takes the lock itself, so it is for callers that do not hold it, such as the
  // discovery.unannounced row. Code already under the lock calls ListedHeld.
  MembershipLock::Reading members(universes.Membership());
  // The returned set is complete before members is destroyed, so the whole read happens under the
  // lock and the caller keeps a copy of its own.
  return ListedHeld(universes);
}

using ProgramFigure = Figure<StatusSources>;
// The pointer alone decides whether the Art-Net rows apply; artNetSocket is not tested, so the two
// have to be set together for art_net.kernel_drops to count anything.
bool ArtNetOn(const StatusSources& s) { return s.artNet != nullptr; }
// Kept apart from Announces because a directory can be there while the announcer is still null:
// the sources are then shown without the page counters.
bool DiscoveryOn(const StatusSources& s) { return s.directory != nullptr; }
bool Announces(const StatusSources& s) { return s.announcer != nullptr; }
// A getter here that follows an optional pointer (sync, artNet, directory, announcer) does not
// test it; the row's When does, so a new row of that kind needs the matching condition. The
// reloads rows differ: they have no When, test the pointer themselves and show 0 without it.
// intake has neither test and must be set. The discovery.unannounced row takes the membership lock
// through Listed, so this table has to be read by a thread that does not hold it.
const ProgramFigure kProgramFigures[] = {
    ProgramFigure::Counter("intake.received", "veltrane_intake_received_total",
                           "Datagrams received on the listening ports.",
                           [](const StatusSources& s) { return Load(s.intake->received); })
        .Rate("in_dps"),
    ProgramFigure::Counter("intake.invalid", "veltrane_intake_invalid_total",
                           "Datagrams that were not E1.31 data packets.",
                           [](const StatusSources& s) { return Load(s.intake->invalid); }),
    ProgramFigure::Counter("intake.not_data", "veltrane_intake_not_data_total",
                           "E1.31 datagrams of a kind other than data, which carry no levels.",
                           [](const StatusSources& s) { return Load(s.intake->notData); }),
    ProgramFigure::Counter("intake.unexpected", "veltrane_intake_unexpected_total",
                           "Packets for universes that no controller names.",
                           [](const StatusSources& s) { return Load(s.intake->unexpected); }),
    ProgramFigure::Counter("intake.refused", "veltrane_intake_refused_total",
                           "Datagrams from senders that AllowedSources leaves out.",
                           [](const StatusSources& s) { return Load(s.intake->refused); }),
    ProgramFigure::Counter("intake.kernel_drops", "veltrane_intake_kernel_drops_total",
                           "Datagrams the kernel dropped for a full receive buffer.",
                           [](const StatusSources& s) { return int64_t{KernelDrops(s.listeningSocket)}; }),
    ProgramFigure::Gauge("intake.rcvbuf_bytes", "veltrane_intake_receive_buffer_bytes",
                         "Receive buffer of the listening socket.",
                         [](const StatusSources& s) { return int64_t{ReceiveBuffer(s.listeningSocket)}; }),
    ProgramFigure::Gauge("intake.rcvbuf_requested", "veltrane_intake_receive_buffer_requested_bytes",
                         "Receive buffer that was requested.",
                         [](const StatusSources& s) { return int64_t{s.receiveBufferRequest}; }),
    ProgramFigure::Counter("intake.sync.received", "veltrane_intake_sync_received_total",
                           "Synchronization packets taken.",
                           [](const StatusSources& s) { return Load(s.sync->received); })
        .When([](const StatusSources& s) { return s.sync != nullptr; }),
    ProgramFigure::Counter("intake.sync.out_of_order", "veltrane_intake_sync_out_of_order_total",
                           "Synchronization packets older than the last of their address.",
                           [](const StatusSources& s) { return Load(s.sync->outOfOrder); })
        .When([](const StatusSources& s) { return s.sync != nullptr; }),
    ProgramFigure::Gauge("intake.sync.held", "veltrane_intake_held_universes",
                         "Universes held for a synchronization packet.",
                         [](const StatusSources& s) { return Load(s.sync->held); })
        .When([](const StatusSources& s) { return s.sync != nullptr; }),
    ProgramFigure::Counter("intake.sync.released", "veltrane_intake_sync_released_total",
                           "Held frames stored when their synchronization packet came.",
                           [](const StatusSources& s) { return Load(s.sync->released); })
        .When([](const StatusSources& s) { return s.sync != nullptr; }),
    ProgramFigure::Counter("art_net.received", "veltrane_art_net_received_total",
                           "Datagrams received on the Art-Net port.",
                           [](const StatusSources& s) { return Load(s.artNet->received); })
        .Rate("in_dps")
        .When(ArtNetOn),
    ProgramFigure::Counter("art_net.dmx", "veltrane_art_net_dmx_total", "ArtDmx taken as frames.",
                           [](const StatusSources& s) { return Load(s.artNet->dmx); })
        .When(ArtNetOn),
    ProgramFigure::Counter("art_net.polls", "veltrane_art_net_polls_total", "ArtPoll heard.",
                           [](const StatusSources& s) { return Load(s.artNet->polls); })
        .When(ArtNetOn),
    ProgramFigure::Counter("art_net.answered", "veltrane_art_net_polls_answered_total",
                           "ArtPoll answered; a flood of them is not.",
                           [](const StatusSources& s) { return Load(s.artNet->answered); })
        .When(ArtNetOn),
    ProgramFigure::Counter("art_net.replies", "veltrane_art_net_replies_total", "ArtPollReply sent.",
                           [](const StatusSources& s) { return Load(s.artNet->replies); })
        .When(ArtNetOn),
    ProgramFigure::Counter("art_net.reply_errors", "veltrane_art_net_reply_errors_total",
                           "ArtPollReply that could not be sent.",
                           [](const StatusSources& s) { return Load(s.artNet->replyErrors); })
        .When(ArtNetOn),
    ProgramFigure::Counter("art_net.syncs", "veltrane_art_net_syncs_total", "ArtSync heard.",
                           [](const StatusSources& s) { return Load(s.artNet->syncs); })
        .When(ArtNetOn),
    ProgramFigure::Counter("art_net.dropped.short", "veltrane_art_net_dropped_short_total",
                           "Art-Net datagrams too short for their header.",
                           [](const StatusSources& s) { return Load(s.artNet->shortHeader); })
        .When(ArtNetOn),
    ProgramFigure::Counter("art_net.dropped.other_id", "veltrane_art_net_dropped_other_id_total",
                           "Datagrams on the Art-Net port that are not Art-Net.",
                           [](const StatusSources& s) { return Load(s.artNet->otherId); })
        .When(ArtNetOn),
    ProgramFigure::Counter("art_net.dropped.old_version", "veltrane_art_net_dropped_old_version_total",
                           "Art-Net datagrams of a protocol version below 14.",
                           [](const StatusSources& s) { return Load(s.artNet->oldVersion); })
        .When(ArtNetOn),
    ProgramFigure::Counter("art_net.dropped.bad_length", "veltrane_art_net_dropped_bad_length_total",
                           "ArtDmx with a Length of 0, above 512 or beyond the datagram.",
                           [](const StatusSources& s) { return Load(s.artNet->badLength); })
        .When(ArtNetOn),
    ProgramFigure::Counter("art_net.other_opcodes", "veltrane_art_net_other_opcodes_total",
                           "Art-Net datagrams of other OpCodes, which change nothing.",
                           [](const StatusSources& s) { return Load(s.artNet->otherOpCodes); })
        .When(ArtNetOn),
    ProgramFigure::Counter("art_net.kernel_drops", "veltrane_art_net_kernel_drops_total",
                           "Datagrams the kernel dropped for a full Art-Net receive buffer.",
                           [](const StatusSources& s) { return int64_t{KernelDrops(s.artNetSocket)}; })
        .When(ArtNetOn),
    ProgramFigure::Gauge(
        "discovery.sources", "veltrane_discovery_sources", "Sources heard announcing their universes by discovery.",
        [](const StatusSources& s) { return static_cast<int64_t>(s.directory->Sources(MonotonicMillis()).size()); })
        .When(DiscoveryOn),
    ProgramFigure::Counter("discovery.refused", "veltrane_discovery_refused_total",
                           "Discovery pages of new sources not kept, while as many sources as are kept were heard.",
                           [](const StatusSources& s) { return s.directory->Refused(); })
        .When(DiscoveryOn),
    ProgramFigure::Runs(
        "discovery.unannounced",
        [](const StatusSources& s) { return Unannounced(*s.directory, Listed(*s.universes), MonotonicMillis()); })
        .When(DiscoveryOn),
    ProgramFigure::Counter("discovery.pages_sent", "veltrane_discovery_pages_sent_total",
                           "Discovery pages sent, announcing the universes sent by multicast.",
                           [](const StatusSources& s) { return s.announcer->PagesSent(); })
        .When(Announces),
    ProgramFigure::Counter("discovery.page_errors", "veltrane_discovery_page_errors_total",
                           "Discovery pages that could not be sent.",
                           [](const StatusSources& s) { return s.announcer->Failures(); })
        .When(Announces),
    ProgramFigure::Counter("reloads.done", "veltrane_reloads_total", "Configurations read again and applied.",
                           [](const StatusSources& s) { return s.reloads == nullptr ? 0 : Load(s.reloads->done); }),
    ProgramFigure::Counter("reloads.failed", "veltrane_reloads_failed_total",
                           "Reloads refused, or with a controller that could not be started.",
                           [](const StatusSources& s) { return s.reloads == nullptr ? 0 : Load(s.reloads->failed); }),
};

// One universe, with the summary of its merged senders taken once, so that its figures of
// them agree with each other.
struct UniverseReading {
  // A reference, not a copy: a reading is good only while the membership lock that guards the
  // universe is held, and TakeSnapshot drops it after one pass of the loop.
  const Universe& universe;
  // Null when the universe has no merge; the rows that follow it without a test carry
  // When(Merged).
  const SourceMerge* merge;
  // Default-made when there is no merge. Those values are not shown, since each row that reads the
  // summary is conditional on Merged.
  SourceSummary summary;  // cppcheck-suppress unusedStructMember
};

bool Merged(const UniverseReading& u) { return u.merge != nullptr; }

using UniverseFigure = Figure<UniverseReading>;
// The first two rows are labels, so every metric of a universe carries its number and its owner's
// id. LabelledBy names its source by JSON path: renaming "sources.winner" means renaming it in the
// sources.priority row too, and a universe without a winner gets no priority sample. The
// last_input_ms_ago row hands over a time, not an age: stored at 4600 with the snapshot at 5000,
// it is shown as 400, and a time of 0 as null.
const UniverseFigure kUniverseFigures[] = {
    UniverseFigure::Label("universe", "universe",
                          [](const UniverseReading& u) { return int64_t{u.universe.UniverseNo()}; }),
    UniverseFigure::Label("controller", "controller",
                          [](const UniverseReading& u) { return int64_t{u.universe.OwnerId()}; }),
    UniverseFigure::Counter("received", "veltrane_universe_received_total", "Packets stored for the universe.",
                            [](const UniverseReading& u) { return int64_t{u.universe.InCount()}; })
        .Rate("in_fps"),
    UniverseFigure::Counter("sent", "veltrane_universe_sent_total", "Frames of the universe handed out to be sent.",
                            [](const UniverseReading& u) { return int64_t{u.universe.OutCount()}; })
        .Rate("out_fps"),
    UniverseFigure::Value("last_input_ms_ago", [](const UniverseReading& u) { return u.universe.LastStoredMillis(); })
        .Age(),
    // A merge stores no terminated packet: it counts them itself.
    UniverseFigure::Counter(
        "terminated", "veltrane_universe_terminated_total", "Packets of the universe that ended their sender's stream.",
        [](const UniverseReading& u) {
          // One source or the other, never their sum. The row has no When, so it applies to merged
          // and unmerged universes alike.
          return u.merge != nullptr ? Load(u.merge->Counts().terminated) : int64_t{u.universe.TerminatedCount()};
        }),
    UniverseFigure::Gauge("sources.active", "veltrane_universe_sources", "Senders of the universe heard lately.",
                          [](const UniverseReading& u) { return int64_t{u.summary.active}; })
        .When(Merged),
    UniverseFigure::Gauge("sources.art_net", "veltrane_universe_art_net_sources",
                          "Art-Net senders among the universe's senders heard lately.",
                          [](const UniverseReading& u) { return int64_t{u.summary.artNet}; })
        .When(Merged),
    UniverseFigure::Heard("sources.winner", [](const UniverseReading& u) { return u.summary.winner; }).When(Merged),
    UniverseFigure::Gauge("sources.priority", "veltrane_universe_winner_priority",
                          "Priority of the sender whose levels win.",
                          [](const UniverseReading& u) { return int64_t{u.summary.priority}; })
        .LabelledBy("winner", "sources.winner")
        .When(Merged),
    UniverseFigure::Counter("sources.preview", "veltrane_universe_preview_total", "Preview packets, never used.",
                            [](const UniverseReading& u) { return Load(u.merge->Counts().preview); })
        .When(Merged),
    UniverseFigure::Counter("sources.out_of_order", "veltrane_universe_out_of_order_total",
                            "Packets older than their sender's last.",
                            [](const UniverseReading& u) { return Load(u.merge->Counts().outOfOrder); })
        .When(Merged),
    UniverseFigure::Counter("sources.lost", "veltrane_universe_sources_lost_total",
                            "Senders dropped, timed out or terminated.",
                            [](const UniverseReading& u) { return Load(u.merge->Counts().lost); })
        .When(Merged),
};

// The address a controller sends to, as the socket set-up converts it: 0.0.0.0 when the
// text is not an address.
std::string DottedAddress(const char* text) {
  in_addr address{};
  // inet_aton returns 0 for failure, not for success as many socket calls do.
  if (inet_aton(text, &address) == 0) address.s_addr = 0;
  char dotted[INET_ADDRSTRLEN] = "0.0.0.0";
  inet_ntop(AF_INET, &address, dotted, sizeof dotted);
  return dotted;
}

// The null test has to come first, since Address() is called on the same pointer. A controller
// whose sync address is kArtSync has no universe to show as sync.universe, so it is left out here
// and its syncs are counted by art_net.syncs.
bool Synchronized(const Controller& c) { return c.Sync() != nullptr && c.Sync()->Address() != SyncSender::kArtSync; }
bool SpeaksDdp(const Controller& c) { return c.Ddp() != nullptr; }
bool SpeaksArtNet(const Controller& c) { return c.ArtNet() != nullptr; }
// Both pointers are tested because the art_net.syncs row belongs to Art-Net but reads its count
// from Sync(), which an Art-Net controller may lack.
bool SendsArtSync(const Controller& c) { return c.ArtNet() != nullptr && c.Sync() != nullptr; }
// Separate from SpeaksArtNet: a controller can be sent Art-Net without having a node check, and
// then has the ArtDmx counters but no art_net.node rows.
bool NodePolled(const Controller& c) { return c.Node() != nullptr; }
bool PowerLimited(const Controller& c) { return c.Power() != nullptr; }

// Words for the JSON alone; the metric for the same thing is the art_net.node.answering gauge,
// which is 1 for kAnswering and 0 for every other state. A silent node and one still being polled
// therefore look alike in the metric and are told apart only by this text.
std::string NodeState(const NodeReport& report) {
  switch (report.state) {
    case NodeReport::State::kAnswering:
      return "answering";
    case NodeReport::State::kSilent:
      return "not answering";
    // Takes whatever is neither answering nor silent, so a state added to NodeReport reads as
    // "polling" until it gets a case of its own.
    default:
      return "polling";
  }
}

using ControllerFigure = Figure<Controller>;
// The order of the rows is the order of the values in a set, but nothing else depends on it, as
// names are looked up. The row with a null path exists only as a metric: its value is a constant 1
// and its information is in the protocol label, taken from the "protocol" row. Thousandths rows
// give integers: a scale of 1000 is shown as 1 and 250 as 0.25, and power.limited_s hands over
// milliseconds, so 1500 is shown as 1.5 seconds. A getter that follows Sync(), Ddp(), ArtNet(),
// Node() or Power() relies on the row's When.
const ControllerFigure kControllerFigures[] = {
    ControllerFigure::Label("id", "controller", [](const Controller& c) { return int64_t{c.Id()}; }),
    ControllerFigure::Name("address", [](const Controller& c) { return DottedAddress(c.Settings().ipAddressText); }),
    ControllerFigure::Value("port", [](const Controller& c) { return int64_t{c.Settings().port}; }),
    ControllerFigure::Name("protocol",
                           [](const Controller& c) { return std::string(ProtocolName(c.Settings().protocol)); }),
    ControllerFigure::Gauge(nullptr, "veltrane_controller_info", "The protocol the controller is sent; always 1.",
                            [](const Controller&) { return int64_t{1}; })
        .LabelledBy("protocol", "protocol"),
    ControllerFigure::Counter("sent", "veltrane_controller_sent_total", "Datagrams sent to the controller.",
                              [](const Controller& c) { return Load(c.Sent().datagrams); })
        .Rate("out_pps"),
    ControllerFigure::Counter("bytes", "veltrane_controller_sent_bytes_total",
                              "UDP payload bytes sent to the controller.",
                              [](const Controller& c) { return Load(c.Sent().bytes); }),
    ControllerFigure::Counter("send_errors", "veltrane_controller_send_errors_total",
                              "Sends to the controller that failed.",
                              [](const Controller& c) { return Load(c.Sent().errors); }),
    ControllerFigure::Counter("bursts", "veltrane_controller_bursts_total", "Bursts that sent something.",
                              [](const Controller& c) { return c.Bursts(); }),
    ControllerFigure::Value("sync.universe", [](const Controller& c) { return int64_t{c.Sync()->Address()}; })
        .When(Synchronized),
    ControllerFigure::Counter("sync.sent", "veltrane_controller_sync_sent_total",
                              "Synchronization packets sent to the controller.",
                              [](const Controller& c) { return c.Sync()->Sent(); })
        .LabelledBy("sync_universe", "sync.universe")
        .When(Synchronized),
    ControllerFigure::Counter("ddp.packets", "veltrane_controller_ddp_packets_total",
                              "DDP packets handed out for the controller.",
                              [](const Controller& c) { return c.Ddp()->Packets(); })
        .When(SpeaksDdp),
    ControllerFigure::Counter("ddp.pushes", "veltrane_controller_ddp_pushes_total",
                              "DDP packets that ended a frame with PUSH.",
                              [](const Controller& c) { return c.Ddp()->Pushes(); })
        .When(SpeaksDdp),
    ControllerFigure::Counter("art_net.dmx", "veltrane_controller_art_dmx_total",
                              "ArtDmx handed out for the controller.",
                              [](const Controller& c) { return c.ArtNet()->Dmx(); })
        .When(SpeaksArtNet),
    ControllerFigure::Counter("art_net.syncs", "veltrane_controller_art_sync_total",
                              "ArtSyncs that ended a pass for the controller.",
                              [](const Controller& c) { return c.Sync()->Sent(); })
        .When(SendsArtSync),
    ControllerFigure::Counter("art_net.not_levels", "veltrane_controller_art_not_levels_total",
                              "Hand-outs not sent because they carry no levels (another start code, or no "
                              "slots), which ArtDmx cannot carry.",
                              [](const Controller& c) { return c.ArtNet()->NotLevels(); })
        .When(SpeaksArtNet),
    ControllerFigure::Name("art_net.node.state", [](const Controller& c) { return NodeState(c.Node()->Report()); })
        .When(NodePolled),
    ControllerFigure::Gauge(
        "art_net.node.answering", "veltrane_controller_art_net_node_answering",
        "1 while the controller's Art-Net node answered the last poll.",
        [](const Controller& c) { return int64_t{c.Node()->Report().state == NodeReport::State::kAnswering}; })
        .When(NodePolled),
    ControllerFigure::Heard("art_net.node.short_name", [](const Controller& c) { return c.Node()->Report().shortName; })
        .When(NodePolled),
    ControllerFigure::Runs("art_net.node.port_addresses",
                           [](const Controller& c) { return RunsOf(c.Node()->Report().portAddresses); })
        .When(NodePolled),
    ControllerFigure::Gauge("art_net.node.takes_all", "veltrane_controller_art_net_node_takes_all",
                            "1 while the node's last replies list every Port-Address sent to it.",
                            [](const Controller& c) { return int64_t{c.Node()->Report().takesAll}; })
        .When(NodePolled),
    ControllerFigure::Gauge("power.budget_ma", "veltrane_controller_power_budget_milliamps",
                            "The controller's power budget, in milliamps.",
                            [](const Controller& c) { return int64_t{c.Power()->BudgetMilliamps()}; })
        .When(PowerLimited),
    ControllerFigure::Gauge("power.estimate_ma", "veltrane_controller_power_estimate_milliamps",
                            "What the newest frames of the controller's universes draw before the limit, estimated.",
                            [](const Controller& c) { return c.Power()->EstimateMilliamps(); })
        .When(PowerLimited),
    ControllerFigure::Gauge("power.scale", "veltrane_controller_power_scale",
                            "The scale the power limit gives every level; 1 while it dims nothing.",
                            [](const Controller& c) { return c.Power()->ScaleThousandths(); })
        .Thousandths()
        .When(PowerLimited),
    ControllerFigure::Counter("power.limited_s", "veltrane_controller_power_limited_seconds_total",
                              "Seconds the power limit has dimmed the controller's levels, all told.",
                              [](const Controller& c) { return c.Power()->LimitedMillis(MonotonicMillis()); })
        .Thousandths()
        .When(PowerLimited),
};

using OutputFigure = Figure<Controller::OutputCount>;
// Both numbers are labels, so a universe that comes in as 1 and leaves as 101 has its samples
// marked universe 101 and input 1. The controller is not among these rows: it is known from the
// set that holds the outputs.
const OutputFigure kOutputFigures[] = {
    OutputFigure::Label("universe", "universe", [](const Controller::OutputCount& o) { return int64_t{o.output}; }),
    OutputFigure::Label("input", "input", [](const Controller::OutputCount& o) { return int64_t{o.input}; }),
    OutputFigure::Counter(
        "sent", "veltrane_output_sent_total",
        "Frames handed out for the controller as the universe; input is the universe they came in as.",
        [](const Controller::OutputCount& o) { return o.handOuts; })
        .Rate("out_fps"),
};

}  // namespace

// Each list is built once, on the first call, from the same table that TakeSnapshot reads, which
// is what keeps a shape and its value at the same index. That first call builds all four whatever
// the scope, and C++ makes it safe for several threads to arrive at once. The references stay good
// for the rest of the program, so callers need not copy.
const std::vector<FigureShape>& FigureShapes(Scope scope) {
  static const std::vector<FigureShape> program = ShapesOf(kProgramFigures);
  static const std::vector<FigureShape> universe = ShapesOf(kUniverseFigures);
  static const std::vector<FigureShape> controller = ShapesOf(kControllerFigures);
  static const std::vector<FigureShape> output = ShapesOf(kOutputFigures);
  switch (scope) {
    case Scope::kProgram:
      return program;
    case Scope::kUniverse:
      return universe;
    case Scope::kController:
      return controller;
    case Scope::kSource:
      // The rows of sources are kept with the code that reads them, in source_figures.h, and not
      // in a table here.
      return SourceShapes();
    case Scope::kOutput:
      // Leaves the switch for the return below, so that every path returns a list. With no default
      // case, a compiler can warn when a new Scope is not handled.
      break;
  }
  return output;
}

// Matches the socket to its row by inode number: fstat gives the inode of the descriptor, and the
// table lists one for each socket. The table is that of IPv4 UDP sockets in the process's own
// network namespace; an IPv6 socket is listed in another and gives 0 here. Each call opens and
// reads the table anew, so a snapshot with Art-Net on does so twice.
long KernelDrops(int socket) {
  struct stat status {};
  // A descriptor that is not open, such as the default -1, ends here with 0.
  if (fstat(socket, &status) != 0) return 0;
  // If the table cannot be opened, the reads below fail at once and the result is 0, the same as
  // for a socket that is not listed.
  std::ifstream table("/proc/self/net/udp");
  std::string line;
  // Must be skipped, not just ignored: the heading has enough words to pass the length check, and
  // std::stoul would throw on the word at kInodeField.
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::vector<std::string> field;
    // Splitting at runs of blanks makes the padding of the columns harmless; only the count of the
    // words before a field matters.
    for (std::string word; fields >> word;) field.push_back(word);
    // The length is tested first, so a row with fewer than 13 words is passed over and neither
    // index can run past the end.
    if (field.size() > kDropsField && std::stoul(field[kInodeField]) == status.st_ino) {
      return std::stol(field[kDropsField]);
    }
  }
  return 0;
}

// Reads in a fixed order: the clock, the program's rows without the lock, then universes, sources
// and controllers under one hold of it, so that no universe or controller joins or leaves between
// those three. The counters themselves keep moving meanwhile. universes, controllers and intake
// are followed without a test and must be set.
StatusSnapshot TakeSnapshot(const StatusSources& sources) {
  StatusSnapshot snapshot;
  // The one time the snapshot carries: the sources are read against it, and the ages are counted
  // back from it.
  snapshot.atMillis = MonotonicMillis();
  snapshot.startedMillis = sources.startedMillis;
  // Has to stay above the lock: with Discovery on, the discovery.unannounced row takes the
  // membership lock itself, and below the next line the same thread would be asking for it twice.
  // The key is 0 because there is only one program to tell apart.
  snapshot.program = Read(kProgramFigures, sources, 0);
  // Held until the function returns, for the loops below follow references to universes and
  // controllers that a reload could otherwise change.
  MembershipLock::Reading members(sources.universes->Membership());
  for (const auto& universe : sources.universes->Universes()) {
    const SourceMerge* merge = universe->Merge();
    // Summary() is called once here and not in each row, so that the winner, its priority and the
    // number of senders come from the same look at the merge.
    UniverseReading reading{*universe, merge, merge == nullptr ? SourceSummary{} : merge->Summary()};
    snapshot.universes.push_back(Read(kUniverseFigures, reading, universe->UniverseNo()));
  }
  if (sources.directory != nullptr) {
    // Set apart from the list, so that Discovery with no source heard yet can be told from
    // Discovery turned off: both have an empty list.
    snapshot.discovery = true;
    // ListedHeld and not Listed, because the lock is already held here.
    snapshot.sources = ReadSources(*sources.directory, ListedHeld(*sources.universes), snapshot.atMillis);
  }
  // Only the starting value: without fan-out the loop below may still turn it on.
  snapshot.outputs = sources.fanOut;
  for (const auto& controller : *sources.controllers) {
    // The key is the serial, while the id is shown through its own row. Whatever compares two
    // snapshots should match controllers by key.
    FigureSet set = Read(kControllerFigures, *controller, controller->Serial());
    for (const Controller::OutputCount& output : controller->Outputs()) {
      // Keyed by the number the universe leaves as, not the one it came in as. The counts are
      // gathered even when the outputs flag stays false; the flag only tells whether they are to
      // be listed.
      set.outputs.push_back(Read(kOutputFigures, output, output.output));
      // One renumbered universe on one controller is enough, say in as 1 and out as 101, and it
      // turns the listing on for every controller. Nothing sets the flag back.
      if (output.output != output.input) snapshot.outputs = true;
    }
    // Moved only after its outputs are filled in, since set must not be read past this point; the
    // move spares a copy of all its values and outputs.
    snapshot.controllers.push_back(std::move(set));
  }
  return snapshot;
}
