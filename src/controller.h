// One downstream controller: its settings, socket, sending thread and pacing thread.
#pragma once

#include <condition_variable>
#include <list>
#include <mutex>

#include "config.h"
#include "service.h"
#include "spinner.h"
#include "udp.h"

namespace tinyxml2 {
class XMLElement;
}
class Universe;

// Whether a burst visits the next entry: it ends once it is back where it began, or
// once it has reached its packet limit or its byte limit (-1 means no limit).
bool BurstGoesOn(bool backAtStart, int maxBurst, int packets, int burstByteLimit, int bytes);

// How long until a universe last sent `millisSinceSent` ago is overdue, that is, more
// than the re-send interval old; at least 1 ms.
long MillisUntilOverdue(long maximumMillisBetweenSends, int millisSinceSent);

class Controller {
 public:
  // Reads the controller's settings from `element`, registers its universes in `universes`
  // (owning those named first here), opens its socket unless every universe has its own,
  // and starts its sending and pacing threads.
  Controller(tinyxml2::XMLElement* element, std::list<Universe*>* universes, const ForwardingOptions& options);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  int Id() const { return _settings.id; }
  bool Trace() const { return _settings.trace; }
  const ControllerSettings& Settings() const { return _settings; }
  const ForwardingOptions& Options() const { return _options; }
  const SendCounters& Sent() const { return _sent; }
  long Bursts() const { return _bursts.load(std::memory_order_relaxed); }

  // Called by a universe this controller owns once its send slot has been filled, so
  // that the sending thread runs a burst instead of waiting.
  void NoteNewData();
  // Waits until NoteNewData has been called since the last wait, for at most
  // `timeoutMillis` (-1: no limit), and returns whether it had been.
  bool WaitForNewData(long timeoutMillis);

  void Run();
  void CopyRunFunction();

  static int CopyToIP(const char* address, bool uniquePortPerOutput, int port, int ttl);

  // The threads print their start lines and then wait here, so that none walks the
  // universe list while start-up is still adding to it. Start-up opens it once, when the
  // intake loop begins.
  static void OpenStartGate();

 private:
  void Visit(int number, int* packets, int* bytes);
  int SendThroughSocket(Universe* universe);
  void WaitForData();
  long MillisUntilFirstOverdue();
  void PauseAfterBurst(int packets);
  void WarnOfFeedback() const;
  bool PrintsDuringBursts(bool missingTarget) const;
  void SendBatch() { _batch.Send(_destination, "copy to ip", &_sent); }

  UdpDestination _destination;  // unused when every universe has a socket of its own
  // The current burst's hand-outs wait here until the batch is full or the burst ends.
  // Sending thread only.
  HandOutBatch _batch;
  // How many hand-outs a batch takes: 1 when the burst prints lines of its own, so that a
  // failure is still reported in its place among them.
  int _batchLimit = 1;
  // The sending thread waits on these; universe locks are never held while _mutex is
  // taken (the lock order is written out in universe.h).
  std::mutex _mutex;
  std::condition_variable _condition;
  bool _wake = false;  // guarded by _mutex: a universe has new data for this controller
  ControllerSettings _settings;
  ForwardingOptions _options;
  Heartbeat* _sendBeat;  // the sending loop's and the pacing loop's, for the watchdog
  Heartbeat* _copyBeat;
  std::list<Universe*>* _universes;
  std::list<int> _targetUniverses;
  Spinner _spinner;
  SendCounters _sent;            // written by the sending thread alone
  std::atomic<long> _bursts{0};  // bursts that sent something; likewise
};

void* ControllerRun(void* controller);
void* CopyRun(void* controller);
