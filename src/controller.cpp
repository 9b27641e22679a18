// One downstream controller: construction, the burst sending loop and the input pacing loop.
#include "controller.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <tinyxml2.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <thread>

#include "counter.h"
#include "udp.h"
#include "universe.h"

using tinyxml2::XMLElement;

namespace {
struct StartGate {
  std::mutex mutex;
  std::condition_variable condition;
  bool open = false;
};

// Never destroyed: destroying a condition variable that threads still wait on blocks the
// process's exit.
StartGate& TheStartGate() {
  static auto* gate = new StartGate;
  return *gate;
}

void WaitAtStartGate() {
  StartGate& gate = TheStartGate();
  std::unique_lock<std::mutex> lock(gate.mutex);
  gate.condition.wait(lock, [&gate] { return gate.open; });
}

// Longer waits are cut to this so that the deadline cannot overflow the clock's range;
// an idle sender that wakes after it simply waits again.
constexpr long kLongestWaitMillis = 3600L * 1000;

void SleepMillis(long millis) { std::this_thread::sleep_for(std::chrono::milliseconds(millis)); }

// Named "<role> <id>" so that per-thread tools (top -H, /proc/PID/task) tell the threads
// apart; a name too long for the system is cut, which only shortens what they show.
void StartNamedThread(void* (*entry)(void*), Controller* controller, const char* role, int id) {
  constexpr size_t kThreadNameSize = 16;  // the kernel's limit, terminator included
  pthread_t thread;
  if (pthread_create(&thread, nullptr, entry, controller) != 0) return;
  char name[kThreadNameSize];
  snprintf(name, sizeof name, "%s %d", role, id);
  pthread_setname_np(thread, name);
}
}  // namespace

long MillisUntilOverdue(long maximumMillisBetweenSends, int millisSinceSent) {
  return std::max(1L, maximumMillisBetweenSends + 1 - millisSinceSent);
}

bool BurstGoesOn(bool backAtStart, int maxBurst, int packets, int burstByteLimit, int bytes) {
  return !backAtStart && (maxBurst == -1 || packets < maxBurst) && (burstByteLimit == -1 || bytes < burstByteLimit);
}

void Controller::OpenStartGate() {
  StartGate& gate = TheStartGate();
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.open = true;
  }
  gate.condition.notify_all();
}

Controller::Controller(XMLElement* element, std::list<Universe*>* universes, const ForwardingOptions& options)
    : _options(options), _universes(universes) {
  ReadControllerSettings(element, _options.traceController, &_settings);
  bool missingTarget = false;
  ReadTargetUniverses(element, [&](int number) {
    _targetUniverses.push_back(number);
    if (Universe::CreateUniverse(this, _universes, number) == nullptr) missingTarget = true;
  });
  _batchLimit = PrintsDuringBursts(missingTarget) ? 1 : HandOutBatch::kCapacity;
  if (!_options.uniquePortPerOutput) {
    OpenUdpDestination(_settings.ipAddressText, _settings.port, _settings.ttl, "", false, &_destination);
  }
  _sendBeat = NewHeartbeat("Controller " + std::to_string(_settings.id) + " sending thread");
  _copyBeat = NewHeartbeat("Controller " + std::to_string(_settings.id) + " copy thread");
  // The threads run until the process ends and are never joined: their handles are not kept.
  StartNamedThread(ControllerRun, this, "send", _settings.id);
  StartNamedThread(CopyRun, this, "copy", _settings.id);
  if (!_options.uniquePortPerOutput) PrintDestination(kAddressLineLabel, _destination, ".");
  WarnOfFeedback();
}

// Sent to our own listening endpoint, or with Multicast on to a group at the listening port,
// every datagram comes straight back in as input. The user may mean it, so it is only a
// warning. An address that does not convert counts: the socket then sends to 0.0.0.0,
// which is this machine.
void Controller::WarnOfFeedback() const {
  in_addr address{};
  if (inet_aton(_settings.ipAddressText, &address) == 0) address.s_addr = htonl(INADDR_ANY);
  int port = _settings.port & 0xffff;
  if (port != _options.listenPort) return;
  bool group = _options.multicast && IN_MULTICAST(ntohl(address.s_addr));
  if (!group && !IsOwnAddress(address.s_addr)) return;
  char dotted[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address, dotted, sizeof dotted);
  printf("**** Controller %d sends to %s port %d, %s: what it sends comes back in as input.\n", _settings.id, dotted,
         port, group ? "a multicast group at this machine's listening port" : "this machine's own listening port");
}

