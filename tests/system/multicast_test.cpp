// Multicast intake between test hosts: a sequencer that only sends to E1.31 groups in one
// namespace, Veltrane in another, joined by a veth pair. Needs root; skipped otherwise.
#include "multicast.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "namespaces.h"
#include "process.h"

namespace {
constexpr int kListenPort = 5568;

TEST(MulticastGroups, AreTheStandardsAddressesForUniversesOneTo63999) {
  for (auto [universe, dotted] : {std::pair{1, "239.255.0.1"}, {256, "239.255.1.0"}, {63999, "239.255.249.255"}}) {
    in_addr group{};
    ASSERT_TRUE(MulticastGroup(universe, &group)) << universe;
    EXPECT_STREQ(inet_ntoa(group), dotted);
  }
  in_addr group{};
  EXPECT_FALSE(MulticastGroup(0, &group));
  EXPECT_FALSE(MulticastGroup(64000, &group));
}

// "sender" (198.18.5.1) sends only to groups; "relay" (198.18.5.2) runs the program, whose
// controllers are a receiver on its own loopback.
struct Hosts {
  Hosts()
      : ready(sender.Ready() && relay.Ready() && Join(sender, "m0", "198.18.5.1/24", relay, "m1", "198.18.5.2/24") &&
              sender.Ip("route add 224.0.0.0/4 dev m0") && relay.Ip("route add 224.0.0.0/4 dev m1")) {}
  ~Hosts() { Namespace::Leave(); }
  Namespace sender{"msend"};
  Namespace relay{"mrelay"};
  bool ready;
};

// From the calling thread's namespace: to the group of `universe`, or to `unicast` when given.
void SendToGroup(int universe, const Bytes& frame, const char* unicast = nullptr) {
  int sender = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(kListenPort);
  if (unicast != nullptr) {
    inet_aton(unicast, &destination.sin_addr);
  } else {
    MulticastGroup(universe, &destination.sin_addr);
  }
  sendto(sender, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&destination), sizeof destination);
  close(sender);
}

std::string Controllers(int controllerPort, int universes) {
  std::vector<int> numbers;
  for (int u = 1; u <= universes; ++u) numbers.push_back(u);
  return ControllerXml(1, controllerPort, numbers, "<MaxBurst>-1</MaxBurst>");
}

// The program joining the groups of universes 1 to 3 on the relay's interface, sending
// them to a controller at `controllerPort`.
std::string JoinedOnTheRelay(int controllerPort) {
  return Config(PortXml(kListenPort, "<Multicast>true</Multicast><MulticastInterface>198.18.5.2</MulticastInterface>"),
                {Controllers(controllerPort, 3)});
}

TEST(MulticastIntake, ASenderOfGroupsOnlyDrivesTheShowAndUnicastStillWorks) {
  Hosts hosts;
  if (!hosts.ready) GTEST_SKIP() << "needs root and network namespaces";
  ASSERT_TRUE(hosts.relay.Enter());
  Receiver controller;
  Relay relay(JoinedOnTheRelay(controller.Port()), {"-q"});
  ASSERT_TRUE(relay.WaitFor("Starting to listen now")) << relay.Output();
  EXPECT_NE(relay.Output().find("Joined 3 multicast groups on 198.18.5.2.\n"), std::string::npos) << relay.Output();

  ASSERT_TRUE(hosts.sender.Enter());
  for (int universe : {1, 2, 3, 4}) SendToGroup(universe, E131Packet(universe, 8, 10));
  usleep(300 * 1000);                                  // a pacing pass, so that both frames of 1 go out
  SendToGroup(0, E131Packet(1, 8, 20), "198.18.5.2");  // unicast, as before
  std::multiset<int> universes;
  std::vector<Bytes> received = controller.ReceiveAll(800);
  for (const Bytes& data : received) universes.insert(UniverseOf(data));
  EXPECT_EQ(universes.count(1), 2u) << "once through its group, once by unicast";
  EXPECT_EQ(received.back()[Wire::kFirstSlotOffset], 20);
  EXPECT_EQ(universes.count(2), 1u);
  EXPECT_EQ(universes.count(3), 1u);
  EXPECT_EQ(universes.count(4), 0u);
  EXPECT_EQ(relay.Output().find("unexpected universe 4"), std::string::npos) << "its group was never joined";
}

