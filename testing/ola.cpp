// OLA's daemon as a peer written by someone else.
#include "ola.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "capture.h"

using namespace std::chrono_literals;

bool OlaDaemon::Installed() { return std::system("command -v olad >/dev/null 2>&1") == 0; }

// Keeps a reference to `host`, which must outlive the daemon. When no directory can be made,
// `_directory` stays empty and `_daemon` null: Output() then gives an empty string and the
// destructor has nothing to remove.
OlaDaemon::OlaDaemon(const Namespace& host, const std::string& plugin, const std::string& settings) : _host(host) {
  char pattern[] = "/tmp/vt-ola-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return;
  _directory = pattern;
  chmod(pattern, 0777);  // olad will not run as root, and writes its settings back here
  for (const char* other : {"artnet",  "dummy",   "e131",    "espnet",           "ftdidmx", "gpio",     "karate",
                            "kinet",   "milinst", "opendmx", "openpixelcontrol", "osc",     "pathport", "renard",
                            "sandnet", "shownet", "spi",     "stageprofi",       "uartdmx", "usbdmx",   "usbserial"}) {
    std::ofstream(_directory + "/ola-" + other + ".conf") << "enabled = false\n";
  }
  // Has to follow the loop, which has just written "enabled = false" for a listed plugin too: for
  // "artnet", opening ola-artnet.conf again truncates it and leaves the new settings alone in it.
  std::ofstream(_directory + "/ola-" + plugin + ".conf") << "enabled = true\n" << settings;
  Launch daemon;
  // The order of the words matters: entering the namespace takes root, so `ip` comes first, and
  // setpriv gives root up just before it becomes olad.
  daemon.command = {"ip",
                    "netns",
                    "exec",
                    host.Name(),
                    "setpriv",
                    "--reuid=nobody",
                    "--regid=nogroup",
                    "--clear-groups",
                    "olad",
                    "-c",
                    _directory,
                    "--no-http",
                    "--no-register-with-dns-sd",
                    "-l",
                    "3"};
  _daemon = std::make_unique<Relay>(daemon);
}

OlaDaemon::~OlaDaemon() {
  // The daemon is killed first, as it could still write into the directory while that is being
  // removed.
  _daemon.reset();
  if (!_directory.empty()) std::filesystem::remove_all(_directory);
}