// Debugging and tracing print lines as a burst goes, and so does every visit of a target
// that could not be created.
bool Controller::PrintsDuringBursts(bool missingTarget) const {
  bool tracedTarget =
      std::find(_targetUniverses.begin(), _targetUniverses.end(), _options.traceUniverse) != _targetUniverses.end();
  return _options.debug || _settings.trace || tracedTarget || missingTarget;
}

int Controller::CopyToIP(const char* address, bool uniquePortPerOutput, int port, int ttl) {
  if (uniquePortPerOutput) return 1;
  return OpenMirror(address, port, ttl, ".") ? 1 : 0;
}

void Controller::NoteNewData() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _wake = true;
  }
  _condition.notify_one();
}

// A universe that got new data while the burst was running has set _wake under _mutex,
// so a frame that arrived after its universe was visited is not left waiting here.
bool Controller::WaitForNewData(long timeoutMillis) {
  std::unique_lock<std::mutex> lock(_mutex);
  if (!_wake) {
    if (timeoutMillis >= 0) {
      _condition.wait_for(lock, std::chrono::milliseconds(std::min(timeoutMillis, kLongestWaitMillis)));
    } else {
      _condition.wait(lock);
    }
  }
  bool woken = _wake;
  _wake = false;
  return woken;
}

// Both threads print their start line, wait for start-up to finish and run their loop.
// The loops never return; the lines after them are there should one ever do so.
static void* RunThread(void* argument, const char* name, void (Controller::*loop)()) {
  auto* controller = static_cast<Controller*>(argument);
  printf("Controller %d %s thread started.\n", controller->Id(), name);
  WaitAtStartGate();
  (controller->*loop)();
  printf("Controller %d %s thread exited.\n", controller->Id(), name);
  pthread_exit(nullptr);
}

void* ControllerRun(void* controller) { return RunThread(controller, "sending", &Controller::Run); }

void* CopyRun(void* controller) { return RunThread(controller, "copy", &Controller::CopyRunFunction); }

void Controller::CopyRunFunction() {
  unsigned long walkedAt = 0;  // nothing is stored before the first count
  for (;;) {
    // Read before the walk: a store that lands during it changes the count, so the next
    // pass walks again and finds it.
    unsigned long stores = Universe::StoreCount();
    if (stores != walkedAt) {
      Universe::BufferNewData(_universes);
      walkedAt = stores;
    }
    _copyBeat->Beat(_options.inputPacketGapMS);
    SleepMillis(_options.inputPacketGapMS);
    // With nothing stored since the walk, sleeping gap after gap would only find nothing
    // again: wait for the next store instead. A pass is then at least a gap after the last
    // one, as before, and the frame that ends the wait is moved at once.
    if (Universe::StoreCount() == walkedAt) {
      _copyBeat->Beat(kWaitsForever);
      Universe::WaitForStoreAfter(walkedAt);
    }
  }
}

void Controller::Run() {
  printf("Controller %d sending thread created.\n", _settings.id);
  auto cursor = _targetUniverses.begin();
  for (;;) {
    _sendBeat->Beat();
    int packets = 0;
    int bytes = 0;
    if (_options.debug) puts("Sending a burst of data.");
    // A controller without targets has nothing to visit: it only ever waits.
    if (!_targetUniverses.empty()) {
      auto start = cursor;
      do {
        Visit(*cursor, &packets, &bytes);
        if (++cursor == _targetUniverses.end()) cursor = _targetUniverses.begin();
      } while (BurstGoesOn(cursor == start, _settings.maxBurst, packets, _settings.burstByteLimit, bytes));
      SendBatch();
    }
    if (_options.debug) {
      puts("End of sending a burst of data.");
      puts("Start inter burst.");
    }
    if (packets == 0) {
      WaitForData();
    } else {
      AddOwn(&_bursts, 1);
      PauseAfterBurst(packets);
    }
    if (_options.debug) puts("End inter burst.");
  }
}