// A reload that lists universe 4 in place of 3 joins the group of 4 and leaves that of 3:
// neither is sent as unexpected.
TEST(MulticastIntake, AReloadJoinsTheGroupsOfUniversesListedAndLeavesTheOthers) {
  Hosts hosts;
  if (!hosts.ready) GTEST_SKIP() << "needs root and network namespaces";
  ASSERT_TRUE(hosts.relay.Enter());
  Receiver controller;
  std::string globals = "<Multicast>true</Multicast><MulticastInterface>198.18.5.2</MulticastInterface>";
  Relay relay(Config(PortXml(kListenPort, globals), {Controllers(controller.Port(), 3)}), {"-q"});
  ASSERT_TRUE(relay.WaitFor("Starting to listen now")) << relay.Output();
  size_t from = relay.Output().size();
  relay.Reload(Config(PortXml(kListenPort, globals),
                      {ControllerXml(1, controller.Port(), {1, 2, 4}, "<MaxBurst>-1</MaxBurst>")}));
  ASSERT_TRUE(relay.WaitFor("Reloaded: ", 10000, from)) << relay.Output();
  EXPECT_NE(relay.Output().find("Joined 1 multicast groups on 198.18.5.2.\n", from), std::string::npos)
      << relay.Output();

  ASSERT_TRUE(hosts.sender.Enter());
  for (int universe : {3, 4}) SendToGroup(universe, E131Packet(universe, 8, 10));
  std::vector<Bytes> received = controller.ReceiveAll(800);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(UniverseOf(received[0]), 4);
  EXPECT_EQ(relay.Output().find("unexpected universe 3"), std::string::npos) << "its group was left";
}

// Synchronization packets go to the group of their address, which no universe need have.
TEST(MulticastIntake, TheGroupOfASynchronizationAddressIsJoinedOnceDataNamesIt) {
  Hosts hosts;
  if (!hosts.ready) GTEST_SKIP() << "needs root and network namespaces";
  ASSERT_TRUE(hosts.relay.Enter());
  Receiver controller;
  Relay relay(Config(PortXml(kListenPort, "<Multicast>true</Multicast><ReceiveSync>true</ReceiveSync>"),
                     {Controllers(controller.Port(), 1)}),
              {"-q"});
  ASSERT_TRUE(relay.WaitFor("Starting to listen now")) << relay.Output();
  ASSERT_TRUE(hosts.sender.Enter());
  SendToGroup(900, SyncPacketFor(900, 1));
  usleep(200 * 1000);
  EXPECT_EQ(relay.Output().find("Synchronization address 900"), std::string::npos) << "its group is not joined yet";
  SendToGroup(1, WithSyncAddress(E131Packet(1, 8, 10), 900));
  usleep(200 * 1000);
  SendToGroup(900, SyncPacketFor(900, 2));
  EXPECT_TRUE(relay.WaitFor("Synchronization address 900: found", 2000)) << relay.Output();
  SendToGroup(1, WithSyncAddress(E131Packet(1, 8, 20), 900));
  Bytes data;
  ASSERT_TRUE(controller.Receive(&data));
  EXPECT_EQ(data[Wire::kFirstSlotOffset], 10) << "stored at once: no packet of its address had come";
  EXPECT_FALSE(controller.Receive(&data, 300)) << "held for the next packet of its address";
  SendToGroup(900, SyncPacketFor(900, 3));
  ASSERT_TRUE(controller.Receive(&data));
  EXPECT_EQ(data[Wire::kFirstSlotOffset], 20);
}

// The E1.31 groups this namespace has joined, from the kernel's own list.
int JoinedGroups() {
  std::ifstream igmp("/proc/self/net/igmp");
  int groups = 0;
  for (std::string word; igmp >> word;) groups += word.size() == 8 && word.substr(4) == "FFEF";  // 239.255.x.x
  return groups;
}

// A buffer that holds a whole volley of datagrams.
constexpr const char* kSyncGroups =
    "<Multicast>true</Multicast><ReceiveSync>true</ReceiveSync><BufferMultiplier>2000</BufferMultiplier>";

