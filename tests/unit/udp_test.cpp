// Destinations and the one mirror: a hand-out reaches both, and each failure is its own line.
#include "udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <regex>
#include <thread>

#include "delivery.h"
#include "network.h"
#include "packet.h"
#include "universe.h"
#include "wakeups.h"

namespace {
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
  EXPECT_TRUE(IsOwnAddress(address("127.0.0.1"))) << "as the machine's interfaces have it";
}

TEST(Udp, HandOutGoesToTheDestinationAndThenTheMirrorEachFailureReportedAlone) {
  Receiver controller;
  StoreSignal stores;
  Universe universe(1, false, UniverseOwner{}, &stores);
  Mirror mirror;
  Delivery shared({1, 0, false, "127.0.0.1", controller.Port(), 1, nullptr, 0}, nullptr, &mirror, E131::kMaxPacketSize);
  std::string opened = Captured([&] { shared.Open(); });
  EXPECT_TRUE(
      std::regex_match(opened, std::regex("                   IP Address: 127\\.0\\.0\\.1 Port [1-9][0-9]*\\.\n")))
      << opened;

  const unsigned char bytes[] = {1, 2, 3};
  EXPECT_EQ(Captured([&] { shared.Send(universe, nullptr, bytes, sizeof bytes); }), "") << "no mirror yet";

  EXPECT_EQ(Captured([&] { EXPECT_FALSE(mirror.Open("not an address", 5568, 1, "")); }),
            "Error converting copy to ip address not an address.\n");
  // Port 0 cannot be sent to: every mirror copy fails, and says so in its own words.
  std::string opening = Captured([&] { EXPECT_TRUE(mirror.Open("127.0.0.1", 0, 1, "")); });
  EXPECT_TRUE(std::regex_match(opening, std::regex("Copy to IP Address: 127\\.0\\.0\\.1 Port [1-9][0-9]*\n")))
      << opening;
  EXPECT_EQ(Captured([&] { shared.Send(universe, nullptr, bytes, sizeof bytes); }),
            "Attempt to send packet to copy to ip failed : 22.\n");

  // A universe's own socket, sending to port 0: both sends fail, each in its own words.
  UniverseSockets sockets;
  Delivery unique({1, 0, false, "127.0.0.1", 0, 1, nullptr, 0}, &sockets, &mirror, E131::kMaxPacketSize);
  const UdpDestination* refused = nullptr;
  const TargetConfig::SharedSocket toPortZero{"127.0.0.1", 0, 1};
  Captured([&] { refused = unique.DestinationFor(1, false, toPortZero); });
  EXPECT_EQ(Captured([&] { EXPECT_EQ(unique.DestinationFor(1, false, toPortZero), refused); }), "")
      << "one socket per universe";
  EXPECT_EQ(Captured([&] { unique.Send(universe, refused, bytes, sizeof bytes); }),
            "Attempt to send packet failed : 22.\nAttempt to send packet to copy to failed : 22.\n");

  EXPECT_EQ(shared.Sent().datagrams, 2) << "sends to the mirror are not counted";
  EXPECT_EQ(shared.Sent().bytes, 6);
  EXPECT_EQ(unique.Sent().errors, 1);
  Bytes received;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(controller.Receive(&received));
    EXPECT_EQ(received, Bytes(bytes, bytes + sizeof bytes));
  }

  // A batch goes out in order, from copies taken as it was filled or, for every other
  // hand-out here, from the packet the batch lent to prepare it in: the whole batch to the
  // destination, then the whole batch to the mirror.
  Mirror toController;
  Captured([&] { EXPECT_TRUE(toController.Open("127.0.0.1", controller.Port(), 1, "")); });
  UdpDestination destination;
  OpenUdpDestination("127.0.0.1", controller.Port(), 1, false, &destination);
  HandOutBatch batch;
  unsigned char handOut[3] = {};
  for (unsigned char i = 0; i < HandOutBatch::kCapacity; ++i) {
    handOut[0] = i;
    if (i % 2 == 0) {
      Packet* room = batch.Room();
      ASSERT_NE(room, nullptr);
      room->Assign(handOut, 1 + i % 3);
      batch.Add(room->Buffer(false), 1 + i % 3);
    } else {
      batch.Add(handOut, 1 + i % 3);
    }
  }
  handOut[0] = 0xFF;
  EXPECT_TRUE(batch.Full());
  SendCounters counters;
  HandOutBatch::Failures failures;
  UdpDestination copies;
  ASSERT_TRUE(toController.Current(&copies));
  EXPECT_EQ(batch.Send(destination, &copies, &counters, &failures), HandOutBatch::kCapacity);
  EXPECT_EQ(batch.Size(), 0);
  for (int copy = 0; copy < 2; ++copy) {
    for (int i = 0; i < HandOutBatch::kCapacity; ++i) {
      ASSERT_TRUE(controller.Receive(&received));
      EXPECT_EQ(received.size(), static_cast<size_t>(1 + i % 3));
      EXPECT_EQ(received[0], i) << (copy == 0 ? "to the destination" : "to the mirror");
    }
  }
  EXPECT_EQ(counters.datagrams, HandOutBatch::kCapacity);

  // Failures of a batch are reported as sending one hand-out at a time would: destination,
  // then mirror, in turn, once the batch goes out.
  Delivery batched({1, 0, false, "127.0.0.1", 0, 1, nullptr, 0}, nullptr, &mirror, E131::kMaxPacketSize);
  Captured([&] { batched.Open(); });
  batched.SetBatchLimit(HandOutBatch::kCapacity);
  EXPECT_EQ(Captured([&] {
              for (int i = 0; i < 3; ++i) batched.Send(universe, nullptr, bytes, sizeof bytes);
            }),
            "");
  std::string once = "Attempt to send packet failed : 22.\nAttempt to send packet to copy to ip failed : 22.\n";
  EXPECT_EQ(Captured([&] { batched.Flush(); }), once + once + once);
  EXPECT_EQ(batched.Sent().errors, 3);
}

