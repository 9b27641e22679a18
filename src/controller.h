// One downstream controller: its settings, socket, sending thread and pacing thread.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <condition_variable>
#include <list>
#include <mutex>

#include "config.h"
#include "spinner.h"

namespace tinyxml2 {
class XMLElement;
}
class Universe;

// Whether a burst visits the next entry: it ends once it is back where it began, or
// once it has reached its packet limit or its byte limit (-1 means no limit).
bool BurstGoesOn(bool backAtStart, int maxBurst, int packets, int burstByteLimit, int bytes);

class Controller {
 public:
  Controller(tinyxml2::XMLElement* element, std::list<Universe*>* universes, bool debug, bool quiet,
             bool uniquePortPerOutput, int traceController, int traceUniverse, int inputPacketGapMS);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  int Id() const { return _settings.id; }
  bool Trace() const { return _settings.trace; }

  void Run();
  void CopyRunFunction();

  static int CopyToIP(const char* address, bool uniquePortPerOutput, int port, int ttl);

  // The threads print their start lines and then wait here, so that none walks the
  // universe list while start-up is still adding to it. Start-up opens it once, when the
  // intake loop begins.
  static void OpenStartGate();

 private:
  void OpenSocket();
  void Visit(int number, int* packets, int* bytes);
  void SendThroughSocket(Universe* universe, int* length);
  void WaitForData();
  void PauseAfterBurst(int packets);

  static int _socketcopyto;
  static sockaddr_in _ipAddresscopyto;

  pthread_t _sendThread{};
  pthread_t _copyThread{};
  int _socket = -1;
  sockaddr_in _ipAddress{};
  int _localPort = 0;
  std::mutex _mutex;
  std::condition_variable _condition;
  bool _wake = false;  // guarded by _mutex: set by a universe that has new data for this controller
  ControllerSettings _settings;
  int _inputPacketGapMS;
  std::list<Universe*>* _universes;
  std::list<int> _targetUniverses;
  bool _debug;
  bool _quiet;
  bool _uniquePortPerOutput;
  Spinner _spinner;
};

void* ControllerRun(void* controller);
void* CopyRun(void* controller);
