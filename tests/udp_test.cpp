// Destinations and the one mirror: a hand-out reaches both, and each failure is its own line.
#include "udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>

#include "network.h"

namespace {
// CaptureStdout takes over the process's stdout until GetCapturedStdout gives it back, so calls
// must not be nested. An EXPECT that fails inside the action prints its message into the captured
// text, which then also breaks the comparison made on that text.
std::string Captured(const std::function<void()>& action) {
  testing::internal::CaptureStdout();
  action();
  return testing::internal::GetCapturedStdout();
}

TEST(Udp, OwnAddressesAreAnyLoopbackAndTheInterfaces) {
  auto address = [](const char* dotted) {
    in_addr converted{};
    inet_aton(dotted, &converted);
    return converted.s_addr;
  };
  const std::vector<in_addr_t> interfaces = {address("198.18.0.1")};
  for (auto [dotted, own] : {std::pair{"0.0.0.0", true},
                             {"127.0.0.1", true},
                             {"127.255.0.9", true},
                             {"198.18.0.1", true},
                             {"198.18.0.2", false},
                             {"128.0.0.1", false},
                             {"126.255.255.255", false}}) {
    EXPECT_EQ(IsOwnAddress(address(dotted), interfaces), own) << dotted;
  }
  // Without a list the call works from the real machine, so the address tried has to be one that
  // is its own on any host.
  EXPECT_TRUE(IsOwnAddress(address("127.0.0.1"))) << "as the machine's interfaces have it";
}

TEST(Udp, HandOutGoesToTheDestinationAndThenTheMirrorEachFailureReportedAlone) {
  Receiver controller;
  UdpDestination destination;
  std::string opened = Captured([&] {
    EXPECT_TRUE(OpenUdpDestination("127.0.0.1", controller.Port(), 1, "", false, &destination));
    PrintDestination(kAddressLineLabel, destination, ".");
  });
  EXPECT_TRUE(
      std::regex_match(opened, std::regex("                   IP Address: 127\\.0\\.0\\.1 Port [1-9][0-9]*\\.\n")))
      << opened;

  const unsigned char bytes[] = {1, 2, 3};
  SendCounters counters;
  // The first of two datagrams that reach the controller. They stay queued on its socket until the
  // Receive loop further down.
  EXPECT_EQ(Captured([&] { SendHandOut(destination, bytes, sizeof bytes, "copy to", &counters); }), "")
      << "no mirror yet";

  EXPECT_EQ(Captured([&] { EXPECT_FALSE(OpenMirror("not an address", 5568, 1, "")); }),
            "Error converting copy to ip address not an address.\n");
  // Port 0 cannot be sent to: every mirror copy fails, and says so in its own words.
  std::string mirror = Captured([&] { EXPECT_TRUE(OpenMirror("127.0.0.1", 0, 1, "")); });
  // The pattern wants a port that does not start with 0, though the mirror was opened with port 0,
  // so the number printed is not the port being sent to.
  EXPECT_TRUE(std::regex_match(mirror, std::regex("Copy to IP Address: 127\\.0\\.0\\.1 Port [1-9][0-9]*\n"))) << mirror;
  // 22 is EINVAL, which Linux returns for a send to port 0. One line is printed because the
  // destination's own send still succeeds, and that is the controller's second datagram.
  EXPECT_EQ(Captured([&] { SendHandOut(destination, bytes, sizeof bytes, "copy to ip", &counters); }),
            "Attempt to send packet to copy to ip failed : 22.\n");

  UdpDestination refused;
  Captured([&] { OpenUdpDestination("127.0.0.1", 0, 1, "", false, &refused); });
  EXPECT_EQ(Captured([&] { SendHandOut(refused, bytes, sizeof bytes, "copy to", &counters); }),
            "Attempt to send packet failed : 22.\nAttempt to send packet to copy to failed : 22.\n");

  // Three hand-outs have gone out so far: two reached the controller, 2 * 3 = 6 bytes, and the one
  // to port 0 made the single error. The mirror's two failures raise no counter at all.
  EXPECT_EQ(counters.datagrams, 2) << "sends to the mirror are not counted";
  EXPECT_EQ(counters.bytes, 6);
  EXPECT_EQ(counters.errors, 1);
  Bytes received;
  // Takes both datagrams off the socket before the batch is sent. One left behind would be read as
  // the batch's first and shift each comparison after it.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(controller.Receive(&received));
    EXPECT_EQ(received, Bytes(bytes, bytes + sizeof bytes));
  }