bool OlaDaemon::Retry(const std::string& command) const {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (Run(command)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The line goes through a shell, so in a command with a pipe or a semicolon just the first part
// would run inside the namespace.
bool OlaDaemon::Run(const std::string& command) const {
  return RunQuietly("ip netns exec " + _host.Name() + " " + command);
}

std::string OlaDaemon::Ask(const std::string& command) const {
  return CommandOutput("ip netns exec " + _host.Name() + " " + command + " 2>&1");
}

namespace {
std::string SenderSettings(const std::string& address, const OlaSender::Options& options) {
  std::ostringstream settings;
  if (options.plugin == OlaSender::Plugin::kArtNet) {
    settings
        << "ip = " << address << "\nnet = 0\nsubnet = 0\ninput_ports = 0\noutput_ports = 1\n"
        << "always_broadcast = " << (options.broadcast ? "true" : "false")
        << "\nuse_limited_broadcast = false\nuse_loopback = false\nshort_name = ola\nlong_name = OLA test sender\n";
  } else {
    settings << "cid = " << OlaSender::kCid << "\nip = " << address
             << "\ninput_ports = 0\noutput_ports = 1\nprepend_hostname = false\n"
                "ignore_preview = true\ndraft_discovery = "
             << (options.draftDiscovery ? "true" : "false") << "\nrevision = 0.46\n";
  }
  return settings.str();
}
}  // namespace

OlaSender::OlaSender(const Namespace& host, const std::string& address, const Options& options)
    : _daemon(host, options.plugin == Plugin::kArtNet ? "artnet" : "e131", SenderSettings(address, options)) {
  // The plugin's device is the only one, so it is device 1; its output port 0 sends universe 1.
  _ready = _daemon.Retry("ola_patch -d 1 -p 0 -u 1");
  // A single Run is enough here: the patch has just succeeded, so the daemon is up and answers.
  if (options.plugin == Plugin::kE131) {
    _ready = _ready && _daemon.Run("ola_set_priority -d 1 -p 0 -o " + std::to_string(options.priority));
  }
  // When the daemon is not ready no pipe is made, and `_levels` keeps its -1 values, which tell
  // the destructor to close nothing.
  if (!_ready || pipe(_levels) != 0) {
    _ready = false;
    return;
  }
  Launch client;
  client.command = {"ip", "netns", "exec", host.Name(), "ola_streaming_client", "-u", "1"};
  client.input = _levels[0];
  _client = std::make_unique<Relay>(client);
  close(_levels[0]);
}

OlaSender::~OlaSender() {
  if (_levels[1] >= 0) close(_levels[1]);
  _client.reset();
}

// Builds one line of text for the streaming client: Send(10, 7, 4) writes "10,7,10,10". With a
// single slot the counter does not appear at all.
void OlaSender::Send(uint8_t level, uint8_t counter, int slots) {
  std::string line;
  for (int slot = 0; slot < slots; ++slot) line += (slot == 0 ? "" : ",") + std::to_string(slot == 1 ? counter : level);
  line += "\n";
  if (write(_levels[1], line.data(), line.size()) < 0) _ready = false;
}

OlaNode::OlaNode(const Namespace& host, const std::string& address, const std::string& shortName)
    : _daemon(host, "artnet",
              "ip = " + address + "\nnet = 0\nsubnet = 0\ninput_ports = " + std::to_string(kPorts) +
                  "\noutput_ports = 0\nuse_loopback = false\nshort_name = " + shortName +
                  "\nlong_name = OLA test node\n") {
  _ready = true;
  for (int port = 0; port < kPorts && _ready; ++port) {
    _ready = _daemon.Retry("ola_patch -d 1 -i -p " + std::to_string(port) + " -u " + std::to_string(port + 1));
  }
}

OlaNode::OlaNode(const Namespace& host, const std::string& address, const std::vector<int>& universes)
    : _daemon(host, "e131",
              "ip = " + address + "\ninput_ports = " + std::to_string(universes.size()) +
                  "\noutput_ports = 0\nignore_preview = true\ndraft_discovery = false\nprepend_hostname = false\n") {
  _ready = true;
  // With universes 5 and 9, port 0 takes 5 and port 1 takes 9. An empty list is ready at once,
  // without waiting for the daemon.
  for (size_t port = 0; port < universes.size() && _ready; ++port) {
    _ready = _daemon.Retry("ola_patch -d 1 -i -p " + std::to_string(port) + " -u " + std::to_string(universes[port]));
  }
}

// The recorder records until interrupted, and then writes "OLA Show", then for each frame a
// line "universe levels,..." and a line with the milliseconds to the next.
std::vector<OlaNode::Frame> OlaNode::Record(const std::vector<int>& universes, int seconds) const {
  // The recorder runs as nobody and can create its file here because the directory is open to all.
  std::string path = _daemon.Directory() + "/recorded.show";
  std::string list;
  for (int universe : universes) list += (list.empty() ? "" : ",") + std::to_string(universe);
  // timeout stays root and so may signal the recorder. It exits with 124 when it had to stop the
  // command, so Run() returns false even after a good recording, and the result is not used.
  _daemon.Run("timeout -s INT " + std::to_string(seconds) +
              " setpriv --reuid=nobody --regid=nogroup --clear-groups ola_recorder -r " + path + " -u " + list);
  std::vector<Frame> frames;
  std::ifstream show(path);
  std::string line;
  std::getline(show, line);
  while (std::getline(show, line)) {
    std::istringstream fields(line);
    int universe = 0;
    std::string levels;
    // In "1 255,0,7" both fields are there; a line of milliseconds such as "25" has one field, so
    // reading `levels` fails and the line is skipped.
    if (!(fields >> universe >> levels)) continue;
    Bytes bytes;
    std::istringstream values(levels);
    for (std::string value; std::getline(values, value, ',');) bytes.push_back(static_cast<uint8_t>(std::stoi(value)));
    frames.emplace_back(universe, std::move(bytes));
  }
  return frames;
}
