// The mirror, seen from another host: two network namespaces joined by a veth pair, the
// program in one, the mirror's receiver in the other. The mirror sends to the listening
// port, which the program itself holds on every local address, so it cannot be tested
// on one host. Needs root; skipped otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <regex>

#include "namespaces.h"
#include "packet.h"
#include "process.h"

using namespace E131;

namespace {
constexpr int kListenPort = 5568;
const char* kMirrorAddress = "198.18.0.2";

// Two namespaces, "near" (198.18.0.1, where the program runs) and "far" (198.18.0.2).
struct Hosts {
  Hosts() : ready(near.Ready() && far.Ready() && Join(near, "veth0", "198.18.0.1/24", far, "veth1", "198.18.0.2/24")) {}
  ~Hosts() { Namespace::Leave(); }
  Namespace near{"near"};
  Namespace far{"far"};
  bool ready;
};

class Mirror : public ::testing::TestWithParam<bool> {};

// Every datagram sent to a controller goes out once more, byte for byte, to the mirror,
// whichever controller sent it and whatever its form, protocol or shaping, with a
// time-to-live of 1.
TEST_P(Mirror, ReceivesExactlyWhatTheControllersReceive) {
  bool uniquePorts = GetParam();
  Hosts hosts;
  if (!hosts.ready) GTEST_SKIP() << "needs root and network namespaces";
  ASSERT_TRUE(hosts.far.Enter());
  Receiver mirror(kMirrorAddress, kListenPort);
  ASSERT_TRUE(hosts.near.Enter());
  Receiver full, minimal, ddp, shaped;
  std::string globals = std::string("<CopyToIP>") + kMirrorAddress + "</CopyToIP>" +
                        (uniquePorts ? "<UniquePortPerOutput>true</UniquePortPerOutput>" : "");
  Relay relay(
      Config(globals, {ControllerXml(1, full.Port(), {1}, "<Brightness>128</Brightness>"),
                       ControllerXml(2, minimal.Port(), {2}, "<MinimalHeader>true</MinimalHeader>"),
                       ControllerXml(3, ddp.Port(), {3}, "<Protocol>DDP</Protocol>"),
                       ControllerXml(4, shaped.Port(), {4}, "<Gamma>2.2</Gamma><MaxMilliamps>100</MaxMilliamps>")}),
      {"-q"});
  ASSERT_TRUE(relay.WaitFor("Starting to listen now"));
  std::string line = std::string("Copy to IP Address: 198.18.0.2 Port [1-9][0-9]*") + (uniquePorts ? "\n" : "\\.\n");
  EXPECT_TRUE(std::regex_search(relay.Output(), std::regex(line))) << relay.Output();

  SendTo(kListenPort, E131Packet(1, 30, 200));
  SendTo(kListenPort, E131Packet(2, 30, 100));
  SendTo(kListenPort, E131Packet(3, 30, 50));
  SendTo(kListenPort, E131Packet(4, 30, 200));
  std::vector<Bytes> received(4);
  ASSERT_TRUE(full.Receive(&received[0]));
  ASSERT_TRUE(minimal.Receive(&received[1]));
  ASSERT_TRUE(ddp.Receive(&received[2]));
  ASSERT_TRUE(shaped.Receive(&received[3]));
  EXPECT_LT(received[3][kFirstSlotOffset], 149) << "curved and then limited";
  std::vector<Bytes> mirrored(4);
  int ttl = 0;
  ASSERT_TRUE(mirror.Receive(&mirrored[0], 5000, &ttl));
  EXPECT_EQ(ttl, 1);
  ASSERT_TRUE(mirror.Receive(&mirrored[1]));
  ASSERT_TRUE(mirror.Receive(&mirrored[2]));
  ASSERT_TRUE(mirror.Receive(&mirrored[3]));
  std::sort(received.begin(), received.end());
  std::sort(mirrored.begin(), mirrored.end());
  EXPECT_EQ(mirrored, received);
  const Bytes& toFull = *std::find_if(received.begin(), received.end(),
                                      [](const Bytes& datagram) { return datagram.size() > kFirstSlotOffset; });
  const Bytes& toMinimal = *std::find_if(received.begin(), received.end(),
                                         [](const Bytes& datagram) { return datagram[0] == kMinimalMarker; });
  EXPECT_EQ(toFull[kFirstSlotOffset], 100) << "dimmed before both sends";
  EXPECT_EQ(toMinimal[0], kMinimalMarker);
}

INSTANTIATE_TEST_SUITE_P(SocketModes, Mirror, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "UniquePorts" : "SharedSockets"; });
}  // namespace
