// One downstream controller: construction, the burst sending loop and the input pacing loop.
#include "controller.h"

#include <sys/socket.h>
#include <tinyxml2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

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
}  // namespace

int Controller::_socketcopyto = 0;
sockaddr_in Controller::_ipAddresscopyto{};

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

Controller::Controller(XMLElement* element, std::list<Universe*>* universes, bool debug, bool quiet,
                       bool uniquePortPerOutput, int traceController, int traceUniverse, int inputPacketGapMS)
    : _inputPacketGapMS(inputPacketGapMS),
      _universes(universes),
      _debug(debug),
      _quiet(quiet),
      _uniquePortPerOutput(uniquePortPerOutput) {
  ReadControllerSettings(element, traceController, &_settings);
  ReadTargetUniverses(element, [&](int number) {
    _targetUniverses.push_back(number);
    Universe::CreateUniverse(this, _universes, number, _settings.ipAddressText, _settings.port, _settings.ttl,
                             _uniquePortPerOutput, &_condition, &_mutex, &_wake, traceUniverse);
  });
  if (!_uniquePortPerOutput) OpenSocket();
  pthread_create(&_sendThread, nullptr, ControllerRun, this);
  pthread_create(&_copyThread, nullptr, CopyRun, this);
  if (!_uniquePortPerOutput) {
    int octets[4];
    DestinationOctets(_ipAddress, octets);
    printf("                   IP Address: %d.%d.%d.%d Port %d.\n", octets[0], octets[1], octets[2], octets[3],
           _localPort);
  }
}

void Controller::OpenSocket() {
  UdpSender sender;
  OpenUdpSender(_settings.ipAddressText, _settings.port, _settings.ttl, "", false, &sender);
  _socket = sender.socket;
  _ipAddress = sender.destination;
  _localPort = sender.localPort;
}

int Controller::CopyToIP(const char* address, bool uniquePortPerOutput, int port, int ttl) {
  if (uniquePortPerOutput) return 1;
  return OpenMirror(address, port, ttl, ".", &_socketcopyto, &_ipAddresscopyto);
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
      for (Universe* universe : *_universes) universe->BufferData();
      walkedAt = stores;
    }
    SleepMillis(_inputPacketGapMS);
  }
}

void Controller::Run() {
  printf("Controller %d sending thread created.\n", _settings.id);
  auto cursor = _targetUniverses.begin();
  for (;;) {
    int packets = 0;
    int bytes = 0;
    if (_debug) puts("Sending a burst of data.");
    // A controller without targets has nothing to visit: it only ever waits.
    if (!_targetUniverses.empty()) {
      auto start = cursor;
      do {
        Visit(*cursor, &packets, &bytes);
        if (++cursor == _targetUniverses.end()) cursor = _targetUniverses.begin();
      } while (BurstGoesOn(cursor == start, _settings.maxBurst, packets, _settings.burstByteLimit, bytes));
    }
    if (_debug) {
      puts("End of sending a burst of data.");
      puts("Start inter burst.");
    }
    if (packets == 0) {
      WaitForData();
    } else {
      PauseAfterBurst(packets);
    }
    if (_debug) puts("End inter burst.");
  }
}

void Controller::Visit(int number, int* packets, int* bytes) {
  Universe* universe = Universe::GetUniverse(_universes, number);
  if (universe == nullptr) {
    puts("Odd ... pUniverse should never be nullptr");
    return;
  }
  if (_debug) printf("Start send loop for universe %d.\n", universe->UniverseNo());
  bool overdue =
      _settings.maximumMillisBetweenSends >= 0 && universe->MillisSinceSent() > _settings.maximumMillisBetweenSends;
  bool due = (!_settings.filterUnchangedPackets || universe->IsChanged() || overdue) && universe->IsReady();
  if (due) {
    if (overdue && (_settings.trace || universe->Trace())) {
      printf("Controller %d universe %d overdue to receive a packet.\n", _settings.id, universe->UniverseNo());
    }
    if (_debug) printf("Controller %d passing on packet to universe %d.\n", _settings.id, universe->UniverseNo());
    int length = 0;
    if (_uniquePortPerOutput) {
      length = universe->Send(_settings.minimalHeader, _settings.trimUnchangedTrailingData, _settings.brightness,
                              _settings.whiteAdjustment);
    } else {
      SendThroughSocket(universe, &length);
    }
    // Counted whether or not anything went out, so a failing controller is still paced.
    *packets += 1;
    *bytes += length;
  } else if (_debug) {
    printf("No data to send for for universe %d.\n", universe->UniverseNo());
  }
  if (_debug) printf("End send loop for universe %d.\n", universe->UniverseNo());
}

void Controller::SendThroughSocket(Universe* universe, int* length) {
  unsigned char* buffer = universe->GetPacket(length, _settings.minimalHeader, _settings.trimUnchangedTrailingData,
                                              _settings.brightness, _settings.whiteAdjustment);
  if (buffer == nullptr) return;
  if (_settings.trace) {
    printf("%ld Controller %d Sending to universe %d.\n", static_cast<long>(time(nullptr)), _settings.id,
           universe->UniverseNo());
  }
  if (sendto(_socket, buffer, *length, 0, reinterpret_cast<sockaddr*>(&_ipAddress), sizeof _ipAddress) == -1) {
    printf("Attempt to send packet failed : %d.\n", errno);
  }
  if (_socketcopyto != 0 && sendto(_socketcopyto, buffer, *length, 0, reinterpret_cast<sockaddr*>(&_ipAddresscopyto),
                                   sizeof _ipAddresscopyto) == -1) {
    printf("Attempt to send packet to copy to ip failed : %d.\n", errno);
  }
  free(buffer);
}

// A universe that got new data while the burst was running has set _wake under _mutex,
// so a frame that arrived after its universe was visited is not left waiting here.
void Controller::WaitForData() {
  auto began = std::chrono::steady_clock::now();
  auto handle = reinterpret_cast<uintptr_t>(_condition.native_handle());
  if (_debug) printf("%" PRIuPTR " %s waiting.\n", handle, _settings.ipAddressText);
  std::unique_lock<std::mutex> lock(_mutex);
  if (!_wake) {
    if (_settings.maximumMillisBetweenSends > 0) {
      _condition.wait_for(lock,
                          std::chrono::milliseconds(std::min(_settings.maximumMillisBetweenSends, kLongestWaitMillis)));
    } else {
      _condition.wait(lock);
    }
  }
  _wake = false;
  if (_debug) {
    auto slept = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    printf("%" PRIuPTR " %s slept for %ld waiting for a packet.\n", handle, _settings.ipAddressText,
           static_cast<long>(slept.count()));
  }
}

void Controller::PauseAfterBurst(int packets) {
  if (_debug && _settings.minMillisBetweenPackets >= 0) {
    printf("Controller %d sleeping for %ldms after sending %d packets.\n", _settings.id,
           _settings.minMillisBetweenPackets, packets);
  } else if (!_quiet) {
    printf(" %c\n\033[1A", _spinner.Next());
    fflush(stdout);
  }
  if (_settings.minMillisBetweenPackets != -1) SleepMillis(_settings.minMillisBetweenPackets);
}
