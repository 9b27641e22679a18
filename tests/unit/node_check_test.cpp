// Polling Art-Net nodes: what a round finds in their replies, and the line for a node that
// does not take what it is sent.
#include "node_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

#include "artnet_packets.h"

namespace {
in_addr_t Address(const char* dotted) { return inet_addr(dotted); }

// Universes 1 to 4 numbered with `offset`, as a controller tells the check of them.
CheckedNode FourUniverses(int offset, int id = 3, const char* address = "127.0.0.5") {
  CheckedNode node;
  node.id = id;
  node.address = Address(address);
  node.port = 6454;
  node.offset = offset;
  for (int universe = 1; universe <= 4; ++universe) node.outputs.push_back({universe, universe - offset, true});
  return node;
}

struct LineCase {
  const char* name;
  CheckedNode node;
  std::set<int> taken;
  std::string line;
};

class Mismatch : public ::testing::TestWithParam<LineCase> {};

TEST_P(Mismatch, NamesWhatIsNotTakenAndTheOffsetThatWouldMatch) {
  const LineCase& c = GetParam();
  const char name[] = "PixelNode";
  EXPECT_EQ(
      MismatchLine(c.node, NetworkText::FromField(reinterpret_cast<const unsigned char*>(name), sizeof name), c.taken),
      c.line);
}

CheckedNode WithAs(CheckedNode node) {
  node.outputs.push_back({9, 40, false});
  return node;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Mismatch,
    ::testing::Values(
        LineCase{"Matching", FourUniverses(1), {0, 1, 2, 3}, ""},
        LineCase{"OneTooHigh",
                 FourUniverses(0),
                 {0, 1, 2, 3},
                 "Controller 3 (Art-Net node \"PixelNode\") does not take Port-Address 4 that Veltrane sends it; it "
                 "takes 0 to 3. With ArtNetUniverseOffset 1, universes 1 to 4 would reach it."},
        LineCase{"OneTooLow",
                 FourUniverses(1),
                 {1, 2, 3, 4},
                 "Controller 3 (Art-Net node \"PixelNode\") does not take Port-Address 0 that Veltrane sends it; it "
                 "takes 1 to 4. With ArtNetUniverseOffset 0, universes 1 to 4 would reach it."},
        // A universe that As places stays where it is: no offset makes it reach the node.
        LineCase{"NoOffsetHelps",
                 WithAs(FourUniverses(0)),
                 {0, 1, 2, 3, 8},
                 "Controller 3 (Art-Net node \"PixelNode\") does not take Port-Addresses 4, 40 that Veltrane sends "
                 "it; it takes 0 to 3, 8."},
        LineCase{"TakesNone",
                 FourUniverses(1),
                 {},
                 "Controller 3 (Art-Net node \"PixelNode\") does not take Port-Addresses 0 to 3 that Veltrane sends "
                 "it; it takes none."}),
    [](const auto& info) { return info.param.name; });

// The datagrams a check sends, and where to.
struct Sent {
  std::vector<Bytes> datagrams;
  std::vector<sockaddr_in> to;
};

sockaddr_in From(const char* dotted) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = Address(dotted);
  from.sin_port = htons(6454);
  return from;
}

void Reply(NodeCheck* check, const char* from, const Bytes& reply) {
  check->Take(reply.data(), static_cast<int>(reply.size()), From(from));
}