  // A batch goes out in order, from copies taken as it was filled, and its failures are
  // reported as sending one hand-out at a time would: destination, then mirror, in turn.
  Captured([&] { EXPECT_TRUE(OpenMirror("127.0.0.1", controller.Port(), 1, "")); });
  HandOutBatch batch;
  unsigned char handOut[3] = {};
  // The first byte carries the index and the length cycles through 1, 2 and 3, so a swapped, lost
  // or cut datagram shows. The index and the unsigned char counter both need kCapacity to be at
  // most 255; with more, the loop would not end.
  for (unsigned char i = 0; i < HandOutBatch::kCapacity; ++i) {
    handOut[0] = i;
    batch.Add(handOut, 1 + i % 3);
  }
  // Changes the shared buffer after the last Add. Had the batch kept pointers instead of copies,
  // the datagrams would arrive starting with 0xFF.
  handOut[0] = 0xFF;
  EXPECT_TRUE(batch.Full());
  EXPECT_EQ(Captured([&] { batch.Send(destination, "copy to ip", &counters); }), "");
  EXPECT_EQ(batch.Size(), 0);
  // Destination and mirror are the same socket here, so the order of arrival shows the order of
  // sending: the whole batch to the destination, then the whole batch to the mirror.
  for (int copy = 0; copy < 2; ++copy) {
    for (int i = 0; i < HandOutBatch::kCapacity; ++i) {
      ASSERT_TRUE(controller.Receive(&received));
      EXPECT_EQ(received.size(), static_cast<size_t>(1 + i % 3));
      EXPECT_EQ(received[0], i) << (copy == 0 ? "to the destination" : "to the mirror");
    }
  }
  EXPECT_EQ(counters.datagrams, 2 + HandOutBatch::kCapacity);

  Captured([&] { EXPECT_TRUE(OpenMirror("127.0.0.1", 0, 1, "")); });
  for (int i = 0; i < 3; ++i) batch.Add(bytes, sizeof bytes);
  std::string once = "Attempt to send packet failed : 22.\nAttempt to send packet to copy to ip failed : 22.\n";
  // Both sends fail for each of the three hand-outs, so the two lines alternate. The error count
  // goes from 1 to 4, again without the mirror's failures.
  EXPECT_EQ(Captured([&] { batch.Send(refused, "copy to ip", &counters); }), once + once + once);
  EXPECT_EQ(counters.errors, 4);
}

TEST(Udp, ReceiveBatchTakesWhatIsQueuedInOrderWithSources) {
  Receiver listening;
  const std::vector<Bytes> sent = {Bytes(10, 1), Bytes(2000, 2), Bytes(1, 3)};
  SendTo(listening.Port(), sent[0], "127.0.0.2");
  SendTo(listening.Port(), sent[1], "127.0.0.3");
  SendTo(listening.Port(), sent[2], "127.0.0.4");
  auto batch = std::make_unique<ReceiveBatch>();
  ASSERT_EQ(batch->Receive(listening.Socket(), true), 3) << "loopback queues each datagram as it is sent";
  for (int i = 0; i < 3; ++i) {
    // A datagram longer than its room is expected cut to kDatagramRoom, with Length giving the
    // bytes kept and not the bytes sent.
    size_t kept = std::min<size_t>(sent[i].size(), ReceiveBatch::kDatagramRoom);
    EXPECT_EQ(Bytes(batch->Data(i), batch->Data(i) + batch->Length(i)), Bytes(sent[i].begin(), sent[i].begin() + kept));
    char source[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &batch->Source(i).sin_addr, source, sizeof source);
    EXPECT_EQ(std::string(source), "127.0.0." + std::to_string(2 + i));
  }
  SendTo(listening.Port(), sent[2]);
  // The same batch is used again: the new datagram lands at index 0 and its length of 1 replaces
  // the 10 left by the first call.
  EXPECT_EQ(batch->Receive(listening.Socket(), false), 1);
  EXPECT_EQ(batch->Length(0), 1);
}
}  // namespace
