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
  ReadSettings(element, traceController);
  AddTargets(element, traceUniverse);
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

void Controller::ReadSettings(XMLElement* element, int traceController) {
  // Without an Id the controller is 0: -1 would make it the traced controller whenever
  // no trace controller is configured.
  if (ReadInteger(element, "Id", &_id)) {
    printf("               Controller created Id: %d\n", _id);
  } else {
    puts("Error reading controller id.");
  }
  _trace = _id == traceController;

  if (ReadInteger(element, "Port", &_port)) {
    printf("                   Send to port: %d\n", _port);
  } else {
    printf("Error reading port for controller %d.\n", _id);
  }
  if (ReadOffWord(element, "FilterUnchangedPackets", &_filterUnchangedPackets)) {
    printf("                   Filter unchanged packets: %d\n", _filterUnchangedPackets);
  } else {
    printf("Error reading Filter Unchanged Packets setting for controller %d.\n", _id);
  }
  if (ReadOnWord(element, "TrimUnchangedTrailingData", &_trimUnchangedTrailingData)) {
    printf("                   Trim unchanged bytes: %d\n", _trimUnchangedTrailingData);
  } else {
    printf("Error reading Trim Unchanged Bytes setting for controller %d.\n", _id);
  }
  if (ReadOnWord(element, "MinimalHeader", &_minimalHeader)) {
    printf("                   Minimal header: %d\n", _minimalHeader);
  } else {
    printf("Error reading Minimal Header setting for controller %d.\n", _id);
  }
  if (ReadInteger(element, "TTL", &_ttl)) {
    printf("                   TTL: %d\n", _ttl);
  } else {
    printf("Error TTL for controller %d.\n", _id);
  }
  if (ReadLong(element, "MinMillisBetweenPackets", &_minMillisBetweenPackets)) {
    if (_minMillisBetweenPackets < -1) {
      // A negative pause other than "none" would sleep for a near-endless time.
      printf("**** MinMillisBetweenPackets less than -1 wont work for controller %d ... value overridden.\n", _id);
      _minMillisBetweenPackets = -1;
    }
    printf("                   Min millisecs between packets: %ld\n", _minMillisBetweenPackets);
  } else {
    printf("Error reading Minimum Milliseconds Between Packets setting for controller %d.\n", _id);
  }
  if (ReadInteger(element, "MaxBurst", &_maxBurst)) {
    printf("                   Max burst packets: %d\n", _maxBurst);
  } else {
    printf("Error reading Max Burst setting for controller %d.\n", _id);
  }
  if (ReadInteger(element, "BurstByteLimit", &_burstByteLimit)) {
    printf("                   Burst packet byte limit: %d\n", _burstByteLimit);
  } else {
    printf("Error reading Burst Byte Limit setting for controller %d.\n", _id);
  }
  if (ReadLong(element, "MaximumMillisBetweenSends", &_maximumMillisBetweenSends)) {
    printf("                   Max millisecs between mandatory sends: %ld\n", _maximumMillisBetweenSends);
  } else {
    printf("Error reading Maximum Milliseconds Between Sends setting for controller %d.\n", _id);
  }
  if (ReadByte(element, "Brightness", &_brightness)) {
    printf("                   Brightness: %d\n", _brightness);
  } else {
    printf("Error reading Brightness setting for controller %d.\n", _id);
  }
  if (ReadByte(element, "WhiteAdjustment", &_whiteAdjustment)) {
    printf("                   WhiteAdjustment: %d\n", _whiteAdjustment);
  } else {
    printf("Error reading WhiteAdjustment setting for controller %d.\n", _id);
  }
  bool tooLong = false;
  ReadAddress(element, "IPAddress", _ipAddressText, sizeof _ipAddressText, &tooLong);
  if (tooLong) {
    printf("IP address of controller %d longer than %d characters ... ignored.\n", _id, kAddressTextSize - 1);
  }
}

void Controller::AddTargets(XMLElement* element, int traceUniverse) {
  XMLElement* list = element->FirstChildElement("Universes");
  if (list == nullptr) return;
  for (XMLElement* entry = list->FirstChildElement("Universe"); entry != nullptr; entry = entry->NextSiblingElement()) {
    const char* text = entry->GetText();
    if (text == nullptr) continue;
    int number = ParseInteger(text);
    _targetUniverses.push_back(number);
    printf("                   Target universe: %d\n", number);
    Universe::CreateUniverse(this, _universes, number, _ipAddressText, _port, _ttl, _uniquePortPerOutput,
                             &_condition, &_mutex, &_wake, traceUniverse);
  }
}

