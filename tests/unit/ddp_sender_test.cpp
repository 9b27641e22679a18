// The DDP packets a frame becomes: headers, offsets, PUSH and sequence numbers.
#include "ddp_sender.h"

#include <gtest/gtest.h>

#include <vector>

#include "ddp_header.h"
#include "packets.h"

namespace {
// The levels of one universe as the sequencer sends them.
Bytes Levels(int universe, int slots, uint8_t level) { return E131Packet(universe, slots, level); }

// Drains the sender: Next is called until Pending turns false, so a second call returns only what
// was placed since. Each packet is copied into its own vector, so the checks do not depend on the
// sender's memory after a later Next.
std::vector<Bytes> Frame(DdpSender* sender) {
  std::vector<Bytes> packets;
  while (sender->Pending()) {
    int length = 0;
    const unsigned char* packet = sender->Next(&length);
    packets.emplace_back(packet, packet + length);
  }
  return packets;
}

TEST(DdpPackets, HeaderFieldsOffsetsAndPushOnTheLastPacket) {
  // Three shares of 510 octets make 1530, cut at 599 per packet: 599 + 599 + 332.
  DdpSender sender(3, 510, 599);
  for (size_t i = 0; i < 3; ++i) {
    // A different level for each index (10, 11, 12) shows which universe an octet came from; the
    // index given to Place, not the universe number in the packet, sets the position.
    Bytes levels = Levels(1, 510, static_cast<uint8_t>(10 + i));
    sender.Place(i, levels.data(), static_cast<int>(levels.size()));
  }
  std::vector<Bytes> packets = Frame(&sender);
  // Fatal, because the loop below indexes three-element arrays by packet.
  ASSERT_EQ(packets.size(), 3u);
  const uint32_t offsets[] = {0, 599, 1198};
  const int lengths[] = {599, 599, 332};
  for (size_t i = 0; i < packets.size(); ++i) {
    DdpHeader header = HeaderOf(packets[i].data());
    EXPECT_EQ(header.flags, i == 2 ? kVersion1 | kPush : kVersion1) << i;
    EXPECT_EQ(header.sequence, static_cast<int>(i) + 1);
    EXPECT_EQ(header.dataType, 0);
    EXPECT_EQ(header.destination, 1);
    EXPECT_EQ(header.offset, offsets[i]);
    EXPECT_EQ(header.length, lengths[i]);
    EXPECT_EQ(packets[i].size(), kHeaderLength + static_cast<size_t>(lengths[i]));
  }
  // Packets are not cut at universe boundaries: the first carries all 510 octets of index 0 and
  // then 89 of index 1.
  EXPECT_EQ(packets[0][kHeaderLength + 509], 10) << "the last octet of the first universe";
  EXPECT_EQ(packets[0][kHeaderLength + 510], 11) << "the first octet of the second";
  EXPECT_EQ(sender.Packets(), 3);
  EXPECT_EQ(sender.Pushes(), 1);
}

TEST(DdpPackets, SequenceCyclesOneToFifteenAcrossFrames) {
  // One octet per packet makes 20 packets a frame, so the numbers wrap within a frame, and the
  // second frame carries on at 6 instead of starting again at 1.
  DdpSender sender(1, 20, 1);
  std::vector<int> sequences;
  for (int frame = 0; frame < 2; ++frame) {
    Bytes levels = Levels(1, 20, 1);
    sender.Place(0, levels.data(), static_cast<int>(levels.size()));
    for (const Bytes& packet : Frame(&sender)) sequences.push_back(packet[1]);
  }
  ASSERT_EQ(sequences.size(), 40u);
  for (size_t i = 0; i < sequences.size(); ++i) EXPECT_EQ(sequences[i], static_cast<int>(i % 15) + 1) << i;
}

// Only what a pass handed out is sent: runs that do not touch go in packets of their own,
// and data that is not levels changes nothing.
TEST(DdpPackets, OnlyTheRangesHandedOutAreSent) {
  DdpSender sender(4, 510, 1440);
  Bytes shortUniverse = Levels(1, 500, 1);
  Bytes full = Levels(2, 510, 2);
  Bytes alternate = Levels(3, 510, 3);
  alternate[Wire::kFirstSlotOffset - 1] = 0xDD;  // the start code of per-slot priorities
  // Fills octets 0 to 499 of a 510-octet share. The gap up to 510 is what splits the packets,
  // since both runs together, 1010 octets, would fit in 1440.
  sender.Place(0, shortUniverse.data(), static_cast<int>(shortUniverse.size()));
  sender.Place(1, full.data(), static_cast<int>(full.size()));
  sender.Place(2, alternate.data(), static_cast<int>(alternate.size()));
  std::vector<Bytes> packets = Frame(&sender);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(HeaderOf(packets[0].data()).offset, 0u);
  EXPECT_EQ(HeaderOf(packets[0].data()).length, 500);
  EXPECT_EQ(HeaderOf(packets[0].data()).flags, kVersion1);
  EXPECT_EQ(HeaderOf(packets[1].data()).offset, 510u);
  EXPECT_EQ(HeaderOf(packets[1].data()).length, 510);
  // PUSH marks the last packet actually sent, though indexes 2 and 3 gave no levels.
  EXPECT_EQ(HeaderOf(packets[1].data()).flags, kVersion1 | kPush);

  // A second frame on the same sender: the ranges already sent do not come out again.
  Bytes alone = Levels(4, 512, 4);
  sender.Place(3, alone.data(), static_cast<int>(alone.size()));
  packets = Frame(&sender);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(HeaderOf(packets[0].data()).offset, 3 * 510u);
  EXPECT_EQ(HeaderOf(packets[0].data()).length, 510) << "slots past the share are not sent";
}
}  // namespace
