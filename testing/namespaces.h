// Test hosts of the test's own: network namespaces joined by veth pairs, with addresses
// from 198.18.0.0/15, removed again when the objects go. Needs root.
#pragma once

#include <string>
#include <vector>

// Runs a shell command with its output discarded; whether it succeeded.
bool RunQuietly(const std::string& command);

// One network namespace, named after `role` and this process.
class Namespace {
 public:
  explicit Namespace(const std::string& role);
  ~Namespace();
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  bool Ready() const { return _ready; }
  const std::string& Name() const { return _name; }
  // Runs "ip -n NAME `arguments`".
  bool Ip(const std::string& arguments) const;
  // Moves the calling thread into the namespace: the sockets and processes it makes from
  // then on are there. Leave() takes it back home.
  bool Enter() const;
  static void Leave();

 private:
  std::string _name;
  bool _ready = false;
};

// A veth pair from `a` (device `aDevice`, address `aAddress` with its prefix) to `b`,
// both up, each address with its subnet's broadcast address; false if any step failed.
bool Join(const Namespace& a, const std::string& aDevice, const std::string& aAddress, const Namespace& b,
          const std::string& bDevice, const std::string& bAddress);

// One host's place on a bridge: its device there and its address with its prefix.
struct BridgePort {
  const Namespace* host;
  std::string device;
  std::string address;
};
// A switch in `hub`: a bridge (which snoops IGMP, as the kernel's does by default) with a
// veth pair to each host, both ends up; false if any step failed.
bool Bridge(const Namespace& hub, const std::vector<BridgePort>& ports);