void Controller::OpenSocket() {
  UdpSender sender;
  OpenUdpSender(_ipAddressText, _port, _ttl, "", false, &sender);
  _socket = sender.socket;
  _ipAddress = sender.destination;
  _localPort = sender.localPort;
}

int Controller::CopyToIP(const char* address, bool uniquePortPerOutput, int port, int ttl) {
  if (uniquePortPerOutput) return 1;
  return OpenMirror(address, port, ttl, ".", &_socketcopyto, &_ipAddresscopyto);
}

void* ControllerRun(void* argument) {
  auto* controller = static_cast<Controller*>(argument);
  printf("Controller %d sending thread started.\n", controller->Id());
  WaitAtStartGate();
  controller->Run();
  printf("Controller %d sending thread exited.\n", controller->Id());
  pthread_exit(nullptr);
}

void* CopyRun(void* argument) {
  auto* controller = static_cast<Controller*>(argument);
  printf("Controller %d copy thread started.\n", controller->Id());
  WaitAtStartGate();
  controller->CopyRunFunction();
  printf("Controller %d copy thread exited.\n", controller->Id());
  pthread_exit(nullptr);
}

void Controller::CopyRunFunction() {
  for (;;) {
    for (Universe* universe : *_universes) universe->BufferData();
    SleepMillis(_inputPacketGapMS);
  }
}

void Controller::Run() {
  printf("Controller %d sending thread created.\n", _id);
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
      } while (BurstGoesOn(cursor == start, _maxBurst, packets, _burstByteLimit, bytes));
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
  bool overdue = _maximumMillisBetweenSends >= 0 && universe->MillisSinceSent() > _maximumMillisBetweenSends;
  bool due = (!_filterUnchangedPackets || universe->IsChanged() || overdue) && universe->IsReady();
  if (due) {
    if (overdue && (_trace || universe->Trace())) {
      printf("Controller %d universe %d overdue to receive a packet.\n", _id, universe->UniverseNo());
    }
    if (_debug) printf("Controller %d passing on packet to universe %d.\n", _id, universe->UniverseNo());
    int length = 0;
    if (_uniquePortPerOutput) {
      length = universe->Send(_minimalHeader, _trimUnchangedTrailingData, _brightness, _whiteAdjustment);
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
  unsigned char* buffer =
      universe->GetPacket(length, _minimalHeader, _trimUnchangedTrailingData, _brightness, _whiteAdjustment);
  if (buffer == nullptr) return;
  if (_trace) {
    printf("%ld Controller %d Sending to universe %d.\n", static_cast<long>(time(nullptr)), _id,
           universe->UniverseNo());
  }
  if (sendto(_socket, buffer, *length, 0, reinterpret_cast<sockaddr*>(&_ipAddress), sizeof _ipAddress) == -1) {
    printf("Attempt to send packet failed : %d.\n", errno);
  }
  if (_socketcopyto != 0 &&
      sendto(_socketcopyto, buffer, *length, 0, reinterpret_cast<sockaddr*>(&_ipAddresscopyto),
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
  if (_debug) printf("%" PRIuPTR " %s waiting.\n", handle, _ipAddressText);
  std::unique_lock<std::mutex> lock(_mutex);
  if (!_wake) {
    if (_maximumMillisBetweenSends > 0) {
      _condition.wait_for(lock, std::chrono::milliseconds(std::min(_maximumMillisBetweenSends, kLongestWaitMillis)));
    } else {
      _condition.wait(lock);
    }
  }
  _wake = false;
  if (_debug) {
    auto slept = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    printf("%" PRIuPTR " %s slept for %ld waiting for a packet.\n", handle, _ipAddressText,
           static_cast<long>(slept.count()));
  }
}

void Controller::PauseAfterBurst(int packets) {
  if (_debug && _minMillisBetweenPackets >= 0) {
    printf("Controller %d sleeping for %ldms after sending %d packets.\n", _id, _minMillisBetweenPackets, packets);
  } else if (!_quiet) {
    printf(" %c\n\033[1A", _spinner.Next());
    fflush(stdout);
  }
  if (_minMillisBetweenPackets != -1) SleepMillis(_minMillisBetweenPackets);
}
