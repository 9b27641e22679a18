// The ArtDmx a hand-out becomes: its header field by field, its padding and its numbering.
#include "artnet_sender.h"

#include <gtest/gtest.h>

#include <vector>

#include "artnet_packets.h"
#include "packets.h"

namespace {
constexpr size_t kRoom = 638;  // a hand-out's packet: headers and 512 slots

// A hand-out of `slots` slots at `level` in a packet's room, and its length.
struct HandOut {
  HandOut(int slots, uint8_t level, uint8_t startCode = 0) : bytes(E131Packet(1, slots, level)) {
    bytes[125] = startCode;
    length = static_cast<int>(bytes.size());
    bytes.resize(kRoom, 0xEE);  // what an earlier, longer hand-out left behind
  }
  Bytes bytes;
  int length;
};

Bytes Rewritten(ArtNetSender* sender, size_t output, HandOut* handOut) {
  int length = handOut->length;
  unsigned char* dmx = sender->Rewrite(output, handOut->bytes.data(), &length);
  return dmx == nullptr ? Bytes{} : Bytes(dmx, dmx + length);
}

struct DmxCase {
  const char* name;
  int portAddress;
  int slots;
  int length;  // the Length field: even, at least 2
};

class ArtDmxOut : public ::testing::TestWithParam<DmxCase> {};

TEST_P(ArtDmxOut, HeaderFieldsAndPaddedData) {
  const DmxCase& c = GetParam();
  ArtNetSender sender({c.portAddress}, {});
  HandOut handOut(c.slots, 0x41);
  int length = handOut.length;
  unsigned char* dmx = sender.Rewrite(0, handOut.bytes.data(), &length);
  ASSERT_NE(dmx, nullptr);
  EXPECT_EQ(dmx, handOut.bytes.data() + 126 - 18) << "rewritten where it lies, the levels unmoved";
  ArtDmxFields fields;
  ASSERT_TRUE(ReadArtDmxFields(Bytes(dmx, dmx + length), &fields));
  EXPECT_EQ(fields.version, 14);
  EXPECT_EQ(fields.sequence, 1);
  EXPECT_EQ(fields.physical, 0);
  EXPECT_EQ(fields.portAddress, c.portAddress);
  EXPECT_EQ(fields.length, c.length);
  ASSERT_EQ(fields.data.size(), static_cast<size_t>(c.length));
  for (int slot = 0; slot < c.length; ++slot) EXPECT_EQ(fields.data[slot], slot < c.slots ? 0x41 : 0) << slot;
  EXPECT_EQ(sender.Dmx(), 1);
}

INSTANTIATE_TEST_SUITE_P(Fields, ArtDmxOut,
                         ::testing::Values(DmxCase{"FullUniverse", 0, 512, 512}, DmxCase{"OddPadded", 1, 171, 172},
                                           DmxCase{"OneSlotMadeTwo", 0x123, 1, 2},
                                           DmxCase{"NetAndSubNet", 2 << 8 | 3 << 4 | 4, 510, 510},
                                           DmxCase{"HighestPortAddress", 0x7FFF, 511, 512}),
                         [](const auto& info) { return info.param.name; });

// Each Port-Address numbers on its own, 1 to 255 and round again without 0, from a number
// that outlives the sender: a successor goes on where it stood.
TEST(ArtDmxSequence, PerPortAddressFromOneToTwoFiftyFiveWithoutZero) {
  unsigned char kept = 0;
  std::vector<int> first;
  {
    ArtNetSender sender({7, 8}, {&kept, nullptr});
    for (int i = 0; i < 300; ++i) {
      HandOut handOut(4, 1);
      first.push_back(Rewritten(&sender, 0, &handOut)[12]);
    }
    HandOut other(4, 1);
    EXPECT_EQ(Rewritten(&sender, 1, &other)[12], 1) << "Port-Address 8 numbers on its own";
  }
  for (size_t i = 0; i < first.size(); ++i) ASSERT_EQ(first[i], static_cast<int>(i % 255) + 1) << i;
  ArtNetSender successor({7}, {&kept});
  HandOut handOut(4, 1);
  EXPECT_EQ(Rewritten(&successor, 0, &handOut)[12], 300 % 255 + 1);
}

// An ArtDmx carries levels alone: data with another start code, and a start code without
// slots, whose shortest ArtDmx would set two channels the sequencer never sent.
TEST(ArtDmxOut, FramesWithoutLevelsAreCountedNotSent) {
  ArtNetSender sender({0}, {});
  HandOut priorities(8, 1, 0xDD);
  HandOut startCodeAlone(0, 0);
  for (HandOut* handOut : {&priorities, &startCodeAlone}) {
    int length = handOut->length;
    EXPECT_EQ(sender.Rewrite(0, handOut->bytes.data(), &length), nullptr);
  }
  EXPECT_EQ(sender.NotLevels(), 2);
  EXPECT_EQ(sender.Dmx(), 0);
  HandOut levels(8, 1);
  EXPECT_EQ(Rewritten(&sender, 0, &levels)[12], 1) << "what was not sent took no number";
}
}  // namespace