// A reload points the mirror elsewhere or stops it while senders copy to it: the socket
// stays the same, only where copies go changes.
// A universe's socket lives as long as someone sends through it: a successor that takes it
// over keeps it open, and the last user to go closes it.
TEST(Udp, AUniverseSocketIsClosedByItsLastUser) {
  UniverseSockets sockets;
  const TargetConfig::SharedSocket to{"127.0.0.1", 9, 1};
  auto first = std::make_unique<Delivery>(Delivery::Identity{1, 0, false, "127.0.0.1", 9, 1, nullptr, 0}, &sockets,
                                          nullptr, E131::kMaxPacketSize);
  const UdpDestination* socket = nullptr;
  Captured([&] { socket = first->DestinationFor(7, false, to); });
  int descriptor = socket->socket;
  ASSERT_GE(descriptor, 0);
  Delivery successor({1, 0, false, "127.0.0.1", 9, 1, nullptr, 0}, &sockets, nullptr, E131::kMaxPacketSize);
  EXPECT_EQ(Captured([&] { EXPECT_EQ(successor.DestinationFor(7, false, to), socket); }), "");
  first.reset();
  EXPECT_EQ(sockets.Open(), 1u);
  EXPECT_NE(fcntl(descriptor, F_GETFD), -1) << "still in use by the successor";
  {
    Delivery fanned({2, 5, false, "127.0.0.1", 9, 1, nullptr, 0}, &sockets, nullptr, E131::kMaxPacketSize);
    Captured([&] { fanned.DestinationFor(7, true, to); });
    EXPECT_EQ(sockets.Open(), 2u) << "with fan-out a controller's own";
  }
  EXPECT_EQ(sockets.Open(), 1u);
}

