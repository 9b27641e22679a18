// Process entry: start-up from the command line and the configuration, then the intake loop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "config.h"
#include "console.h"
#include "counter.h"
#include "e131_kind.h"
#include "hangup.h"
#include "packet.h"
#include "service.h"
#include "show.h"
#include "e131_sync.h"
#include "udp.h"
#include "universe.h"

namespace {
// A descriptor left closed by whoever started us would be handed to the first socket we
// open, and a socket on descriptor 1 or 2 would be sent our console text.
void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
}

bool QueryBuffer(int socket, int option, int* value) {
  socklen_t length = sizeof *value;
  return getsockopt(socket, SOL_SOCKET, option, value, &length) == 0;
}

// The kernel caps SO_RCVBUF at net.core.rmem_max; a process allowed to (CAP_NET_ADMIN)
// can pass the cap with SO_RCVBUFFORCE. A buffer that stays short loses datagrams
// whenever a whole frame of universes arrives back to back.
void EnlargeReceiveBuffer(int socket, int request) {
  int size = 0;
  if (setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &request, sizeof request) == 0 &&
      QueryBuffer(socket, SO_RCVBUF, &size)) {
    printf("New SO_RCVBUF:%d\n", size);
  }
  if (!QueryBuffer(socket, SO_RCVBUF, &size) || size >= request) return;
  if (setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &request, sizeof request) == 0 &&
      QueryBuffer(socket, SO_RCVBUF, &size)) {
    printf("Forced SO_RCVBUF:%d\n", size);
  }
  if (size < request) {
    printf("**** Receive buffer is %d bytes but %d were requested: raise net.core.rmem_max to at least %d.\n", size,
           request, request);
  }
}

int OpenListeningSocket(const GlobalSettings& settings, const UniverseTable& universes) {
  int listening = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (listening < 0) {
    printf("Error creating listening socket %d.\n", errno);
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(settings.listenPort));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
    printf("Error binding to listening socket : %d.\n", errno);
    return -1;
  }
  int size = 0;
  if (QueryBuffer(listening, SO_RCVBUF, &size)) printf("SO_RCVBUF:%d\n", size);
  if (QueryBuffer(listening, SO_SNDBUF, &size)) printf("SO_SNDBUF:%d\n", size);
  printf("Universes:%d\n", static_cast<int>(universes.Size()));
  int request = ReceiveBufferRequest(settings.bufferMultiplier, universes.Size());
  printf("Requested SO_RCVBUF:%d\n", request);
  EnlargeReceiveBuffer(listening, request);
  return listening;
}

// The minute in which the statistics were last printed, and the second in which that was
// last looked at: the minute cannot change within a second, so once a second is enough
// to ask for the local time, which is dear beside the handling of a datagram.
struct StatisticsSchedule {
  int lastMinute = -1;
  time_t checkedSecond = -1;
};

void PrintStatisticsWhenDue(const GlobalSettings& settings, const UniverseTable& universes,
                            const IntakeCounters& counters, StatisticsSchedule* schedule) {
  if (!settings.statistics) return;
  time_t now = time(nullptr);
  if (now == schedule->checkedSecond) return;
  schedule->checkedSecond = now;
  tm local{};
  localtime_r(&now, &local);
  if (local.tm_min == schedule->lastMinute) return;
  schedule->lastMinute = local.tm_min;
  putchar('\n');
  universes.PrintStatistics();
  putchar('\n');
  if (settings.filterSources) printf("Refused from other sources: %" PRId64 "\n", counters.refused.load());
}