// Any sender can name synchronization addresses: the groups joined for them are bounded,
// left once no universe's newest data names them, and a reload that sets a universe aside
// leaves its group only when no data names it either.
TEST(MulticastIntake, SynchronizationGroupsAreBoundedAndLeftWhenNoDataNamesThem) {
  Hosts hosts;
  if (!hosts.ready) GTEST_SKIP() << "needs root and network namespaces";
  ASSERT_TRUE(hosts.relay.Enter());
  Receiver controller;
  Relay relay(Config(PortXml(kListenPort, kSyncGroups), {Controllers(controller.Port(), 2)}), {"-q"});
  ASSERT_TRUE(relay.WaitFor("Starting to listen now")) << relay.Output();
  ASSERT_TRUE(hosts.sender.Enter());
  for (int address = 1000; address < 1300; ++address) {
    SendToGroup(1, WithSyncAddress(E131Packet(1, 8, 10), address));
  }
  SendToGroup(2, WithSyncAddress(E131Packet(2, 8, 10), 1));  // universe 2 names universe 1's group
  usleep(500 * 1000);
  ASSERT_TRUE(hosts.relay.Enter());
  EXPECT_EQ(JoinedGroups(), 2 + 1) << "the two universes' groups and the newest address universe 1 names";
  EXPECT_EQ(relay.Count("its group is not joined"), 0) << "never more than the bound at once";

  // Universe 1 is set aside; universe 2's data still names its group.
  size_t from = relay.Output().size();
  relay.Reload(Config(PortXml(kListenPort, kSyncGroups), {ControllerXml(1, controller.Port(), {2})}));
  ASSERT_TRUE(relay.WaitFor("Reloaded: ", 10000, from)) << relay.Output();
  EXPECT_EQ(JoinedGroups(), 2) << "universe 2's, and group 1, named by its data; 1299 is left with universe 1";
  ASSERT_TRUE(hosts.sender.Enter());
  SendToGroup(1, SyncPacketFor(1, 1));
  EXPECT_TRUE(relay.WaitFor("Synchronization address 1: found", 2000)) << relay.Output();
}

TEST(MulticastIntake, TheGroupBoundRefusesWithALine) {
  Hosts hosts;
  if (!hosts.ready) GTEST_SKIP() << "needs root and network namespaces";
  ASSERT_TRUE(hosts.relay.Enter());
  Receiver controller;
  std::vector<int> universes;
  for (int universe = 1; universe <= 100; ++universe) universes.push_back(universe);
  Relay relay(Config(PortXml(kListenPort, kSyncGroups), {ControllerXml(1, controller.Port(), universes)}), {"-q"});
  ASSERT_TRUE(relay.WaitFor("Starting to listen now")) << relay.Output();
  ASSERT_TRUE(hosts.sender.Enter());
  for (int universe = 1; universe <= 100; ++universe) {
    SendToGroup(universe, WithSyncAddress(E131Packet(universe, 8, 10), 1000 + universe));
  }
  ASSERT_TRUE(hosts.relay.Enter());
  EXPECT_TRUE(relay.WaitFor("**** Synchronization address 1065: its group is not joined, as 64 are already.\n", 2000))
      << relay.Output();
  EXPECT_EQ(JoinedGroups(), 100 + 64);
}

TEST(MulticastIntake, MoreUniversesThanOneSocketMayJoinAllArrive) {
  Hosts hosts;
  if (!hosts.ready) GTEST_SKIP() << "needs root and network namespaces";
  ASSERT_TRUE(RunQuietly("ip netns exec " + hosts.relay.Name() + " sysctl -w net.ipv4.igmp_max_memberships=2"));
  ASSERT_TRUE(hosts.relay.Enter());
  Receiver controller;
  Relay relay(Config(PortXml(kListenPort, "<Multicast>TRUE</Multicast>"), {Controllers(controller.Port(), 5)}), {"-q"});
  ASSERT_TRUE(relay.WaitFor("Starting to listen now")) << relay.Output();
  EXPECT_NE(relay.Output().find("Joined 5 multicast groups on the interface the kernel chose.\n"), std::string::npos)
      << relay.Output();
  EXPECT_EQ(relay.Output().find("****"), std::string::npos) << relay.Output();

  ASSERT_TRUE(hosts.sender.Enter());
  for (int universe = 1; universe <= 5; ++universe) SendToGroup(universe, E131Packet(universe, 8, 10));
  std::set<int> universes;
  for (const Bytes& data : controller.ReceiveAll(800)) universes.insert(UniverseOf(data));
  EXPECT_EQ(universes, (std::set<int>{1, 2, 3, 4, 5})) << "groups held by the extra sockets arrive too";
}

