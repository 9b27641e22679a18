// Under a service manager: which loops count as stuck, readiness and the watchdog pings as
// a manager sees them, and nothing of it without one.
#include "service.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "process.h"

namespace {
// A Unix datagram socket standing in for the service manager's notification socket.
class Manager {
 public:
  Manager() : path(std::string("/tmp/veltrane-notify-") + std::to_string(getpid())) {
    _socket = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    bound = bind(_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Manager() {
    close(_socket);
    unlink(path.c_str());
  }
  // One message, or "" after `timeoutMs`.
  std::string Receive(int timeoutMs) {
    pollfd entry{_socket, POLLIN, 0};
    if (poll(&entry, 1, timeoutMs) <= 0) return "";
    char message[4096];
    ssize_t length = recv(_socket, message, sizeof message, 0);
    return length > 0 ? std::string(message, length) : "";
  }

  std::string path;
  bool bound = false;

 private:
  int _socket = -1;
};

std::string TwoUniversesOneController(
    const std::string& settings = "<MaximumMillisBetweenSends>300</MaximumMillisBetweenSends>") {
  return Config(PortXml(FreePort()), {ControllerXml(1, 9, {1, 2}, settings)});
}

class ServiceManager : public ::testing::TestWithParam<const char*> {};

// Also with waits too long to add anything to: integers saturate, and a loop that
// announces such a wait is still not stuck.
TEST_P(ServiceManager, HearsReadinessOnceListeningAndPingsAtHalfTheInterval) {
  Manager manager;
  ASSERT_TRUE(manager.bound);
  Launch launch = VeltraneLaunch(TwoUniversesOneController(GetParam()), {"-q"});
  launch.environment = {"NOTIFY_SOCKET=" + manager.path, "WATCHDOG_USEC=400000"};
  Relay relay(launch);

  std::string ready = manager.Receive(10000);
  EXPECT_NE(relay.Output().find("Starting to listen now"), std::string::npos) << "ready only once listening";
  EXPECT_EQ(ready, "READY=1\nSTATUS=Forwarding 2 universes to 1 controllers");

  // Counted only once every loop has been idle for longer than the margin, so that an idle
  // loop taken for a stuck one would have stopped the pings by then.
  using Clock = std::chrono::steady_clock;
  auto countFrom = Clock::now() + std::chrono::milliseconds(kHeartbeatMarginMillis + 500);
  auto countUntil = countFrom + std::chrono::milliseconds(2500);
  int pings = 0;
  while (Clock::now() < countUntil) {
    std::string message = manager.Receive(1000);
    if (message == "WATCHDOG=1" && Clock::now() > countFrom) ++pings;
  }
  // Every 200 ms: about 12 in 2.5 s, with room for a busy machine either way.
  EXPECT_GE(pings, 5);
  EXPECT_LE(pings, 20);
  EXPECT_EQ(relay.Output().find("****"), std::string::npos) << "no loop was found stuck:\n" << relay.Output();
}

INSTANTIATE_TEST_SUITE_P(Waits, ServiceManager,
                         ::testing::Values("<MaximumMillisBetweenSends>300</MaximumMillisBetweenSends>",
                                           "<MaximumMillisBetweenSends>99999999999999999999</MaximumMillisBetweenSends>"
                                           "<MinMillisBetweenPackets>99999999999999999999</MinMillisBetweenPackets>"));

// Each reload is announced and ended to the manager, and the pings go on through reloads that
// replace a controller, with no loop taken for stuck: neither the ended loops of the one
// replaced, nor the new loops of its successor.
TEST(ServiceManagerReload, AnnouncesEachReloadAndKeepsPinging) {
  Manager manager;
  ASSERT_TRUE(manager.bound);
  int port = FreePort();
  auto xml = [port](int maxBurst) {
    return Config(PortXml(port),
                  {ControllerXml(1, 9, {1, 2}, "<MaxBurst>" + std::to_string(maxBurst) + "</MaxBurst>")});
  };
  Launch launch = VeltraneLaunch(xml(1), {"-q"});
  launch.environment = {"NOTIFY_SOCKET=" + manager.path, "WATCHDOG_USEC=400000"};
  Relay relay(launch);
  ASSERT_EQ(manager.Receive(10000), "READY=1\nSTATUS=Forwarding 2 universes to 1 controllers");
  for (int reload = 1; reload <= 4; ++reload) {
    relay.Reload(xml(1 + reload));
    std::vector<std::string> heard;
    for (int i = 0; i < 50 && (heard.empty() || heard.back().rfind("READY=1", 0) != 0); ++i) {
      std::string message = manager.Receive(1000);
      if (message != "WATCHDOG=1" && !message.empty()) heard.push_back(message);
    }
    ASSERT_EQ(heard.size(), 2u) << "reload " << reload;
    EXPECT_TRUE(std::regex_match(heard[0], std::regex("RELOADING=1\nMONOTONIC_USEC=[0-9]+\nSTATUS=.*"))) << heard[0];
    EXPECT_EQ(heard[1], "READY=1\nSTATUS=Forwarding 2 universes to 1 controllers");
  }
  using Clock = std::chrono::steady_clock;
  auto countUntil = Clock::now() + std::chrono::milliseconds(kHeartbeatMarginMillis + 1000);
  int pings = 0;
  while (Clock::now() < countUntil) {
    if (manager.Receive(1000) == "WATCHDOG=1") ++pings;
  }
  EXPECT_GE(pings, 5);
  EXPECT_EQ(relay.Count("Reloaded: 0 kept, 1 replaced, 0 added, 0 removed."), 4) << relay.Output();
  EXPECT_EQ(relay.Output().find("****"), std::string::npos) << "no loop was found stuck:\n" << relay.Output();
}

TEST(ServiceManagerText, ConsoleTextIsTheSameWithOrWithoutOne) {
  Manager manager;
  ASSERT_TRUE(manager.bound);
  std::string xml = TwoUniversesOneController();
  // The directory and the local ports that the system picks differ from run to run.
  auto text = [](const std::string& output) {
    std::string upToListening = output.substr(0, output.find("Starting to listen now"));
    std::string samePorts = std::regex_replace(upToListening, std::regex("Port [0-9]+\\."), "Port N.");
    return std::regex_replace(samePorts, std::regex("veltrane-test-[A-Za-z0-9]+"), "veltrane-test");
  };
  std::string plain = text(StartupText(xml));
  Launch launch = VeltraneLaunch(xml);
  launch.environment = {"NOTIFY_SOCKET=" + manager.path, "WATCHDOG_USEC=400000"};
  Relay relay(launch);
  ASSERT_TRUE(relay.WaitFor("Starting to listen now"));
  EXPECT_EQ(text(WithoutThreadStartLines(relay.Output())), plain);
  EXPECT_NE(plain.find("Full list of universes being monitored: 1 2 \n"), std::string::npos) << plain;
}
}  // namespace
