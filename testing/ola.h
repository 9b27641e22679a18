// OLA's daemon as a peer written by someone else, in a namespace of the test's own with one
// plugin alone: a sender (E1.31 or Art-Net) of universe 1 from its output port, or an
// Art-Net node whose input ports take universes 1, 2, ... and answer polls.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "namespaces.h"
#include "packets.h"
#include "process.h"

// olad with one plugin's settings, run as nobody from a settings directory of its own.
class OlaDaemon {
 public:
  // Whether olad is installed.
  static bool Installed();

  // `plugin` ("artnet", "e131") is enabled with `settings`, every other plugin disabled.
  OlaDaemon(const Namespace& host, const std::string& plugin, const std::string& settings);
  ~OlaDaemon();
  OlaDaemon(const OlaDaemon&) = delete;
  OlaDaemon& operator=(const OlaDaemon&) = delete;

  // Runs an OLA command in the daemon's namespace, until it succeeds or about ten seconds
  // have passed (the first ones wait for the daemon to come up); whether it succeeded.
  bool Retry(const std::string& command) const;
  bool Run(const std::string& command) const;
  // What an OLA command run in the daemon's namespace prints.
  std::string Ask(const std::string& command) const;
  std::string Output() const { return _daemon == nullptr ? "" : _daemon->Output(); }
  const Namespace& Host() const { return _host; }
  const std::string& Directory() const { return _directory; }

 private:
  const Namespace& _host;
  std::string _directory;
  std::unique_ptr<Relay> _daemon;
};

class OlaSender {
 public:
  static constexpr const char* kCid = "0b0b0b0b-0b0b-0b0b-0b0b-0b0b0b0b0b0b";

  enum class Plugin {
    kE131,    // to universe 1's multicast group, at the port's priority
    kArtNet,  // as Port-Address 1: by broadcast, or unicast to the nodes whose poll replies list it
  };
  struct Options {
    Plugin plugin = Plugin::kE131;
    int priority = 100;           // E1.31 alone
    bool broadcast = false;       // Art-Net alone: always broadcast, never unicast
    bool draftDiscovery = false;  // E1.31 alone: OLA's own form of universe discovery
  };

  static bool Installed() { return OlaDaemon::Installed(); }

  OlaSender(const Namespace& host, const std::string& address, const Options& options);
  ~OlaSender();
  OlaSender(const OlaSender&) = delete;
  OlaSender& operator=(const OlaSender&) = delete;

  bool Ready() const { return _ready; }
  // One frame of `slots` slots at `level`, but slot 2 at `counter`, so that every frame
  // differs from the one before.
  void Send(uint8_t level, uint8_t counter, int slots);
  std::string Ask(const std::string& command) const { return _daemon.Ask(command); }
  std::string Output() const { return _daemon.Output(); }

 private:
  OlaDaemon _daemon;
  std::unique_ptr<Relay> _client;
  int _levels[2] = {-1, -1};
  bool _ready = false;
};

// An Art-Net node at `address` named `shortName`: each of the plugin's four input ports P
// (from 0) takes OLA universe P + 1, which listens on Port-Address P + 1, and its poll
// replies list them. (A port left unpatched would be listed at Port-Address 0.)
class OlaNode {
 public:
  static constexpr int kPorts = 4;
  OlaNode(const Namespace& host, const std::string& address, const std::string& shortName);
  // An E1.31 receiver at `address` instead: input port P takes E1.31 universe
  // `universes[P]`, joining its group, as OLA universe of the same number.
  OlaNode(const Namespace& host, const std::string& address, const std::vector<int>& universes);

  bool Ready() const { return _ready; }
  // Every frame that universes `universes` get for `seconds` seconds, in order: the universe
  // and its levels. Starts recording at once and returns when the time is up.
  using Frame = std::pair<int, Bytes>;
  std::vector<Frame> Record(const std::vector<int>& universes, int seconds) const;
  std::string Output() const { return _daemon.Output(); }

 private:
  OlaDaemon _daemon;
  bool _ready = false;
};
