// The listening socket and the receive loop.
#include "listener.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <ctime>
#include <memory>

#include "intake.h"
#include "service.h"
#include "udp.h"
#include "universe_table.h"

namespace {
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

void Listen(int socket, Classifier classify, Intake* intake, const UniverseTable& universes, bool statistics) {
  StatisticsSchedule schedule;
  Heartbeat* heartbeat = NewHeartbeat("Intake loop");
  // Whatever has queued up is taken in one call, and each datagram is then handled on
  // its own, in the order it came.
  auto batch = std::make_unique<ReceiveBatch>();
  Datagram datagrams[ReceiveBatch::kCapacity];
  int64_t receiveTimeout = 0;
  for (;;) {
    heartbeat->Beat(kWaitsForever);  // nothing may arrive for as long as the show pauses
    bool withSources = intake->AsksSources();
    int received = batch->Receive(socket, withSources);
    int receiveError = errno;
    heartbeat->Beat();
    for (int i = 0; i < received; ++i) {
      datagrams[i] = {batch->Data(i), batch->Length(i), withSources ? &batch->Source(i) : nullptr, batch->Taken(i)};
    }
    Intake::Batch filed = intake->Take(classify, datagrams, received < 0 ? 0 : received);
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
}
