// The listening socket and the receive loop.
#include "listener.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>

#include "intake.h"
#include "service.h"
#include "udp.h"
#include "universe_table.h"

namespace {
bool QueryBuffer(int socket, int option, int* value) {
  socklen_t length = sizeof *value;
  return getsockopt(socket, SOL_SOCKET, option, value, &length) == 0;
}

// What became of a request for a receive buffer: the size after each step, -1 for a step
// not taken.
struct BufferSteps {
  int set = -1;
  int forced = -1;
  int size = 0;
};

// The kernel caps SO_RCVBUF at net.core.rmem_max; a process allowed to (CAP_NET_ADMIN)
// can pass the cap with SO_RCVBUFFORCE. A buffer that stays short loses datagrams
// whenever a whole frame of universes arrives back to back.
BufferSteps GrowReceiveBuffer(int socket, int request) {
  BufferSteps steps;
  if (setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &request, sizeof request) == 0 &&
      QueryBuffer(socket, SO_RCVBUF, &steps.size)) {
    steps.set = steps.size;
  }
  if (!QueryBuffer(socket, SO_RCVBUF, &steps.size) || steps.size >= request) return steps;
  if (setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &request, sizeof request) == 0 &&
      QueryBuffer(socket, SO_RCVBUF, &steps.size)) {
    steps.forced = steps.size;
  }
  return steps;
}

void PrintShortfall(const char* socket, int size, int request) {
  if (size < request) {
    printf("**** %s is %d bytes but %d were requested: raise net.core.rmem_max to at least %d.\n", socket, size,
           request, request);
  }
}

// The minute in which the statistics were last printed, and the second in which that was
// last looked at: the minute cannot change within a second, so once a second is enough
// to ask for the local time, which is dear beside the handling of a datagram.
struct StatisticsSchedule {
  int lastMinute = -1;
  time_t checkedSecond = -1;
};

void PrintStatisticsWhenDue(const UniverseTable& universes, const Intake& intake, StatisticsSchedule* schedule) {
  time_t now = time(nullptr);
  if (now == schedule->checkedSecond) return;
  schedule->checkedSecond = now;
  tm local{};
  localtime_r(&now, &local);
  if (local.tm_min == schedule->lastMinute) return;
  schedule->lastMinute = local.tm_min;
  MembershipLock::Reading members(universes.Membership());
  putchar('\n');
  universes.PrintStatistics();
  putchar('\n');
  if (intake.Filters()) printf("Refused from other sources: %" PRId64 "\n", intake.Counters().refused.load());
}
}  // namespace

int ReceiveBufferRequest(int bufferMultiplier, size_t universes) {
  long long request =
      static_cast<long long>(bufferMultiplier) * static_cast<long long>(universes) * ReceiveBatch::kDatagramRoom;
  return request > INT_MAX ? INT_MAX : static_cast<int>(request);
}

int OpenListeningSocket(const GlobalSettings& settings, const UniverseTable& universes) {
  // With multicast the port may need further sockets for the memberships.
  int listening = settings.multicast ? OpenBoundShared(settings.listenPort) : OpenBound(settings.listenPort);
  if (listening == kNoSocket) {
    printf("Error creating listening socket %d.\n", errno);
    return -1;
  }
  if (listening == kNotBound) {
    printf("Error binding to listening socket : %d.\n", errno);
    return -1;
  }
  int size = 0;
  if (QueryBuffer(listening, SO_RCVBUF, &size)) printf("SO_RCVBUF:%d\n", size);
  if (QueryBuffer(listening, SO_SNDBUF, &size)) printf("SO_SNDBUF:%d\n", size);
  printf("Universes:%d\n", static_cast<int>(universes.Size()));
  int request = ReceiveBufferRequest(settings.bufferMultiplier, universes.Size());
  printf("Requested SO_RCVBUF:%d\n", request);
  BufferSteps steps = GrowReceiveBuffer(listening, request);
  if (steps.set >= 0) printf("New SO_RCVBUF:%d\n", steps.set);
  if (steps.forced >= 0) printf("Forced SO_RCVBUF:%d\n", steps.forced);
  PrintShortfall("Receive buffer", steps.size, request);
  return listening;
}

