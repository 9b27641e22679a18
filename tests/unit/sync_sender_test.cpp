// A controller's synchronization: its passes and the packet each one ends with.
#include "sync_sender.h"

#include <gtest/gtest.h>

#include <vector>

#include "outlet.h"
#include "packets.h"
#include "universe_table.h"

namespace {
// A pass holds its outlets, and ends with one synchronization packet under the CID of what
// it sent, numbered on from the destination's last, or with none when it sent nothing.
TEST(SyncSender, APassEndsWithOnePacketWhenItSentAnything) {
  UniverseTable table(-1);
  Outlet first(1, nullptr, 1);
  Outlet second(1, nullptr, 2);
  unsigned char sequence = 254;
  SyncSender sender(300, &table, {&first, &second}, &sequence);
  sender.Begin(0);
  EXPECT_TRUE(first.Held() && second.Held());
  sender.Conclude();
  EXPECT_FALSE(sender.Owed());
  EXPECT_FALSE(first.Held()) << "a pass that sent nothing ends at once";

  Bytes sent = FromSender(E131Packet(1, 4, 9), 0x5A, 100);
  std::vector<int> sequences;
  for (int pass = 0; pass < 2; ++pass) {
    sender.Begin(0);
    sender.NoteSent(sent.data());
    sender.Conclude();
    ASSERT_TRUE(sender.Owed());
    int length = 0;
    const unsigned char* packet = sender.Finish(&length);
    Bytes bytes(packet, packet + length);
    ASSERT_TRUE(IsSyncPacket(bytes));
    EXPECT_EQ(SyncAddressOf(bytes), 300);
    EXPECT_EQ(bytes[Wire::kCidOffset], 0x5A);
    sequences.push_back(bytes[Wire::kSyncSequenceOffset]);
  }
  EXPECT_EQ(sequences, (std::vector<int>{255, 0})) << "numbered on from the last, wrapping";
  EXPECT_EQ(sender.Sent(), 2);
  EXPECT_FALSE(first.Held() || second.Held());
}
}  // namespace