// Files one datagram, `length` bytes at `datagram`, under its universe, or counts why it is
// not. It arrived in `packet`'s store, which a frame leaves by exchange. With merging the
// universe's frame is what the merge of its senders makes; merged senders and
// synchronization packets count as heard at `heardMillis`.
void FileDatagram(Show* show, int64_t heardMillis, Packet* packet, const unsigned char* datagram, int length) {
  const GlobalSettings& settings = show->settings;
  IntakeCounters* counters = &show->counters;
  SyncHold* synchronizing = show->synchronizing.get();
  E131Kind kind = ClassifyE131(datagram, length);
  SyncPacket sync;
  if (kind == E131Kind::kSynchronization && synchronizing != nullptr && ReadSyncPacket(datagram, length, &sync)) {
    synchronizing->Take(sync, heardMillis);
    return;
  }
  // Synchronization nobody asked for, discovery and vectors of other kinds carry no levels:
  // stored, they would take the place of the universe's frame.
  if (kind != E131Kind::kData && kind != E131Kind::kForeign) {
    AddOwn(&counters->notData, 1);
    TRACE_LINE(settings.traceController > 0 || settings.traceUniverse > 0,
               "Ignoring an E1.31 datagram that is not data, of length %d.", length);
    return;
  }
  // The datagram is in the packet's own store already, unless the batch could not give it
  // one.
  if (packet->Holds(datagram)) {
    packet->Received(length);
  } else {
    packet->Assign(datagram, length);
  }
  if (!packet->Valid()) {
    AddOwn(&counters->invalid, 1);
    TRACE_LINE(settings.traceController > 0 || settings.traceUniverse > 0, "Ignoring invalid packet of length %d.",
               length);
    return;
  }
  Universe* universe = show->universes.Get(packet->Universe());
  if (universe == nullptr) {
    AddOwn(&counters->unexpected, 1);
    printf("Packet received from unexpected universe %d.\n", packet->Universe());
    return;
  }
  Merging* merging = show->merging.get();
  // A console's per-address priorities and the like would otherwise take the place of the
  // levels, and be re-sent instead of them while the sequencer pauses. A merge takes levels
  // alone.
  if ((settings.ignoreAlternateStartCodes || merging != nullptr) && packet->StartCode() != 0) {
    universe->DropAlternateStartCode(packet->StartCode(),
                                     settings.ignoreAlternateStartCodes ? "IgnoreAlternateStartCodes" : "MergeSources");
    return;
  }
  if (merging != nullptr) {
    merging->File(universe, packet, heardMillis);
  } else {
    StoreFrame(show, universe, packet);
  }
}

// Drops the merged senders that fell silent by `nowMillis`, and marks the synchronization
// streams that did as lost. While any sender or stream is heard the wait for a datagram is
// bounded: they are lost while nothing arrives too.
void LookAfterTimers(Show* show, int64_t nowMillis, int listening, int64_t* receiveTimeout) {
  int64_t wanted = 0;  // for ever
  if (Merging* merging = show->merging.get()) {
    merging->ExpireDue(nowMillis);
    wanted = merging->WaitMillis();
  }
  if (SyncHold* synchronizing = show->synchronizing.get()) {
    synchronizing->ExpireDue(nowMillis);
    int64_t tick = synchronizing->WaitMillis();
    if (wanted == 0 || (tick != 0 && tick < wanted)) wanted = tick;
  }
  if (wanted != *receiveTimeout && SetReceiveTimeout(listening, wanted)) *receiveTimeout = wanted;
}

// Files one batch, under the membership lock: a reload changes nothing while it is filed.
// With AllowedSources the senders must be known: a batch taken before a reload brought the
// rules in, without them, is refused whole rather than let through unchecked.
void FileBatch(Show* show, ReceiveBatch* batch, int received, int receiveError, bool withSources,
               StatisticsSchedule* statistics, int64_t* receiveTimeout) {
  MembershipLock::Reading members(show->universes.Membership());
  const GlobalSettings& settings = show->settings;
  IntakeCounters& counters = show->counters;
  bool timers = show->merging != nullptr || show->synchronizing != nullptr;
  // A batch is taken at one moment: merged senders and synchronization packets are heard
  // then, and lost against it.
  int64_t nowMillis = timers ? MonotonicMillis() : 0;
  bool timedOut = received < 0 && (receiveError == EAGAIN || receiveError == EWOULDBLOCK);
  if (received < 0 && !(timedOut && (timers || *receiveTimeout != 0))) {
    printf("Error receiving data : %d.\n", receiveError);
    PrintStatisticsWhenDue(settings, show->universes, counters, statistics);
  }
  AllowList* filter = show->filter.get();
  for (int i = 0; i < received; ++i) {
    AddOwn(&counters.received, 1);
    if (filter == nullptr || (withSources && filter->Admit(batch->Source(i)))) {
      FileDatagram(show, nowMillis, batch->Taken(i), batch->Data(i), batch->Length(i));
    } else {
      AddOwn(&counters.refused, 1);
    }
    PrintStatisticsWhenDue(settings, show->universes, counters, statistics);
  }
  if (timers || *receiveTimeout != 0) LookAfterTimers(show, nowMillis, show->listening, receiveTimeout);
}