TEST(Udp, MirrorIsPointedElsewhereAndClosedThroughItsOneSocket) {
  Receiver first;
  Receiver second;
  Mirror mirror;
  UdpDestination was;
  EXPECT_FALSE(mirror.Current(&was));
  Captured([&] { ASSERT_TRUE(mirror.Open("127.0.0.1", first.Port(), 1, "")); });
  ASSERT_TRUE(mirror.Current(&was));
  EXPECT_EQ(ntohs(was.address.sin_port), first.Port());
  EXPECT_EQ(Captured([&] { EXPECT_FALSE(mirror.Open("nowhere", second.Port(), 1, "")); }),
            "Error converting copy to ip address nowhere.\n");
  Captured([&] { ASSERT_TRUE(mirror.Open("127.0.0.1", second.Port(), 1, "")); });
  UdpDestination is;
  ASSERT_TRUE(mirror.Current(&is));
  EXPECT_EQ(is.socket, was.socket);
  EXPECT_EQ(ntohs(is.address.sin_port), second.Port());
  mirror.Close();
  EXPECT_FALSE(mirror.Current(&is));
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
    // Cut as a plain receive would; of a datagram longer than any frame only the part a
    // packet has room for is kept.
    EXPECT_EQ(batch->Length(i), static_cast<int>(std::min<size_t>(sent[i].size(), ReceiveBatch::kDatagramRoom)));
    size_t kept = std::min<size_t>(sent[i].size(), E131::kMaxPacketSize);
    EXPECT_EQ(Bytes(batch->Data(i), batch->Data(i) + kept), Bytes(sent[i].begin(), sent[i].begin() + kept));
    char source[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &batch->Source(i).sin_addr, source, sizeof source);
    EXPECT_EQ(std::string(source), "127.0.0." + std::to_string(2 + i));
  }
  SendTo(listening.Port(), sent[2]);
  EXPECT_EQ(batch->Receive(listening.Socket(), false), 1);
  EXPECT_EQ(batch->Length(0), 1);

  // A datagram taken away by exchanging packets keeps its bytes: the next one lands in
  // the store the batch got in its place.
  batch->Taken(0)->Received(batch->Length(0));
  Packet kept(nullptr, 0);
  kept.Swap(batch->Taken(0));
  SendTo(listening.Port(), Bytes(5, 4));
  EXPECT_EQ(batch->Receive(listening.Socket(), false), 1);
  EXPECT_EQ(Bytes(batch->Data(0), batch->Data(0) + batch->Length(0)), Bytes(5, 4));
  EXPECT_EQ(kept.Buffer(false)[0], 3);
  EXPECT_TRUE(batch->Taken(0)->Holds(batch->Data(0)));
}

// A datagram that is never filed (refused, or read as something else) still leaves a clean
// store: its bytes must not stand behind the end of the next, shorter datagram.
TEST(Udp, ReceiveBatchLeavesNothingOfAnUnfiledDatagramBehindTheNext) {
  Receiver listening;
  auto batch = std::make_unique<ReceiveBatch>();
  SendTo(listening.Port(), Bytes(E131::kMaxPacketSize, 7));
  ASSERT_EQ(batch->Receive(listening.Socket(), false), 1);
  SendTo(listening.Port(), Bytes(200, 1));
  ASSERT_EQ(batch->Receive(listening.Socket(), false), 1);
  batch->Taken(0)->Received(batch->Length(0));
  const unsigned char* store = batch->Taken(0)->Buffer(false);
  EXPECT_EQ(Bytes(store + 200, store + E131::kMaxPacketSize), Bytes(E131::kMaxPacketSize - 200, 0));
}

// A window of a second, so that what it takes and what it does not is plain however slow
// the machine: the margins are far from it.
TEST(Udp, AReceiveWindowTakesWhatCameWithinItUnlessTheLastDrainWasFull) {
  constexpr int kWindowMicros = 1000000;
  Receiver listening;
  auto batch = std::make_unique<ReceiveBatch>();
  std::thread later([&] {
    SendTo(listening.Port(), Bytes(1, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    SendTo(listening.Port(), Bytes(1, 2));
  });
  EXPECT_EQ(batch->Receive(listening.Socket(), false, kWindowMicros), 2) << "one call for both";
  later.join();
  EXPECT_EQ(batch->Data(1)[0], 2);

  // A batch filled at once waits for nothing, and neither does the receive after it.
  for (int i = 0; i < ReceiveBatch::kCapacity + 3; ++i) SendTo(listening.Port(), Bytes(1, 3));
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(batch->Receive(listening.Socket(), false, kWindowMicros), ReceiveBatch::kCapacity);
  EXPECT_EQ(batch->Receive(listening.Socket(), false, kWindowMicros), 3);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(kWindowMicros / 2000));
}

// An empty batch sends nothing, and so nothing can have refused it: a flush with nothing
// queued must not leave whatever the caller's record held.
TEST(Udp, AnEmptyBatchReportsNoRefusal) {
  Receiver controller;
  UdpDestination destination;
  OpenUdpDestination("127.0.0.1", controller.Port(), 1, true, &destination);
  HandOutBatch batch;
  SendCounters counters;
  HandOutBatch::Failures failures;
  memset(&failures, 0x55, sizeof failures);
  EXPECT_EQ(batch.Send(destination, &destination, &counters, &failures), 0);
  EXPECT_EQ(failures.runsRefusedByDestination, 0);
  EXPECT_EQ(failures.runsRefusedByMirror, 0);
  close(destination.socket);
}
}  // namespace