void Controller::Visit(int number, int* packets, int* bytes) {
  Universe* universe = Universe::GetUniverse(_universes, number);
  if (universe == nullptr) {
    puts("Odd ... pUniverse should never be nullptr");
    return;
  }
  if (_options.debug) printf("Start send loop for universe %d.\n", universe->UniverseNo());
  bool overdue =
      _settings.maximumMillisBetweenSends >= 0 && universe->MillisSinceSent() > _settings.maximumMillisBetweenSends;
  // A changed universe is ready, since a send slot once filled stays filled: asking both
  // would take its lock twice.
  bool due = _settings.filterUnchangedPackets && !overdue ? universe->IsChanged() : universe->IsReady();
  if (due) {
    if (overdue && (_settings.trace || universe->Trace())) {
      printf("Controller %d universe %d overdue to receive a packet.\n", _settings.id, universe->UniverseNo());
    }
    if (_options.debug)
      printf("Controller %d passing on packet to universe %d.\n", _settings.id, universe->UniverseNo());
    int length = _options.uniquePortPerOutput
                     ? universe->Send(_settings.minimalHeader, _settings.trimUnchangedTrailingData,
                                      _settings.brightness, _settings.whiteAdjustment, &_sent)
                     : SendThroughSocket(universe);
    // Counted whether or not anything went out, so a failing controller is still paced.
    *packets += 1;
    *bytes += length;
  } else if (_options.debug) {
    printf("No data to send for for universe %d.\n", universe->UniverseNo());
  }
  if (_options.debug) printf("End send loop for universe %d.\n", universe->UniverseNo());
}

int Controller::SendThroughSocket(Universe* universe) {
  int length = 0;
  const unsigned char* buffer =
      universe->GetPacket(&length, _settings.minimalHeader, _settings.trimUnchangedTrailingData, _settings.brightness,
                          _settings.whiteAdjustment);
  if (buffer == nullptr) return length;
  if (_settings.trace) {
    printf("%ld Controller %d Sending to universe %d.\n", static_cast<long>(time(nullptr)), _settings.id,
           universe->UniverseNo());
  }
  _batch.Add(buffer, length);
  if (_batch.Size() == _batchLimit) SendBatch();
  return length;
}

// A whole interval from now would leave a universe sent just before the wait began unsent
// for nearly two intervals: wake when the first of them falls overdue instead.
long Controller::MillisUntilFirstOverdue() {
  long wait = _settings.maximumMillisBetweenSends;
  for (int number : _targetUniverses) {
    const Universe* universe = Universe::GetUniverse(_universes, number);
    if (universe == nullptr || !universe->HasBeenSent()) continue;
    wait = std::min(wait, MillisUntilOverdue(_settings.maximumMillisBetweenSends, universe->MillisSinceSent()));
  }
  return wait;
}

void Controller::WaitForData() {
  auto began = std::chrono::steady_clock::now();
  auto handle = reinterpret_cast<uintptr_t>(_condition.native_handle());
  if (_options.debug) printf("%" PRIuPTR " %s waiting.\n", handle, _settings.ipAddressText);
  // Without a re-send interval nothing is due until new data comes.
  // WaitForNewData cuts a wait longer than an hour.
  long timeout = _settings.maximumMillisBetweenSends > 0 ? MillisUntilFirstOverdue() : -1;
  _sendBeat->Beat(timeout >= 0 ? timeout : kWaitsForever);
  WaitForNewData(timeout);
  if (_options.debug) {
    auto slept = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    printf("%" PRIuPTR " %s slept for %ld waiting for a packet.\n", handle, _settings.ipAddressText,
           static_cast<long>(slept.count()));
  }
}

void Controller::PauseAfterBurst(int packets) {
  if (_options.debug && _settings.minMillisBetweenPackets >= 0) {
    printf("Controller %d sleeping for %ldms after sending %d packets.\n", _settings.id,
           _settings.minMillisBetweenPackets, packets);
  } else if (!_options.quiet) {
    _spinner.Draw();
  }
  _sendBeat->Beat(std::max(_settings.minMillisBetweenPackets, 0L));
  if (_settings.minMillisBetweenPackets != -1) SleepMillis(_settings.minMillisBetweenPackets);
}