int OpenArtNetSocket(const GlobalSettings& settings, const UniverseTable& universes) {
  int listening = OpenBound(settings.artNetPort);
  if (listening < 0) {
    printf("**** Art-Net: cannot %s UDP port %d: %s.\n", listening == kNoSocket ? "open a socket for" : "bind",
           settings.artNetPort, strerror(errno));
    return -1;
  }
  if (!AskLocalAddresses(listening)) {
    printf("**** Art-Net: setsockopt IP_PKTINFO: %s.\n", strerror(errno));
    close(listening);
    return -1;
  }
  // Only ever enlarged: a small show's request would shrink the kernel's default below what
  // a console's burst of polls and frames needs.
  int request = ReceiveBufferRequest(settings.bufferMultiplier, universes.Size());
  int size = 0;
  QueryBuffer(listening, SO_RCVBUF, &size);
  if (size < request) size = GrowReceiveBuffer(listening, request).size;
  printf("Art-Net: listening on UDP port %d, receive buffer %d bytes.\n", settings.artNetPort, size);
  PrintShortfall("Art-Net receive buffer", size, request);
  return listening;
}

namespace {
// A socket shut down for reading wakes a receive that waits on it, and every receive after
// returns at once: the way to end a loop that is blocked in one, whatever it waits for.
void WakeForGood(int socket) { shutdown(socket, SHUT_RD); }
}  // namespace

Listeners::~Listeners() {
  Stop();
  Join();
}

void Listeners::Add(int socket) {
  _sockets.push_back(socket);
  if (_stopped.load(std::memory_order_relaxed)) WakeForGood(socket);
}

void Listeners::Watch(int socket) {
  std::lock_guard<std::mutex> lock(_mutex);
  Add(socket);
}

void Listeners::Start(int socket, Input input, Intake* intake, const UniverseTable& universes, const char* name) {
  std::lock_guard<std::mutex> lock(_mutex);
  Add(socket);
  _threads.emplace_back(
      [this, socket, input, intake, &universes] { Listen(socket, input, intake, universes, false, _stopped); });
  pthread_setname_np(_threads.back().native_handle(), name);
}

void Listeners::Stop() {
  std::lock_guard<std::mutex> lock(_mutex);
  _stopped.store(true, std::memory_order_relaxed);
  for (int socket : _sockets) WakeForGood(socket);
}

void Listeners::Join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    threads.swap(_threads);
  }
  for (std::thread& thread : threads) thread.join();
}

void ListenBeside(int socket, int request, Listeners* listeners, Intake* intake, const UniverseTable& universes) {
  PrintShortfall("Multicast receive buffer", GrowReceiveBuffer(socket, request).size, request);
  listeners->Start(socket, Input::kE131, intake, universes, "multicast");
}

void Listen(int socket, Input input, Intake* intake, const UniverseTable& universes, bool statistics,
            const std::atomic<bool>& stopped) {
  StatisticsSchedule schedule;
  // An Art-Net sender is known by its address, and a poll is answered from the address it
  // came in to.
  bool artNet = input == Input::kArtNet;
  Heartbeat* heartbeat = NewHeartbeat(artNet ? "Art-Net intake loop" : "Intake loop");
  // Whatever has queued up is taken in one call, and each datagram is then handled on
  // its own, in the order it came.
  auto batch = std::make_unique<ReceiveBatch>(artNet);
  Datagram datagrams[ReceiveBatch::kCapacity];
  int64_t receiveTimeout = 0;
  while (!stopped.load(std::memory_order_relaxed)) {
    heartbeat->Beat(kWaitsForever);  // nothing may arrive for as long as the show pauses
    bool withSources = artNet || intake->AsksSources();
    int received = batch->Receive(socket, withSources, intake->WindowMicros());
    int receiveError = errno;
    heartbeat->Beat();
    for (int i = 0; i < received; ++i) {
      datagrams[i] = {batch->Data(i),  batch->Length(i), batch->Local(i), withSources ? &batch->Source(i) : nullptr,
                      batch->Taken(i), batch->Rest(i)};
    }
    Intake::Batch filed = intake->Take(input, datagrams, received < 0 ? 0 : received);
    bool timedOut = received < 0 && (receiveError == EAGAIN || receiveError == EWOULDBLOCK);
    if (received < 0 && !(timedOut && (filed.timers || receiveTimeout != 0))) {
      printf("Error receiving data : %d.\n", receiveError);
    }
    if (statistics) PrintStatisticsWhenDue(universes, *intake, &schedule);
    if ((filed.timers || receiveTimeout != 0) && filed.waitMillis != receiveTimeout &&
        SetReceiveTimeout(socket, filed.waitMillis)) {
      receiveTimeout = filed.waitMillis;
    }
  }
  ReleaseHeartbeat(heartbeat);
}
