// Every text that comes from the network, fed terminal controls, line breaks and bytes that
// are no UTF-8: on the console it stays inside its quotes on its own line, and the status
// document stays valid JSON that gives the text back.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "artnet_packets.h"
#include "namespaces.h"
#include "network.h"
#include "packets.h"
#include "process.h"
#include "status_json.h"

namespace {
using nlohmann::json;

// A clear screen, a window title, a bell, a line break and two bytes that are no UTF-8:
// short enough for an Art-Net node's short name.
const std::string kHostile = "\x1b[2J\x1b]0;x\x07\r\n\xff\xc3Z";
// As the console shows it, and as the JSON gives it back.
const std::string kOnTheConsole = "\\x1B[2J\\x1B]0;x\\x07\\x0D\\x0A\xEF\xBF\xBD\xEF\xBF\xBDZ";
const std::string kFromTheJson = "\x1b[2J\x1b]0;x\x07\r\n\xEF\xBF\xBD\xEF\xBF\xBDZ";

// The first datagram of `opcode` that `node` gets within a few seconds, and its sender's port.
bool NextArtNet(Receiver* node, int opcode, int* sourcePort) {
  Bytes datagram;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       std::chrono::steady_clock::now() < until;) {
    if (node->Receive(&datagram, 500, nullptr, sourcePort) && IsArtNet(datagram, opcode)) return true;
  }
  return false;
}

// Each field that carries text from the network: a sender's name as merging names it, a
// source's name as discovery lists it, and an Art-Net node's short name as polling finds it.
// Polls leave from port 6454 even with Art-Net input on another port, since nodes answer
// there; hence a namespace of its own, where that port is free.
TEST(HostileText, EveryTextFromTheNetworkIsEscapedWhereverItIsShown) {
  Namespace host("hostile");
  if (!host.Ready()) GTEST_SKIP() << "needs root and network namespaces";
  ASSERT_TRUE(host.Ip("link set lo up"));
  ASSERT_TRUE(host.Enter());
  Receiver controller;
  Receiver node;
  int port = FreePort();
  int statusPort = FreePort();
  Relay relay(Config(PortXml(port,
                             "<MergeSources>true</MergeSources><Discovery>true</Discovery>"
                             "<ArtNet>true</ArtNet><ArtNetPort>6455</ArtNetPort><ArtNetPoll>true</ArtNetPoll>"
                             "<StatusPort>" +
                                 std::to_string(statusPort) + "</StatusPort>"),
                     {ControllerXml(1, controller.Port(), {1}),
                      ControllerXml(2, node.Port(), {2}, "<Protocol>Art-Net</Protocol>")}),
              {"-q"});
  bool started = relay.WaitFor("Starting to listen now");
  SendTo(port, FromSender(E131Packet(1, 8, 4), 5, 100, kHostile));
  SendTo(port, DiscoveryPacket(7, kHostile, 0, 0, {1}));
  int pollPort = 0;
  bool polled = NextArtNet(&node, 0x2000, &pollPort);
  // Port-Address 9 alone: the node does not take the 2 it is sent, and a line names it.
  SendTo(6454, ArtPollReplyPacket(kHostile, 0, 0, {9}));
  bool concluded = relay.WaitFor("does not take Port-Address", 6000);
  // The sender again: by now it has fallen silent for longer than a merge waits.
  SendTo(port, FromSender(E131Packet(1, 8, 5), 5, 100, kHostile));
  json status = StatusWhen(statusPort, [](const json& s) {
    return s.contains("sources") && !s["universes"][0]["sources"]["winner"].is_null() &&
           !s["controllers"][1]["art_net"]["node"]["short_name"].is_null();
  });
  std::string metrics = HttpGet(statusPort, "/metrics").body;
  Namespace::Leave();

  ASSERT_TRUE(started) << relay.Output();
  ASSERT_TRUE(polled);
  EXPECT_EQ(pollPort, 6454) << "nodes answer to 6454, whatever port the poll came from";
  ASSERT_TRUE(concluded) << relay.Output();
  const std::string& console = relay.Output();
  EXPECT_EQ(console.find_first_of("\x1b\x07\r\xff"), std::string::npos) << console;
  EXPECT_NE(console.find("Universe 1: source \"" + kOnTheConsole + "\""), std::string::npos) << console;
  EXPECT_NE(console.find("(Art-Net node \"" + kOnTheConsole + "\") does not take"), std::string::npos) << console;
  // StatusWhen parsed the document strictly: it is valid UTF-8.
  EXPECT_EQ(status["universes"][0]["sources"]["winner"], kFromTheJson) << status.dump(2);
  EXPECT_EQ(status["sources"][0]["name"], kFromTheJson);
  EXPECT_EQ(status["controllers"][1]["art_net"]["node"]["short_name"], kFromTheJson);
  EXPECT_EQ(metrics.find_first_of("\xff"), std::string::npos);
  EXPECT_NE(metrics.find("winner=\"\x1b[2J\x1b]0;x\x07\r\\n\xEF\xBF\xBD\xEF\xBF\xBDZ\""), std::string::npos) << metrics;
}
}  // namespace
