// Process entry: start-up from the command line and the configuration, then the intake loop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <tinyxml2.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "command_line.h"
#include "config_file.h"
#include "configuration.h"
#include "console.h"
#include "listener.h"
#include "reload.h"
#include "service.h"
#include "show.h"
#include "signals.h"
#include "take_down.h"

namespace {
// A descriptor left closed by whoever started us would be handed to the first socket we
// open, and a socket on descriptor 1 or 2 would be sent our console text.
void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
}

// Starts what listens beside the intake, then hands the main thread to the intake until a
// stop. Returns the exit status: 1 when the listening socket cannot be set up.
int RunIntake(Show* show) {
  const GlobalSettings& settings = show->settings;
  UniverseTable* universes = &show->universes;
  show->listening = OpenListeningSocket(settings, *universes);
  if (show->listening < 0) return 1;
  if (settings.artNet) {
    show->artNetListening = OpenArtNetSocket(settings, *universes);
    if (show->artNetListening < 0) return 1;
  }
  if (settings.multicast) {
    in_addr interfaceAddress{};
    inet_aton(settings.multicastInterface[0] == '\0' ? "0.0.0.0" : settings.multicastInterface, &interfaceAddress);
    int request = ReceiveBufferRequest(settings.bufferMultiplier, universes->Size());
    show->memberships = std::make_unique<MulticastMemberships>(
        show->listening, settings.listenPort, interfaceAddress, [show, request](int socket) {
          ListenBeside(socket, request, &show->listeners, &show->intake, show->universes);
        });
    JoinMulticastGroups(show->memberships.get(), universes->Numbers());
    if (settings.discovery) JoinDiscoveryGroup(show->memberships.get());
  }
  StartDiscovery(show);
  StartStatusPage(show);
  puts("Starting to listen now - Press CTRL-C to stop.");
  show->watchdog =
      NotifyServiceManager(static_cast<int>(universes->Size()), static_cast<int>(show->controllers.size()));
  // The threads' loops begin only now, so that nothing they print splits start-up's lines.
  show->gate.Open();
  StartNodeCheck(show);
  {
    auto hangups = std::make_unique<HangupListener>([show] { Reload(show, show->configPath.c_str()); });
    StopListener stops([show](int signal) {
      printf("Stopping on %s.\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
      show->listeners.Stop();
    });
    // Art-Net has a loop of its own, so that neither protocol waits on the other's socket.
    if (show->artNetListening >= 0) {
      show->listeners.Start(show->artNetListening, Input::kArtNet, &show->intake, show->universes, "art-net");
    }
    show->listeners.Watch(show->listening);
    // -s is the command line's: a reload, which replaces the settings, leaves it.
    Listen(show->listening, Input::kE131, &show->intake, *universes, show->flags.statistics, show->listeners.Stopped());
    // A reload under way ends before anything is taken down.
    hangups.reset();
    TakeDown(show);
  }
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  BlockAnsweredSignals();
  setvbuf(stdout, nullptr, _IOLBF, 0);
  OpenStandardDescriptors();
  // A log pipe whose reader went away must not end the show: writes to it then fail, and
  // printing does not stop any thread.
  signal(SIGPIPE, SIG_IGN);

  GlobalSettings flags;
  char configPath[kExecutablePathSize];
  FormConfigPath(configPath);
  ReadFlags(argc, argv, &flags);
  puts(flags.debug ? "Debug statements ON." : "Debug statements OFF. To turn them on run with the -d option.");
  SetConsoleLevel(flags.debug ? ConsoleLevel::kDebug : ConsoleLevel::kNormal);

  tinyxml2::XMLDocument document;
  std::string cause;
  const tinyxml2::XMLElement* root = LoadConfiguration(configPath, &document, &cause);
  if (root == nullptr) {
    puts("Veltrane node not found in XML file.");
    puts(cause.c_str());
    return 2;
  }
  Show show(flags, ReadConfiguration(root, flags, InterfaceAddresses()), configPath);
  show.running.globalEcho.Print();
  if (!BuildShow(&show)) return 3;
  printf("Full list of universes being monitored: ");
  show.universes.PrintNumbers();
  putchar('\n');

  return RunIntake(&show);
}