TEST(NodeRounds, PollsEachNodeAndReportsWhatItsRepliesTogetherSay) {
  Sent sent;
  NodeCheck check([&sent](const unsigned char* data, int length, const sockaddr_in& to) {
    sent.datagrams.emplace_back(data, data + length);
    sent.to.push_back(to);
    return true;
  });
  CheckedNode eight = FourUniverses(1, 1, "127.0.0.5");
  for (int universe = 5; universe <= 8; ++universe) eight.outputs.push_back({universe, universe - 1, true});
  eight.port = 7000;
  NodeWatch* answering = check.Watch(eight);
  NodeWatch* silent = check.Watch(FourUniverses(1, 2, "127.0.0.6"));
  EXPECT_EQ(answering->Report().state, NodeReport::State::kPolling);

  check.Poll();
  ASSERT_EQ(sent.datagrams.size(), 2u);
  EXPECT_TRUE(IsArtNet(sent.datagrams[0], 0x2000));
  EXPECT_EQ(sent.datagrams[0].size(), 14u);
  EXPECT_EQ(sent.to[0].sin_addr.s_addr, Address("127.0.0.5"));
  EXPECT_EQ(ntohs(sent.to[0].sin_port), 7000) << "to the controller's own port";
  // Eight ports in two replies; a reply from an address that was not polled is no answer.
  Reply(&check, "127.0.0.5", ArtPollReplyPacket("Eight", 0, 0, {0, 1, 2, 3}, 1));
  Reply(&check, "127.0.0.5", ArtPollReplyPacket("Eight", 0, 0, {4, 5, 6, 7}, 2));
  Reply(&check, "127.0.0.9", ArtPollReplyPacket("Other", 0, 0, {0, 1, 2, 3}));
  Reply(&check, "127.0.0.6", ArtDmxPacket(0, 4, 1));
  testing::internal::CaptureStdout();
  check.Conclude();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  NodeReport report = answering->Report();
  EXPECT_EQ(report.state, NodeReport::State::kAnswering);
  EXPECT_EQ(report.shortName.Json(), "Eight");
  EXPECT_EQ(report.portAddresses, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(report.takesAll);
  EXPECT_EQ(silent->Report().state, NodeReport::State::kSilent);
}

// The line comes once, however many rounds find the same; a node that stops answering is
// then silent, its last findings gone.
TEST(NodeRounds, AMismatchIsPrintedOnce) {
  NodeCheck check([](const unsigned char*, int, const sockaddr_in&) { return true; });
  NodeWatch* watch = check.Watch(FourUniverses(0));
  std::string printed;
  for (int round = 0; round < 3; ++round) {
    check.Poll();
    Reply(&check, "127.0.0.5", ArtPollReplyPacket("PixelNode", 0, 0, {0, 1, 2, 3}));
    testing::internal::CaptureStdout();
    check.Conclude();
    printed += testing::internal::GetCapturedStdout();
    EXPECT_FALSE(watch->Report().takesAll);
  }
  EXPECT_EQ(printed,
            "Controller 3 (Art-Net node \"PixelNode\") does not take Port-Address 4 that Veltrane sends it; it takes 0 "
            "to 3. With ArtNetUniverseOffset 1, universes 1 to 4 would reach it.\n");
  check.Poll();
  check.Conclude();
  EXPECT_EQ(watch->Report().state, NodeReport::State::kSilent);
  EXPECT_TRUE(watch->Report().portAddresses.empty());
}
// A node answers a poll with one reply for each BindIndex, 1 to 255, of four ports at most: a
// flood of replies holds no more than that, and a BindIndex heard again is passed over.
TEST(NodeRounds, ARoundHoldsOneReplyForEachBindIndex) {
  NodeCheck check([](const unsigned char*, int, const sockaddr_in&) { return true; });
  NodeWatch* watch = check.Watch(FourUniverses(0));
  check.Poll();
  for (int reply = 0; reply < 3000; ++reply) {
    int subNet = reply % 16;
    int net = reply / 16 % 128;
    Reply(&check, "127.0.0.5", ArtPollReplyPacket("Flood", net, subNet, {0, 1, 2, 3}, reply % 256));
  }
  testing::internal::CaptureStdout();
  check.Conclude();
  std::string line = testing::internal::GetCapturedStdout();
  EXPECT_EQ(watch->Report().portAddresses.size(), 255u * 4) << "BindIndex 0 is read as 1";
  EXPECT_LT(line.size(), 8000u);
  EXPECT_EQ(watch->Report().portAddresses.count(16 << 8), 0u) << "reply 256: a BindIndex heard already";
}

// A reply's ports share its net and sub-net; only those that output Art-Net count.
TEST(NodeRounds, PortAddressesTakeNetAndSubNetFromTheReply) {
  NodeCheck check([](const unsigned char*, int, const sockaddr_in&) { return true; });
  CheckedNode node;
  node.address = Address("127.0.0.5");
  node.outputs = {{0x123, 0x123, false}};
  NodeWatch* watch = check.Watch(node);
  check.Poll();
  Bytes reply = ArtPollReplyPacket("Far", 1, 2, {3, 4, 5});
  reply[174 + 2] = 0x40;  // the third port is an input
  Reply(&check, "127.0.0.5", reply);
  check.Conclude();
  EXPECT_EQ(watch->Report().portAddresses, (std::set<int>{0x123, 0x124}));
  EXPECT_TRUE(watch->Report().takesAll);
}
}  // namespace
