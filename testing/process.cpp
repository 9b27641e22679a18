// The program under test as a process of its own.
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
constexpr auto kPollInterval = std::chrono::milliseconds(20);
}  // namespace

Launch BuiltProgram(const std::string& path, const std::vector<std::string>& arguments) {
  Launch launch;
  launch.command = {path};
  launch.command.insert(launch.command.end(), arguments.begin(), arguments.end());
  std::istringstream emulator(VELTRANE_EMULATOR);
  for (std::string word; emulator >> word;) launch.emulator.push_back(word);
  return launch;
}

Launch VeltraneLaunch(const std::string& xml, const std::vector<std::string>& arguments) {
  Launch launch = BuiltProgram(VELTRANE_EXECUTABLE, arguments);
  launch.config = xml;
  return launch;
}

Relay::Relay(const std::string& xml, const std::vector<std::string>& arguments, int fileLimit)
    : Relay([&] {
        Launch launch = VeltraneLaunch(xml, arguments);
        launch.fileLimit = fileLimit;
        return launch;
      }()) {}

Relay::Relay(const Launch& launch) {
  char pattern[] = "/tmp/veltrane-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  _directory = pattern;
  std::vector<std::string> command = launch.command;
  if (launch.config) {
    fs::copy_file(command[0], _directory + "/veltrane");
    command[0] = _directory + "/veltrane";
    if (*launch.config == kDirectory) {
      fs::create_directory(_directory + "/Veltrane.xml");
    } else if (*launch.config != kNoFile) {
      std::ofstream(_directory + "/Veltrane.xml") << *launch.config;
    }
  }
  command.insert(command.begin(), launch.emulator.begin(), launch.emulator.end());
  command.insert(command.begin(), launch.wrapper.begin(), launch.wrapper.end());
  std::vector<char*> argv;
  for (auto& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);

  // A file rather than a pipe: a process that prints a lot never blocks on a full pipe
  // while nobody reads it.
  std::string console = _directory + "/console.txt";
  int output = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  _console = open(console.c_str(), O_RDONLY);
  if (output < 0 || _console < 0) throw std::runtime_error("cannot open " + console);
  _pid = fork();
  if (_pid == 0) {
    if (launch.output >= 0) output = launch.output;
    if (launch.input >= 0) dup2(launch.input, STDIN_FILENO);
    dup2(output, STDOUT_FILENO);
    dup2(output, STDERR_FILENO);
    // Only the three standard descriptors go along, so the program's own are predictable.
    for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd) close(fd);
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) unsetenv(name);
    for (const std::string& entry : launch.environment) putenv(const_cast<char*>(entry.c_str()));
    if (launch.fileLimit > 0) {
      rlimit limit{static_cast<rlim_t>(launch.fileLimit), static_cast<rlim_t>(launch.fileLimit)};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(output);
}

Relay::~Relay() {
  if (_pid > 0) {
    kill(_pid, SIGKILL);
    waitpid(_pid, nullptr, 0);
  }
  if (_console >= 0) close(_console);
  std::error_code ignored;
  fs::remove_all(_directory, ignored);
}

void Relay::Reload(const std::string& xml) {
  std::string path = _directory + "/Veltrane.xml";
  std::error_code ignored;
  fs::remove_all(path, ignored);
  if (xml == kDirectory) {
    fs::create_directory(path);
  } else if (xml != kNoFile) {
    // Written beside it and renamed over it, as an editor would, so that the program never
    // reads half a file.
    std::ofstream(path + ".new") << xml;
    fs::rename(path + ".new", path);
  }
  kill(_pid, SIGHUP);
}

void Relay::ReadConsole() {
  char chunk[65536];
  ssize_t count;
  while ((count = read(_console, chunk, sizeof chunk)) > 0) _output.append(chunk, count);
}

bool Relay::WaitFor(const std::string& text, int timeoutMs, size_t from) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    ReadConsole();
    if (_output.find(text, from) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

int Relay::WaitForExit(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    if (waitpid(_pid, &status, WNOHANG) == _pid) {
      _pid = -1;
      ReadConsole();
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(kPollInterval);
  }
}

const std::string& Relay::Output() {
  ReadConsole();
  return _output;
}

int Relay::Count(const std::string& text) { return CountIn(Output(), text); }

int Relay::CountIn(const std::string& haystack, const std::string& text) {
  int count = 0;
  for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size())) ++count;
  return count;
}

Running::Running(const std::string& globals, const std::vector<std::string>& controllers,
                 const std::vector<std::string>& flags)
    : port(FreePort()),
      relay(Config(PortXml(port, globals), controllers), flags),
      started(relay.WaitFor("Starting to listen now")) {}

std::string StartupText(const std::string& xml, const std::vector<std::string>& arguments) {
  Relay relay(xml, arguments);
  if (!relay.WaitFor("Starting to listen now")) relay.WaitForExit(2000);
  // A moment more, so that what the threads print as their loops begin is seen too.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return WithoutThreadStartLines(relay.Output());
}

int OpenDescriptors(pid_t pid) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

std::string WithoutThreadStartLines(const std::string& text) {
  static const std::regex threadStarted("Controller -?[0-9]+ (sending|copy) thread started\\.\n");
  return std::regex_replace(text, threadStarted, "");
}

std::string Config(const std::string& globals, const std::vector<std::string>& controllers) {
  std::string xml = "<?xml version=\"1.0\"?>\n<Veltrane>\n" + globals + "\n<Controllers>\n";
  for (const auto& controller : controllers) xml += controller;
  return xml + "</Controllers>\n</Veltrane>\n";
}

std::string ControllerXml(int id, int port, const std::vector<int>& universes, const std::string& settings) {
  std::string xml = "<Controller><Id>" + std::to_string(id) + "</Id><IPAddress>127.0.0.1</IPAddress><Port>" +
                    std::to_string(port) + "</Port>" + settings + "<Universes>";
  for (int universe : universes) xml += "<Universe>" + std::to_string(universe) + "</Universe>";
  return xml + "</Universes></Controller>\n";
}

std::string PortXml(int port, const std::string& extra) { return "<Port>" + std::to_string(port) + "</Port>" + extra; }

bool Running::Reload(const std::string& globals, const std::vector<std::string>& controllers) {
  size_t from = relay.Output().size();
  relay.Reload(Config(PortXml(port, globals), controllers));
  return relay.WaitFor("Reloaded: ", 10000, from);
}
