// The figures of the status page, and their renderings as JSON and as Prometheus text.
#include "metrics.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include "clock.h"
#include "controller.h"
#include "source_merge.h"
#include "safe_text.h"
#include "intake.h"
#include "sync_hold.h"
#include "universe.h"
#include "universe_table.h"

namespace {
// Where the fields of a line of /proc/net/udp stand, counted from 0.
constexpr int kInodeField = 9;
constexpr int kDropsField = 12;

// printf into a std::string.
template <typename... Arguments>
void Append(std::string* text, const char* format, Arguments... arguments) {
  char line[512];
  int length = snprintf(line, sizeof line, format, arguments...);
  if (length > 0) text->append(line, std::min<size_t>(static_cast<size_t>(length), sizeof line - 1));
}

// The address a controller sends to, as the socket set-up converts it: 0.0.0.0 when the
// text is not an address.
std::string DottedAddress(const char* text) {
  in_addr address{};
  if (inet_aton(text, &address) == 0) address.s_addr = 0;
  char dotted[INET_ADDRSTRLEN] = "0.0.0.0";
  inet_ntop(AF_INET, &address, dotted, sizeof dotted);
  return dotted;
}

double PerSecond(int64_t from, int64_t to, double seconds) {
  return seconds > 0 ? static_cast<double>(to - from) / seconds : 0;
}

double SecondsBetween(int64_t fromMillis, int64_t toMillis) {
  return static_cast<double>(toMillis - fromMillis) / 1000;
}

// A counter that each row of a table of the snapshot has: its name, help and field.
template <typename Row>
struct RowCounter {
  const char* name;
  const char* help;
  int64_t Row::*value;
};

void HelpAndType(std::string* text, const char* name, const char* type, const char* help) {
  Append(text, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// A figure of the whole program, without labels.
struct Figure {
  const char* name;
  const char* type;
  const char* help;
  int64_t value;
};

const char* ProtocolOf(const StatusSnapshot::ControllerRow& row) {
  return ProtocolName(row.ddp ? Protocol::kDdp : Protocol::kE131);
}

void RenderFigures(std::string* text, std::initializer_list<Figure> figures) {
  for (const Figure& figure : figures) {
    HelpAndType(text, figure.name, figure.type, figure.help);
    Append(text, "%s %" PRId64 "\n", figure.name, figure.value);
  }
}
}  // namespace

long KernelDrops(int socket) {
  struct stat status {};
  if (fstat(socket, &status) != 0) return 0;
  std::ifstream table("/proc/self/net/udp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::vector<std::string> field;
    for (std::string word; fields >> word;) field.push_back(word);
    if (field.size() > kDropsField && std::stoul(field[kInodeField]) == status.st_ino) {
      return std::stol(field[kDropsField]);
    }
  }
  return 0;
}

StatusSnapshot TakeSnapshot(const StatusSources& sources) {
  StatusSnapshot snapshot;
  snapshot.atMillis = MonotonicMillis();
  snapshot.startedMillis = sources.startedMillis;
  snapshot.received = sources.intake->received.load(std::memory_order_relaxed);
  snapshot.invalid = sources.intake->invalid.load(std::memory_order_relaxed);
  snapshot.notData = sources.intake->notData.load(std::memory_order_relaxed);
  snapshot.unexpected = sources.intake->unexpected.load(std::memory_order_relaxed);
  snapshot.refused = sources.intake->refused.load(std::memory_order_relaxed);
  snapshot.kernelDrops = KernelDrops(sources.listeningSocket);
  socklen_t length = sizeof snapshot.receiveBuffer;
  getsockopt(sources.listeningSocket, SOL_SOCKET, SO_RCVBUF, &snapshot.receiveBuffer, &length);
  snapshot.receiveBufferRequest = sources.receiveBufferRequest;
  if (sources.reloads != nullptr) {
    snapshot.reloads = sources.reloads->done.load(std::memory_order_relaxed);
    snapshot.failedReloads = sources.reloads->failed.load(std::memory_order_relaxed);
  }
  MembershipLock::Reading members(sources.universes->Membership());
  if (const SyncCounts* sync = sources.sync) {
    snapshot.receivesSync = true;
    snapshot.sync = {sync->received.load(std::memory_order_relaxed), sync->outOfOrder.load(std::memory_order_relaxed),
                     sync->held.load(std::memory_order_relaxed), sync->released.load(std::memory_order_relaxed)};
  }
  for (const auto& universe : sources.universes->Universes()) {
    StatusSnapshot::UniverseRow row;
    row.universe = universe->UniverseNo();
    row.controller = universe->OwnerId();
    row.received = universe->InCount();
    row.sent = universe->OutCount();
    row.lastStoredMillis = universe->LastStoredMillis();
    row.terminated = universe->TerminatedCount();
    if (const SourceMerge* merge = universe->Merge()) {
      // A merge stores no terminated packet: it counts them itself.
      const SourceCounts& counts = merge->Counts();
      SourceSummary summary = merge->Summary();
      row.merged = true;
      row.sources = summary.active;
      row.winner = std::move(summary.winner);
      row.priority = summary.priority;
      row.terminated = counts.terminated.load(std::memory_order_relaxed);
      row.preview = counts.preview.load(std::memory_order_relaxed);
      row.outOfOrder = counts.outOfOrder.load(std::memory_order_relaxed);
      row.lost = counts.lost.load(std::memory_order_relaxed);
    }
    snapshot.universes.push_back(std::move(row));
  }
  snapshot.outputs = sources.fanOut;
  for (const auto& controller : *sources.controllers) {
    const SendCounters& sent = controller->Sent();
    const SyncSender* sync = controller->Sync();
    const DdpSender* ddp = controller->Ddp();
    std::vector<StatusSnapshot::OutputRow> outputs;
    for (const Controller::OutputCount& output : controller->Outputs()) {
      outputs.push_back({output.output, output.input, output.handOuts});
      if (output.output != output.input) snapshot.outputs = true;
    }
    snapshot.controllers.push_back(
        {controller->Id(), DottedAddress(controller->Settings().ipAddressText), controller->Settings().port,
         sent.datagrams.load(std::memory_order_relaxed), sent.bytes.load(std::memory_order_relaxed),
         sent.errors.load(std::memory_order_relaxed), controller->Bursts(), sync == nullptr ? 0 : sync->Address(),
         sync == nullptr ? 0 : sync->Sent(), ddp != nullptr, ddp == nullptr ? 0 : ddp->Packets(),
         ddp == nullptr ? 0 : ddp->Pushes(), std::move(outputs), controller->Serial()});
  }
  return snapshot;
}

namespace {
// The row of `earlier` that `same` picks, or `row` itself when none does: its rates are then 0.
template <typename Row, typename Same>
const Row& Earlier(const std::vector<Row>& earlier, const Row& row, Same same) {
  auto found = std::find_if(earlier.begin(), earlier.end(), same);
  return found == earlier.end() ? row : *found;
}
}  // namespace

std::string RenderJson(const StatusSnapshot& now, const StatusSnapshot& before) {
  double seconds = SecondsBetween(before.atMillis, now.atMillis);
  std::string json;
  Append(&json,
         "{\"uptime_s\":%.1f,\"intake\":{\"received\":%" PRId64 ",\"invalid\":%" PRId64 ",\"not_data\":%" PRId64
         ",\"unexpected\":%" PRId64 ",\"refused\":%" PRId64 ",",
         SecondsBetween(now.startedMillis, now.atMillis), now.received, now.invalid, now.notData, now.unexpected,
         now.refused);
  Append(&json, "\"in_dps\":%.1f,\"kernel_drops\":%" PRId64 ",\"rcvbuf_bytes\":%d,\"rcvbuf_requested\":%d",
         PerSecond(before.received, now.received, seconds), now.kernelDrops, now.receiveBuffer,
         now.receiveBufferRequest);
  if (now.receivesSync) {
    Append(&json,
           ",\"sync\":{\"received\":%" PRId64 ",\"out_of_order\":%" PRId64 ",\"held\":%" PRId64 ",\"released\":%" PRId64
           "}",
           now.sync.received, now.sync.outOfOrder, now.sync.held, now.sync.released);
  }
  Append(&json, "},\"reloads\":{\"done\":%" PRId64 ",\"failed\":%" PRId64, now.reloads, now.failedReloads);
  json += "},\"universes\":[";
  for (size_t i = 0; i < now.universes.size(); ++i) {
    const StatusSnapshot::UniverseRow& row = now.universes[i];
    // A reload may list the universes anew: each is matched by its number.
    const StatusSnapshot::UniverseRow& was =
        Earlier(before.universes, row, [&row](const auto& other) { return other.universe == row.universe; });
    Append(&json,
           "%s{\"universe\":%d,\"controller\":%d,\"received\":%" PRId64 ",\"sent\":%" PRId64
           ",\"in_fps\":%.1f,\"out_fps\":%.1f,",
           i == 0 ? "" : ",", row.universe, row.controller, row.received, row.sent,
           PerSecond(was.received, row.received, seconds), PerSecond(was.sent, row.sent, seconds));
    if (row.lastStoredMillis == 0) {
      json += "\"last_input_ms_ago\":null,";
    } else {
      Append(&json, "\"last_input_ms_ago\":%" PRId64 ",", now.atMillis - row.lastStoredMillis);
    }
    Append(&json, "\"terminated\":%" PRId64, row.terminated);
    if (row.merged) {
      Append(&json, ",\"sources\":{\"active\":%d,\"winner\":", row.sources);
      json += row.sources > 0 ? "\"" + JsonEscaped(row.winner) + "\"" : "null";
      Append(&json, ",\"priority\":%d,\"preview\":%" PRId64 ",\"out_of_order\":%" PRId64 ",\"lost\":%" PRId64 "}",
             row.priority, row.preview, row.outOfOrder, row.lost);
    }
    json += '}';
  }
  json += "],\"controllers\":[";
  for (size_t i = 0; i < now.controllers.size(); ++i) {
    const StatusSnapshot::ControllerRow& row = now.controllers[i];
    // A controller a reload replaced starts its counts again, and is no longer the same.
    const StatusSnapshot::ControllerRow& was =
        Earlier(before.controllers, row, [&row](const auto& other) { return other.serial == row.serial; });
    Append(&json,
           "%s{\"id\":%d,\"address\":\"%s\",\"port\":%d,\"protocol\":\"%s\",\"sent\":%" PRId64 ",\"bytes\":%" PRId64
           ","
           "\"send_errors\":%" PRId64 ",\"out_pps\":%.1f,\"bursts\":%" PRId64,
           i == 0 ? "" : ",", row.id, row.address.c_str(), row.port, ProtocolOf(row), row.sent, row.bytes, row.errors,
           PerSecond(was.sent, row.sent, seconds), row.bursts);
    if (row.syncUniverse != 0) {
      Append(&json, ",\"sync\":{\"universe\":%d,\"sent\":%" PRId64 "}", row.syncUniverse, row.syncSent);
    }
    if (row.ddp)
      Append(&json, ",\"ddp\":{\"packets\":%" PRId64 ",\"pushes\":%" PRId64 "}", row.ddpPackets, row.ddpPushes);
    if (now.outputs) {
      json += ",\"outputs\":[";
      for (size_t j = 0; j < row.outputs.size(); ++j) {
        const StatusSnapshot::OutputRow& output = row.outputs[j];
        int64_t sentBefore = j < was.outputs.size() ? was.outputs[j].sent : output.sent;
        Append(&json, "%s{\"universe\":%d,\"input\":%d,\"sent\":%" PRId64 ",\"out_fps\":%.1f}", j == 0 ? "" : ",",
               output.universe, output.input, output.sent, PerSecond(sentBefore, output.sent, seconds));
      }
      json += ']';
    }
    json += '}';
  }
  json += "]}\n";
  return json;
}

namespace {
// The figures of merged sources, for the universes that merge them.
void RenderSourceMetrics(const StatusSnapshot& now, std::string* text) {
  if (std::none_of(now.universes.begin(), now.universes.end(),
                   [](const StatusSnapshot::UniverseRow& row) { return row.merged; })) {
    return;
  }
  HelpAndType(text, "veltrane_universe_sources", "gauge", "Senders of the universe heard lately.");
  for (const auto& row : now.universes) {
    if (!row.merged) continue;
    Append(text, "veltrane_universe_sources{universe=\"%d\",controller=\"%d\"} %d\n", row.universe, row.controller,
           row.sources);
  }
  HelpAndType(text, "veltrane_universe_winner_priority", "gauge", "Priority of the sender whose levels win.");
  for (const auto& row : now.universes) {
    if (!row.merged || row.sources == 0) continue;
    *text += "veltrane_universe_winner_priority{universe=\"" + std::to_string(row.universe) + "\",controller=\"" +
             std::to_string(row.controller) + "\",winner=\"" + LabelEscaped(row.winner) + "\"} " +
             std::to_string(row.priority) + "\n";
  }
  using PerUniverse = RowCounter<StatusSnapshot::UniverseRow>;
  for (const PerUniverse& counter :
       {PerUniverse{"veltrane_universe_preview_total", "Preview packets, never used.",
                    &StatusSnapshot::UniverseRow::preview},
        PerUniverse{"veltrane_universe_out_of_order_total", "Packets older than their sender's last.",
                    &StatusSnapshot::UniverseRow::outOfOrder},
        PerUniverse{"veltrane_universe_sources_lost_total", "Senders dropped, timed out or terminated.",
                    &StatusSnapshot::UniverseRow::lost}}) {
    HelpAndType(text, counter.name, "counter", counter.help);
    for (const auto& row : now.universes) {
      if (!row.merged) continue;
      Append(text, "%s{universe=\"%d\",controller=\"%d\"} %" PRId64 "\n", counter.name, row.universe, row.controller,
             row.*counter.value);
    }
  }
}

// Each of `counters` for the controllers that `shown` picks.
template <typename Shown>
void RenderControllerCounters(std::string* text, const StatusSnapshot& now,
                              std::initializer_list<RowCounter<StatusSnapshot::ControllerRow>> counters, Shown shown) {
  for (const auto& counter : counters) {
    HelpAndType(text, counter.name, "counter", counter.help);
    for (const auto& row : now.controllers) {
      if (shown(row)) Append(text, "%s{controller=\"%d\"} %" PRId64 "\n", counter.name, row.id, row.*counter.value);
    }
  }
}

// The figures of synchronization: the intake's with ReceiveSync, and each controller's
// with SyncUniverse.
void RenderSyncMetrics(const StatusSnapshot& now, std::string* text) {
  if (now.receivesSync) {
    RenderFigures(
        text,
        {{"veltrane_intake_sync_received_total", "counter", "Synchronization packets taken.", now.sync.received},
         {"veltrane_intake_sync_out_of_order_total", "counter",
          "Synchronization packets older than the last of their address.", now.sync.outOfOrder},
         {"veltrane_intake_sync_released_total", "counter",
          "Held frames stored when their synchronization packet came.", now.sync.released},
         {"veltrane_intake_held_universes", "gauge", "Universes held for a synchronization packet.", now.sync.held}});
  }
  if (std::none_of(now.controllers.begin(), now.controllers.end(),
                   [](const StatusSnapshot::ControllerRow& row) { return row.syncUniverse != 0; })) {
    return;
  }
  HelpAndType(text, "veltrane_controller_sync_sent_total", "counter",
              "Synchronization packets sent to the controller.");
  for (const auto& row : now.controllers) {
    if (row.syncUniverse == 0) continue;
    Append(text, "veltrane_controller_sync_sent_total{controller=\"%d\",sync_universe=\"%d\"} %" PRId64 "\n", row.id,
           row.syncUniverse, row.syncSent);
  }
}

// Every controller's protocol, and the packets of those that speak DDP.
void RenderProtocolMetrics(const StatusSnapshot& now, std::string* text) {
  HelpAndType(text, "veltrane_controller_info", "gauge", "The protocol the controller is sent; always 1.");
  for (const auto& row : now.controllers) {
    Append(text, "veltrane_controller_info{controller=\"%d\",protocol=\"%s\"} 1\n", row.id, ProtocolOf(row));
  }
  if (std::none_of(now.controllers.begin(), now.controllers.end(),
                   [](const StatusSnapshot::ControllerRow& row) { return row.ddp; })) {
    return;
  }
  RenderControllerCounters(text, now,
                           {{"veltrane_controller_ddp_packets_total", "DDP packets handed out for the controller.",
                             &StatusSnapshot::ControllerRow::ddpPackets},
                            {"veltrane_controller_ddp_pushes_total", "DDP packets that ended a frame with PUSH.",
                             &StatusSnapshot::ControllerRow::ddpPushes}},
                           [](const StatusSnapshot::ControllerRow& row) { return row.ddp; });
}
}  // namespace

namespace {
// Each universe as it leaves each controller, with fan-out or renaming.
void RenderOutputMetrics(const StatusSnapshot& now, std::string* text) {
  if (!now.outputs) return;
  HelpAndType(text, "veltrane_output_sent_total", "counter",
              "Frames handed out for the controller as the universe; input is the universe they came in as.");
  for (const auto& row : now.controllers) {
    for (const auto& output : row.outputs) {
      Append(text, "veltrane_output_sent_total{controller=\"%d\",universe=\"%d\",input=\"%d\"} %" PRId64 "\n", row.id,
             output.universe, output.input, output.sent);
    }
  }
}
}  // namespace

std::string RenderMetrics(const StatusSnapshot& now) {
  std::string text;
  HelpAndType(&text, "veltrane_uptime_seconds", "gauge", "Seconds since Veltrane started.");
  Append(&text, "veltrane_uptime_seconds %.1f\n", SecondsBetween(now.startedMillis, now.atMillis));
  RenderFigures(
      &text, {{"veltrane_intake_received_total", "counter", "Datagrams received on the listening port.", now.received},
              {"veltrane_intake_invalid_total", "counter", "Datagrams that were not E1.31 data packets.", now.invalid},
              {"veltrane_intake_not_data_total", "counter",
               "E1.31 datagrams of a kind other than data, which carry no levels.", now.notData},
              {"veltrane_intake_unexpected_total", "counter", "Packets for universes that no controller names.",
               now.unexpected},
              {"veltrane_intake_refused_total", "counter", "Datagrams from senders that AllowedSources leaves out.",
               now.refused},
              {"veltrane_intake_kernel_drops_total", "counter",
               "Datagrams the kernel dropped for a full receive buffer.", now.kernelDrops},
              {"veltrane_reloads_total", "counter", "Configurations read again and applied.", now.reloads},
              {"veltrane_reloads_failed_total", "counter",
               "Reloads refused, or with a controller that could not be started.", now.failedReloads}});
  HelpAndType(&text, "veltrane_intake_receive_buffer_bytes", "gauge", "Receive buffer of the listening socket.");
  Append(&text, "veltrane_intake_receive_buffer_bytes %d\n", now.receiveBuffer);
  HelpAndType(&text, "veltrane_intake_receive_buffer_requested_bytes", "gauge", "Receive buffer that was requested.");
  Append(&text, "veltrane_intake_receive_buffer_requested_bytes %d\n", now.receiveBufferRequest);

  HelpAndType(&text, "veltrane_universe_received_total", "counter", "Packets stored for the universe.");
  for (const auto& row : now.universes) {
    Append(&text, "veltrane_universe_received_total{universe=\"%d\",controller=\"%d\"} %" PRId64 "\n", row.universe,
           row.controller, row.received);
  }
  HelpAndType(&text, "veltrane_universe_sent_total", "counter", "Frames of the universe handed out to be sent.");
  for (const auto& row : now.universes) {
    Append(&text, "veltrane_universe_sent_total{universe=\"%d\",controller=\"%d\"} %" PRId64 "\n", row.universe,
           row.controller, row.sent);
  }
  HelpAndType(&text, "veltrane_universe_terminated_total", "counter",
              "Packets of the universe that ended their sender's stream.");
  for (const auto& row : now.universes) {
    Append(&text, "veltrane_universe_terminated_total{universe=\"%d\",controller=\"%d\"} %" PRId64 "\n", row.universe,
           row.controller, row.terminated);
  }
  RenderSourceMetrics(now, &text);
  RenderSyncMetrics(now, &text);
  RenderProtocolMetrics(now, &text);
  RenderControllerCounters(
      &text, now,
      {{"veltrane_controller_sent_total", "Datagrams sent to the controller.", &StatusSnapshot::ControllerRow::sent},
       {"veltrane_controller_sent_bytes_total", "UDP payload bytes sent to the controller.",
        &StatusSnapshot::ControllerRow::bytes},
       {"veltrane_controller_send_errors_total", "Sends to the controller that failed.",
        &StatusSnapshot::ControllerRow::errors},
       {"veltrane_controller_bursts_total", "Bursts that sent something.", &StatusSnapshot::ControllerRow::bursts}},
      [](const StatusSnapshot::ControllerRow&) { return true; });
  RenderOutputMetrics(now, &text);
  return text;
}
