// Multicast output between test hosts: Veltrane in one namespace sends each universe to its
// group, and listeners in another join the groups. Needs root; skipped otherwise.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "capture.h"
#include "namespaces.h"
#include "ola.h"
#include "process.h"

namespace {
constexpr int kGroupPort = 6000;
constexpr const char* kRelayAddress = "198.18.41.1";
constexpr const char* kListenerAddress = "198.18.41.2";

// "relay" runs the program and has no multicast route, so that its datagrams leave by the
// interface its settings name or not at all; "listener" joins groups.
struct Hosts {
  Hosts()
      : ready(relay.Ready() && listener.Ready() &&
              Join(relay, "o0", std::string(kRelayAddress) + "/24", listener, "o1",
                   std::string(kListenerAddress) + "/24")) {}
  ~Hosts() { Namespace::Leave(); }
  Namespace relay{"mor"};
  Namespace listener{"mol"};
  bool ready;
};

// A socket of the calling thread's namespace bound to `group`:kGroupPort and joined to it on
// the interface at `interface`: it receives that group's datagrams alone.
std::unique_ptr<Receiver> GroupListener(const std::string& group, const char* interface) {
  auto receiver = std::make_unique<Receiver>(group, kGroupPort);
  ip_mreq request{};
  inet_aton(group.c_str(), &request.imr_multiaddr);
  inet_aton(interface, &request.imr_interface);
  EXPECT_EQ(setsockopt(receiver->Socket(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request), 0);
  return receiver;
}

std::string MulticastController(const std::string& extra, int port = kGroupPort) {
  return "<Controller><Id>1</Id><Port>" + std::to_string(port) +
         "</Port><SendMulticast>true</SendMulticast><MaxBurst>-1</MaxBurst>" + extra +
         "<Universes><Universe>1</Universe><Universe As=\"300\">2</Universe></Universes></Controller>";
}

// The CID that the start-up line names, as the 16 octets of the wire.
Bytes OwnCid(const std::string& output) {
  std::smatch match;
  Bytes cid;
  if (!std::regex_search(output, match, std::regex("discovery leave from source \"[^\"]*\", CID ([0-9a-f-]{36})")))
    return cid;
  std::string hex = std::regex_replace(match[1].str(), std::regex("-"), "");
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    cid.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return cid;
}

// Each universe reaches its group alone, renamed by As, with the TTL asked for and under
// Veltrane's own source, and its synchronization packet reaches its address's group; it
// leaves by the interface named, and nothing comes back to a listener of the same group on
// the sending machine.
TEST(MulticastOutput, EachUniverseGoesToItsGroupByTheInterfaceAndNotBackHere) {
  Hosts hosts;
  if (!hosts.ready) GTEST_SKIP() << "needs root and network namespaces";
  ASSERT_TRUE(hosts.listener.Enter());
  std::unique_ptr<Receiver> first = GroupListener("239.255.0.1", kListenerAddress);
  std::unique_ptr<Receiver> renamed = GroupListener("239.255.1.44", kListenerAddress);
  std::unique_ptr<Receiver> unrenamed = GroupListener("239.255.0.2", kListenerAddress);
  std::unique_ptr<Receiver> sync = GroupListener("239.255.3.232", kListenerAddress);
  ASSERT_TRUE(hosts.relay.Enter());
  std::unique_ptr<Receiver> local = GroupListener("239.255.0.1", kRelayAddress);
  Running running("<MulticastOutputInterface>" + std::string(kRelayAddress) +
                      "</MulticastOutputInterface><SourceName>stage left</SourceName>",
                  {MulticastController("<MulticastTTL>3</MulticastTTL><SyncUniverse>1000</SyncUniverse>")});
  ASSERT_TRUE(running.started) << running.relay.Output();
  const std::string& output = running.relay.Output();
  for (const char* line : {"Sent to group: 239.255.0.1\n", "Sent to group: 239.255.1.44\n", "Multicast TTL: 3\n",
                           "discovery leave from source \"stage left\""}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
  }
  Bytes cid = OwnCid(output);
  ASSERT_EQ(cid.size(), 16u) << output;
  running.Send(E131Packet(1, 8, 10));
  running.Send(E131Packet(2, 8, 20));

  std::vector<Bytes> arrived;
  for (auto [receiver, universe, level] : {std::tuple{first.get(), 1, 10}, {renamed.get(), 300, 20}}) {
    Bytes data;
    int ttl = 0;
    ASSERT_TRUE(receiver->Receive(&data, 5000, &ttl)) << universe << "\n" << running.relay.Output();
    arrived.push_back(data);
    EXPECT_EQ(UniverseOf(data), universe);
    EXPECT_EQ(data[Wire::kFirstSlotOffset], level);
    EXPECT_EQ(ttl, 3);
    EXPECT_EQ(Bytes(data.begin() + Wire::kCidOffset, data.begin() + Wire::kCidOffset + 16), cid);
    EXPECT_STREQ(reinterpret_cast<const char*>(&data[Wire::kSourceNameOffset]), "stage left");
    EXPECT_EQ(data[Wire::kPriorityOffset], E131Packet(1, 8, 10)[Wire::kPriorityOffset]) << "the priority received";
  }
  Bytes data;
  ASSERT_TRUE(sync->Receive(&data)) << "the pass ends with a packet to its address's group";
  EXPECT_TRUE(IsSyncPacket(data));
  EXPECT_EQ(SyncAddressOf(data), 1000);
  EXPECT_EQ(Bytes(data.begin() + Wire::kCidOffset, data.begin() + Wire::kCidOffset + 16), cid);
  EXPECT_FALSE(unrenamed->Receive(&data, 300)) << "universe 2 leaves as 300 alone";
  EXPECT_FALSE(local->Receive(&data, 300)) << "multicast loopback is off";

  // Wireshark's E1.31 dissector reads the same source and universes.
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) return;
  std::string capture = testing::TempDir() + "multicast_out.pcap";
  WriteCapture(capture, arrived);
  std::string fields =
      CommandOutput("tshark -r " + capture +
                    " --enable-heuristic acn -o acn.dmx_enable:TRUE -T fields -E separator=, -e acn.dmx.source_name"
                    " -e acn.dmx.universe"
                    " -e _ws.malformed 2>/dev/null");
  EXPECT_EQ(fields, "stage left,1,\nstage left,300,\n");
}

// At the stop, multicast output, a stream of Veltrane's own, ends with three
// Stream_Terminated packets of each universe at its group, and the groups joined for input
// are left.
TEST(MulticastOutput, TheStopEndsEachGroupsStreamAndLeavesTheGroups) {
  Hosts hosts;
  if (!hosts.ready) GTEST_SKIP() << "needs root and network namespaces";
  ASSERT_TRUE(hosts.listener.Enter());
  std::unique_ptr<Receiver> first = GroupListener("239.255.0.1", kListenerAddress);
  ASSERT_TRUE(hosts.relay.Enter());
  Running running("<MulticastOutputInterface>" + std::string(kRelayAddress) +
                      "</MulticastOutputInterface><Multicast>true</Multicast><MulticastInterface>" + kRelayAddress +
                      "</MulticastInterface>",
                  {MulticastController("")});
  ASSERT_TRUE(running.started) << running.relay.Output();
  running.Send(E131Packet(1, 8, 10));
  Bytes data;
  ASSERT_TRUE(first->Receive(&data)) << running.relay.Output();
  kill(running.relay.Pid(), SIGTERM);
  EXPECT_EQ(running.relay.WaitForExit(2000), 0) << running.relay.Output();
  int terminated = 0;
  for (const Bytes& arrived : first->ReceiveAll(300)) {
    terminated += (arrived[Wire::kOptionsOffset] & Wire::kStreamTerminated) != 0;
  }
  EXPECT_EQ(terminated, 3);
  EXPECT_NE(running.relay.Output().find("Left 2 multicast groups.\n"), std::string::npos) << running.relay.Output();
}

// A reload that renames the source renames what leaves from then on; the controller is
// replaced under the new name without a restart.
TEST(MulticastOutput, AReloadRenamesTheSource) {
  Hosts hosts;
  if (!hosts.ready) GTEST_SKIP() << "needs root and network namespaces";
  ASSERT_TRUE(hosts.listener.Enter());
  std::unique_ptr<Receiver> first = GroupListener("239.255.0.1", kListenerAddress);
  ASSERT_TRUE(hosts.relay.Enter());
  std::string interface = "<MulticastOutputInterface>" + std::string(kRelayAddress) + "</MulticastOutputInterface>";
  Running running(interface + "<SourceName>before</SourceName>", {MulticastController("")});
  ASSERT_TRUE(running.started) << running.relay.Output();
  ASSERT_TRUE(running.Reload(interface + "<SourceName>after</SourceName>", {MulticastController("")}))
      << running.relay.Output();
  EXPECT_EQ(running.relay.Output().find("restart"), std::string::npos) << running.relay.Output();
  running.Send(E131Packet(1, 8, 10));
  Bytes data;
  ASSERT_TRUE(first->Receive(&data)) << running.relay.Output();
  EXPECT_STREQ(reinterpret_cast<const char*>(&data[Wire::kSourceNameOffset]), "after");
}

// OLA's E1.31 plugin, a receiver written by someone else, joins the groups of its two
// universes and takes what arrives there: universe 2 as 300.
TEST(MulticastOutput, OlaJoinsTheGroupsAndTakesTheFrames) {
  if (!OlaDaemon::Installed()) GTEST_SKIP() << "no olad";
  Hosts hosts;
  if (!hosts.ready) GTEST_SKIP() << "needs root and network namespaces";
  ASSERT_TRUE(hosts.relay.Enter());
  Running running("<MulticastOutputInterface>" + std::string(kRelayAddress) + "</MulticastOutputInterface>",
                  {MulticastController("", 5568)});
  ASSERT_TRUE(running.started) << running.relay.Output();
  OlaNode node(hosts.listener, kListenerAddress, std::vector<int>{1, 300});
  ASSERT_TRUE(node.Ready()) << node.Output();
  std::thread sequencer([&] {
    hosts.relay.Enter();
    for (int frame = 1; frame <= 60; ++frame) {
      running.Send(E131Packet(1, 8, static_cast<uint8_t>(frame)));
      running.Send(E131Packet(2, 8, static_cast<uint8_t>(100 + frame)));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::vector<OlaNode::Frame> frames = node.Record({1, 300}, 4);
  sequencer.join();
  std::set<int> levels[2];
  for (const OlaNode::Frame& frame : frames) {
    if (frame.second.empty()) continue;
    if (frame.first == 1) levels[0].insert(frame.second[0]);
    if (frame.first == 300) levels[1].insert(frame.second[0]);
  }
  EXPECT_GE(levels[0].size(), 10u) << node.Output();
  EXPECT_GE(levels[1].size(), 10u) << node.Output();
  EXPECT_GT(*levels[1].begin(), 100) << "300 carries universe 2's levels";
}

// A TTL of 1 is the default and says it stays on this network; settings that do not apply
// or do not read say so, and a universe that the intake's own groups would hear is refused.
TEST(MulticastOutput, SettingsAndTheLoopRefusalHaveTheirLines) {
  std::string text = StartupText(Config(
      PortXml(5568, "<Multicast>true</Multicast>"),
      {MulticastController(""),
       "<Controller><Id>2</Id><Port>5568</Port><SendMulticast>true</SendMulticast><MulticastTTL>300</MulticastTTL>"
       "<Universes><Universe>1</Universe><Universe As=\"9\">2</Universe></Universes></Controller>",
       "<Controller><Id>3</Id><IPAddress>127.0.0.1</IPAddress><Protocol>DDP</Protocol><SendMulticast>true"
       "</SendMulticast><Universes><Universe>4</Universe></Universes></Controller>"}));
  for (const char* line :
       {"Multicast TTL: 1, which keeps it on this network\n",
        "**** MulticastTTL '300' of controller 2 is not a number from 1 to 255 ... 1 used.\n",
        "**** Universe 1 of controller 2 would go to group 239.255.0.1 port 5568, which this machine's intake joins: a "
        "loop ... not sent.\n",
        "Sent to group: 239.255.0.9\n", "**** SendMulticast of controller 3 applies to E1.31 alone ... ignored.\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}
// With UniquePortPerOutput a multicast controller keeps its one socket, and a unicast
// controller that lists the same universe after it is given a universe socket of its own
// address, not of the multicast controller's missing one.
TEST(MulticastOutput, UniquePortsLeaveMulticastOnOneSocket) {
  std::string text = StartupText(Config(PortXml(5568, "<UniquePortPerOutput>true</UniquePortPerOutput>"),
                                        {MulticastController(""), ControllerXml(2, 9, {1})}));
  EXPECT_NE(text.find("Unique port per output: multicast leaves by one socket per controller.\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("Error converting"), std::string::npos) << text;
}
}  // namespace
