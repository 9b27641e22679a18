// Test support: the real executable in a temporary directory, UDP peers on loopback, packets.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "traffic.h"

// A UDP port on 127.0.0.1 that was free a moment ago and that no bind to port 0 will take.
int FreeUdpPort();

// Runs the built executable from a fresh temporary directory holding `xml` as its
// configuration (or, for kNoFile and kDirectory, none or a directory by that name), in the
// calling thread's network namespace. The process is killed (by its PID) and the directory
// removed when the object goes.
class Relay {
 public:
  static constexpr const char* kNoFile = "\x01no file";
  static constexpr const char* kDirectory = "\x01a directory";

  // `fileLimit`, when above 0, is the process's limit of open files.
  explicit Relay(const std::string& xml, const std::vector<std::string>& arguments = {}, int fileLimit = 0);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Waits until the console text holds `text` (counting from `from`); false on time-out.
  bool WaitFor(const std::string& text, int timeoutMs = 10000, size_t from = 0);
  // Waits for the process to end; returns its exit status, or -1 on time-out.
  int WaitForExit(int timeoutMs = 10000);
  // The console text so far.
  const std::string& Output();
  // How often `text` occurs in the console text so far.
  int Count(const std::string& text);
  static int CountIn(const std::string& haystack, const std::string& text);

 private:
  void Drain(int timeoutMs);

  std::string _directory;
  pid_t _pid = -1;
  int _pipe = -1;
  std::string _output;
};

// Runs the executable on `xml` until its console shows the intake loop has started (or it
// ends), then stops it and returns everything it printed but the threads' start lines.
std::string StartupText(const std::string& xml, const std::vector<std::string>& arguments = {});

// `text` less the lines the controllers' threads print as they start: those come when the
// scheduler lets them, anywhere in start-up's output, even inside one of its lines.
std::string WithoutThreadStartLines(const std::string& text);

// A UDP socket on 127.0.0.1 (or another local address) standing in for a controller.
class Receiver {
 public:
  explicit Receiver(const std::string& address = "127.0.0.1", int port = 0);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  int Port() const { return _port; }
  // One datagram, or false after `timeoutMs`. `ttl`, `sourcePort` and `arrived`, when
  // given, receive the datagram's IP time-to-live, the port it came from and the time the
  // kernel queued it (on the realtime clock). Gaps between arrivals are measured with the
  // latter, which the reading thread's own scheduling does not shift.
  bool Receive(Bytes* data, int timeoutMs = 5000, int* ttl = nullptr, int* sourcePort = nullptr,
               std::chrono::nanoseconds* arrived = nullptr);
  // Every datagram that arrives until `quietMs` pass without one (at most `limit`).
  std::vector<Bytes> ReceiveAll(int quietMs = 500, size_t limit = 100000);

 private:
  int _socket = -1;
  int _port = 0;
};

// Sends one datagram from a fresh socket to 127.0.0.1:`port`.
void SendTo(int port, const Bytes& data);

// A configuration document: the global elements (raw XML) and the controller elements.
std::string Config(const std::string& globals, const std::vector<std::string>& controllers);
// One controller element sending `universes` to 127.0.0.1:`port`, with extra raw settings.
std::string ControllerXml(int id, int port, const std::vector<int>& universes, const std::string& settings = "");
