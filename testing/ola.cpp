// OLA's daemon as a sender written by someone else.
#include "ola.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "capture.h"

using namespace std::chrono_literals;

bool OlaSender::Installed() { return std::system("command -v olad >/dev/null 2>&1") == 0; }

OlaSender::OlaSender(const Namespace& host, const std::string& address, const Options& options) : _host(host) {
  char pattern[] = "/tmp/vt-ola-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return;
  _directory = pattern;
  chmod(pattern, 0777);  // olad will not run as root, and writes its settings back here
  bool artNet = options.plugin == Plugin::kArtNet;
  for (const char* plugin : {"artnet",  "dummy",   "e131",    "espnet",           "ftdidmx", "gpio",     "karate",
                             "kinet",   "milinst", "opendmx", "openpixelcontrol", "osc",     "pathport", "renard",
                             "sandnet", "shownet", "spi",     "stageprofi",       "uartdmx", "usbdmx",   "usbserial"}) {
    std::ofstream(_directory + "/ola-" + plugin + ".conf") << "enabled = false\n";
  }
  if (artNet) {
    std::ofstream(_directory + "/ola-artnet.conf")
        << "enabled = true\nip = " << address << "\nnet = 0\nsubnet = 0\noutput_ports = 1\n"
        << "always_broadcast = " << (options.broadcast ? "true" : "false")
        << "\nuse_limited_broadcast = false\nuse_loopback = false\nshort_name = ola\nlong_name = OLA test sender\n";
  } else {
    std::ofstream(_directory + "/ola-e131.conf") << "enabled = true\ncid = " << kCid << "\nip = " << address
                                                 << "\ninput_ports = 0\noutput_ports = 1\nprepend_hostname = false\n"
                                                    "ignore_preview = true\ndraft_discovery = false\nrevision = 0.46\n";
  }
  Launch daemon;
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
  // The plugin's device is the only one, so it is device 1; its output port 0 sends universe 1.
  for (int attempt = 0; attempt < 100 && !_ready; ++attempt) {
    _ready = Ola("ola_patch -d 1 -p 0 -u 1");
    if (!_ready) std::this_thread::sleep_for(100ms);
  }
  if (!artNet) _ready = _ready && Ola("ola_set_priority -d 1 -p 0 -o " + std::to_string(options.priority));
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
  _daemon.reset();
  if (!_directory.empty()) std::filesystem::remove_all(_directory);
}

void OlaSender::Send(uint8_t level, uint8_t counter, int slots) {
  std::string line;
  for (int slot = 0; slot < slots; ++slot) line += (slot == 0 ? "" : ",") + std::to_string(slot == 1 ? counter : level);
  line += "\n";
  if (write(_levels[1], line.data(), line.size()) < 0) _ready = false;
}

std::string OlaSender::Ask(const std::string& command) const {
  return CommandOutput("ip netns exec " + _host.Name() + " " + command + " 2>&1");
}

bool OlaSender::Ola(const std::string& command) const {
  return RunQuietly("ip netns exec " + _host.Name() + " " + command);
}
