// A controller's way out, over loopback: hand-outs queued by a burst leave in the order they
// were sent when the batch is flushed, the controller's own datagrams behind the hand-outs
// before them, and each datagram once more to the mirror.
#include "delivery.h"

#include <gtest/gtest.h>

#include <vector>

#include "network.h"
#include "packet.h"
#include "packets.h"
#include "udp.h"
#include "universe.h"
#include "universe_table.h"

namespace {
TEST(Delivery, ABatchLeavesInOrderOwnDatagramsInTheirPlaceAndEachOnceMoreToTheMirror) {
  Receiver controller;
  Receiver mirrored;
  Mirror mirror;
  ASSERT_TRUE(mirror.Open("127.0.0.1", mirrored.Port(), 1, "\n"));
  Delivery delivery({1, 0, false, "127.0.0.1", controller.Port(), 1, nullptr, 0}, nullptr, &mirror,
                    E131::kMaxPacketSize);
  delivery.Open();
  delivery.SetBatchLimit(HandOutBatch::kCapacity);
  UniverseTable table(-1);
  Universe* universe = table.FindOrCreate(1, UniverseOwner{1});
  const UdpDestination* destination = delivery.DestinationFor(1, false, {});
  std::vector<Bytes> sent;
  for (uint8_t level : {10, 20, 30}) {
    sent.push_back(E131Packet(1, 4, level));
    Packet* room = delivery.Room();
    ASSERT_NE(room, nullptr);
    room->Assign(sent.back().data(), static_cast<int>(sent.back().size()));
    delivery.Send(*universe, destination, room->Buffer(false), room->Size(false, false));
    if (level == 20) {
      Bytes own = {'o', 'w', 'n'};
      delivery.SendOwn(own.data(), static_cast<int>(own.size()));
      sent.push_back(own);
    }
  }
  Bytes data;
  EXPECT_FALSE(controller.Receive(&data, 100)) << "queued until the flush";
  delivery.Flush();
  for (Receiver* receiver : {&controller, &mirrored}) {
    std::vector<Bytes> arrived = receiver->ReceiveAll(300);
    EXPECT_EQ(arrived, sent);
  }
  EXPECT_EQ(delivery.Sent().datagrams.load(), 4);
  EXPECT_EQ(delivery.Sent().errors.load(), 0);
}
}  // namespace
