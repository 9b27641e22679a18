// OLA's daemon as a sender written by someone else: in a namespace of the test's own, with
// one plugin alone, E1.31 or Art-Net, it sends universe 1 from its output port.
#pragma once

#include <memory>
#include <string>

#include "namespaces.h"
#include "process.h"

class OlaSender {
 public:
  static constexpr const char* kCid = "0b0b0b0b-0b0b-0b0b-0b0b-0b0b0b0b0b0b";

  enum class Plugin {
    kE131,    // to universe 1's multicast group, at the port's priority
    kArtNet,  // as Port-Address 0: by broadcast, or unicast to the nodes whose poll replies list it
  };
  struct Options {
    Plugin plugin = Plugin::kE131;
    int priority = 100;      // E1.31 alone
    bool broadcast = false;  // Art-Net alone: always broadcast, never unicast
  };

  // Whether olad is installed.
  static bool Installed();

  OlaSender(const Namespace& host, const std::string& address, const Options& options);
  ~OlaSender();
  OlaSender(const OlaSender&) = delete;
  OlaSender& operator=(const OlaSender&) = delete;

  bool Ready() const { return _ready; }
  // One frame of `slots` slots at `level`, but slot 2 at `counter`, so that every frame
  // differs from the one before.
  void Send(uint8_t level, uint8_t counter, int slots);
  // What an OLA command run in the sender's namespace prints.
  std::string Ask(const std::string& command) const;
  std::string Output() const { return _daemon == nullptr ? "" : _daemon->Output(); }

 private:
  bool Ola(const std::string& command) const;

  const Namespace& _host;
  std::string _directory;
  std::unique_ptr<Relay> _daemon;
  std::unique_ptr<Relay> _client;
  int _levels[2] = {-1, -1};
  bool _ready = false;
};
