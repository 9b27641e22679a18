// The program under test as a process of its own: run from a temporary directory with its
// configuration beside it, its console collected, and killed by its PID when done.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "network.h"

// How to start a process.
struct Launch {
  std::vector<std::string> command;  // the program and its arguments
  // The configuration text, or Relay::kNoFile or Relay::kDirectory. When given, the
  // program is copied into the temporary directory first, where it finds "Veltrane.xml"
  // (or nothing, or a directory of that name) beside itself.
  std::optional<std::string> config;
  std::vector<std::string> wrapper;  // runs the command through this, for example setpriv
  // Runs the program itself through this, inside any wrapper: the emulator of a build for
  // another architecture (BuiltProgram fills it in).
  std::vector<std::string> emulator;
  int fileLimit = 0;  // when above 0, the process's limit of open files
  // "NAME=value" entries for the process's environment. A service manager's variables
  // (NOTIFY_SOCKET, WATCHDOG_USEC, WATCHDOG_PID) are never passed on from ours.
  std::vector<std::string> environment;
  // A descriptor to take as standard output and error instead of the console file (a pipe
  // whose reader the test controls, say); the caller keeps and closes its own copy.
  int output = -1;
  // A descriptor to take as standard input (a pipe the test writes to, say); -1 keeps ours.
  int input = -1;
};

// A program of this build with `arguments`: run through the build's emulator when the build
// is for another architecture.
Launch BuiltProgram(const std::string& path, const std::vector<std::string>& arguments = {});

// The built executable with `xml` as its configuration and `arguments` on its command line.
Launch VeltraneLaunch(const std::string& xml, const std::vector<std::string>& arguments = {});

// Runs a process from a fresh temporary directory, in the calling thread's network
// namespace, with its standard output and error in a file there. The process is killed
// (by its PID) and the directory removed when the object goes.
class Relay {
 public:
  static constexpr const char* kNoFile = "\x01no file";
  static constexpr const char* kDirectory = "\x01a directory";

  // A program of this build with `arguments`: run through the build's emulator when the build
  // is for another architecture.
  Launch BuiltProgram(const std::string& path, const std::vector<std::string>& arguments = {});

  // The built executable with `xml` as its configuration (or, for kNoFile and kDirectory,
  // none or a directory by that name).
  explicit Relay(const std::string& xml, const std::vector<std::string>& arguments = {}, int fileLimit = 0);
  explicit Relay(const Launch& launch);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  pid_t Pid() const { return _pid; }
  // Replaces the configuration beside the program with `xml` (or, for kNoFile and
  // kDirectory, none or a directory by that name), and sends the program a hangup, which
  // reloads it.
  void Reload(const std::string& xml);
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
  void ReadConsole();

  std::string _directory;
  pid_t _pid = -1;
  int _console = -1;
  std::string _output;
};

// The program listening on a free port of its own with the given global elements (raw
// XML) and controller elements, waited for until its intake loop runs.
class Running {
 public:
  Running(const std::string& globals, const std::vector<std::string>& controllers,
          const std::vector<std::string>& flags = {"-q"});
  void Send(const Bytes& frame, const std::string& from = "") { SendTo(port, frame, from); }
  // Reloads the program with this configuration, its listening port kept, and waits for
  // the reload to end; false on time-out.
  bool Reload(const std::string& globals, const std::vector<std::string>& controllers);

  int port;
  Relay relay;
  bool started;  // the intake loop began within the time-out
};

// Runs the executable on `xml` until its console shows the intake loop has started (or it
// ends), then stops it and returns everything it printed but the threads' start lines.
std::string StartupText(const std::string& xml, const std::vector<std::string>& arguments = {});

// How many descriptors process `pid` holds open.
int OpenDescriptors(pid_t pid);

// `text` less the lines the controllers' threads print as they start: those come when the
// scheduler lets them, anywhere in start-up's output, even inside one of its lines.
std::string WithoutThreadStartLines(const std::string& text);

// A configuration document: the global elements (raw XML) and the controller elements.
std::string Config(const std::string& globals, const std::vector<std::string>& controllers);
// One controller element sending `universes` to 127.0.0.1:`port`, with extra raw settings.
std::string ControllerXml(int id, int port, const std::vector<int>& universes, const std::string& settings = "");
// The global element naming the listening port, followed by `extra`.
std::string PortXml(int port, const std::string& extra = "");
