// Test hosts of the test's own: network namespaces joined by veth pairs.
#include "namespaces.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

namespace {
// The namespace the process started in, opened before any thread moves.
int HomeNamespace() {
  static int home = open("/proc/self/ns/net", O_RDONLY);
  return home;
}
}  // namespace

bool RunQuietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

Namespace::Namespace(const std::string& role) : _name("vt-" + role + "-" + std::to_string(getpid())) {
  HomeNamespace();
  _ready = geteuid() == 0 && RunQuietly("ip netns add " + _name) && Ip("link set lo up");
}

Namespace::~Namespace() { RunQuietly("ip netns del " + _name); }

bool Namespace::Ip(const std::string& arguments) const { return RunQuietly("ip -n " + _name + " " + arguments); }

bool Namespace::Enter() const {
  int fd = open(("/var/run/netns/" + _name).c_str(), O_RDONLY);
  if (fd < 0) return false;
  bool entered = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return entered;
}

void Namespace::Leave() { setns(HomeNamespace(), CLONE_NEWNET); }

bool Join(const Namespace& a, const std::string& aDevice, const std::string& aAddress, const Namespace& b,
          const std::string& bDevice, const std::string& bAddress) {
  return a.Ip("link add " + aDevice + " type veth peer name " + bDevice + " netns " + b.Name()) &&
         a.Ip("addr add " + aAddress + " brd + dev " + aDevice) &&
         b.Ip("addr add " + bAddress + " brd + dev " + bDevice) && a.Ip("link set " + aDevice + " up") &&
         b.Ip("link set " + bDevice + " up");
}

bool Bridge(const Namespace& hub, const std::vector<BridgePort>& ports) {
  if (!hub.Ip("link add br0 type bridge") || !hub.Ip("link set br0 up")) return false;
  for (size_t i = 0; i < ports.size(); ++i) {
    const BridgePort& port = ports[i];
    std::string side = "p" + std::to_string(i);
    if (!hub.Ip("link add " + side + " type veth peer name " + port.device + " netns " + port.host->Name()) ||
        !hub.Ip("link set " + side + " master br0") || !hub.Ip("link set " + side + " up") ||
        !port.host->Ip("addr add " + port.address + " brd + dev " + port.device) ||
        !port.host->Ip("link set " + port.device + " up")) {
      return false;
    }
  }
  return true;
}