// Another program of the same host that joins a group Veltrane does not keeps that group's
// datagrams to itself.
TEST(MulticastIntake, AGroupThatAnotherProgramJoinedStaysItsOwn) {
  Hosts hosts;
  if (!hosts.ready) GTEST_SKIP() << "needs root and network namespaces";
  ASSERT_TRUE(hosts.relay.Enter());
  Receiver controller;
  Relay relay(JoinedOnTheRelay(controller.Port()), {"-q"});
  ASSERT_TRUE(relay.WaitFor("Starting to listen now")) << relay.Output();
  Receiver other;
  ip_mreq request{};
  MulticastGroup(5, &request.imr_multiaddr);
  inet_aton("198.18.5.2", &request.imr_interface);
  ASSERT_EQ(setsockopt(other.Socket(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request), 0);

  ASSERT_TRUE(hosts.sender.Enter());
  SendToGroup(5, E131Packet(5, 8, 10));
  SendToGroup(1, E131Packet(1, 8, 10));
  Bytes data;
  EXPECT_TRUE(controller.Receive(&data));
  EXPECT_EQ(UniverseOf(data), 1);
  EXPECT_EQ(relay.Output().find("unexpected universe"), std::string::npos) << relay.Output();
}

TEST(MulticastSettings, OffOrWrongAreSaidOrNotAtAll) {
  struct Case {
    std::string globals;
    std::string line;  // empty: no line about multicast at all
  };
  for (const Case& c : {
           Case{"", ""},
           Case{"<Multicast>false</Multicast><MulticastInterface>nowhere</MulticastInterface>", ""},
           Case{"<Multicast>yes</Multicast>", ""},
           Case{"<Multicast>true</Multicast><MulticastInterface>nowhere</MulticastInterface>",
                "**** MulticastInterface 'nowhere' is not an address of this machine ... the kernel chooses the "
                "interface.\n"},
           Case{"<Multicast>true</Multicast><MulticastInterface>198.18.99.1</MulticastInterface>",
                "**** MulticastInterface '198.18.99.1' is not an address of this machine"},
       }) {
    std::string text = StartupText(Config(PortXml(FreePort(), c.globals), {ControllerXml(1, 9, {1, 64000})}));
    if (c.line.empty()) {
      EXPECT_EQ(text.find("ulticast"), std::string::npos) << c.globals << "\n" << text;
    } else {
      EXPECT_NE(text.find(c.line), std::string::npos) << c.globals << "\n" << text;
      EXPECT_NE(text.find("Universes outside 1 to 63999 have no multicast group and are not joined: 64000\n"),
                std::string::npos)
          << text;
      // How many joins the kernel takes here depends on this machine's routes.
      EXPECT_NE(text.find(" multicast groups on the interface the kernel chose.\n"), std::string::npos) << text;
    }
  }
}

// With Multicast on, a mirror or a controller at a group and the listening port would feed
// the output back in.
TEST(MulticastSettings, GroupsAtTheListeningPortAreFeedbackLoops) {
  int port = FreePort();
  std::string group =
      "<Controller><Id>2</Id><IPAddress>239.255.0.7</IPAddress><Port>" + std::to_string(port) + "</Port></Controller>";
  std::string text =
      StartupText(Config(PortXml(port, "<Multicast>true</Multicast><CopyToIP>239.255.0.1</CopyToIP>"), {group}));
  EXPECT_NE(text.find("**** CopyToIP 239.255.0.1 is a multicast group and Multicast is on: the mirror would feed "
                      "Veltrane's output back into it ... not copying.\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("**** Controller 2 sends to 239.255.0.7 port " + std::to_string(port) +
                      ", a multicast group at this machine's listening port"),
            std::string::npos)
      << text;
}
}  // namespace