// Returns only when the listening socket cannot be set up.
int RunIntake(Show* show) {
  const GlobalSettings& settings = show->settings;
  UniverseTable* universes = &show->universes;
  show->listening = OpenListeningSocket(settings, *universes);
  if (show->listening < 0) return 1;
  if (settings.multicast) {
    in_addr interfaceAddress{};
    inet_aton(settings.multicastInterface[0] == '\0' ? "0.0.0.0" : settings.multicastInterface, &interfaceAddress);
    show->memberships = std::make_unique<MulticastMemberships>(show->listening, interfaceAddress);
    JoinMulticastGroups(show->memberships.get(), universes->Numbers());
  }
  StartStatusPage(show);
  StatisticsSchedule statistics;
  Heartbeat* heartbeat = NewHeartbeat("Intake loop");
  puts("Starting to listen now - Press CTRL-C to stop.");
  show->watchdog =
      NotifyServiceManager(static_cast<int>(universes->Size()), static_cast<int>(show->controllers.size()));
  // The threads' loops begin only now, so that nothing they print splits start-up's lines.
  show->gate.Open();
  HangupListener hangups([show] { Reload(show, show->configPath.c_str()); });
  // Whatever has queued up is taken in one call, and each datagram is then handled on
  // its own, in the order it came.
  auto batch = std::make_unique<ReceiveBatch>();
  int64_t receiveTimeout = 0;
  for (;;) {
    heartbeat->Beat(kWaitsForever);  // nothing may arrive for as long as the show pauses
    bool withSources = show->askSources.load(std::memory_order_relaxed);
    int received = batch->Receive(show->listening, withSources);
    int receiveError = errno;
    heartbeat->Beat();
    FileBatch(show, batch.get(), received, receiveError, withSources, &statistics, &receiveTimeout);
  }
}
}  // namespace

int main(int argc, char** argv) {
  HangupListener::BlockHangups();
  setvbuf(stdout, nullptr, _IOLBF, 0);
  OpenStandardDescriptors();
  // A log pipe whose reader went away must not end the show: writes to it then fail, and
  // printing does not stop any thread.
  signal(SIGPIPE, SIG_IGN);

  GlobalSettings flags;
  char configPath[kExecutablePathSize];
  FormConfigPath(configPath);
  ReadFlags(argc, argv, &flags);
  puts(flags.debug ? "Debug statements ON." : "Debug statements OFF. To turn them on run with the -d option.");
  SetConsoleLevel(flags.debug ? ConsoleLevel::kDebug : ConsoleLevel::kNormal);

  tinyxml2::XMLDocument document;
  std::string cause;
  const tinyxml2::XMLElement* root = LoadConfiguration(configPath, &document, &cause);
  if (root == nullptr) {
    puts("Veltrane node not found in XML file.");
    puts(cause.c_str());
    return 2;
  }
  Show show(flags, ReadConfiguration(root, flags, InterfaceAddresses()), configPath);
  show.running.globalEcho.Print();
  if (!BuildShow(&show)) return 3;
  printf("Full list of universes being monitored: ");
  show.universes.PrintNumbers();
  putchar('\n');

  return RunIntake(&show);
}
