// The forms a hand-out leaves in, and the kinds an E1.31 datagram is read as.
#include "wire_form.h"

#include <gtest/gtest.h>

#include <vector>

#include "e131_kind.h"
#include "packet.h"
#include "packets.h"

namespace {
// Six slots of two pixels, the second full white; four trailing slots unchanged.
Bytes Frame() {
  // The 126 octets up to and including the start code plus 6 slots make the 132 that an untrimmed
  // full form must keep.
  Bytes bytes = E131Packet(3, 6, 0);
  const uint8_t levels[] = {100, 50, 200, 255, 255, 255};
  std::copy(std::begin(levels), std::end(levels), bytes.begin() + Wire::kFirstSlotOffset);
  return bytes;
}

TEST(WireForm, EachFormLeavesWithItsOwnHeaderAdjustmentsAndLength) {
  struct Case {
    const char* name;
    WireForm form;
    size_t header;                // octets before the start code
    // Header, start code and slots together: 4 + 1 + 6 = 11 for the minimal form, 125 + 1 + 3 =
    // 129 once three slots are trimmed.
    int length;                   // what leaves
    std::vector<uint8_t> levels;  // the slots that leave
    // A value of -1 skips the check, as the minimal form does not have the field.
    int syncAddress;              // as the full form carries it, when it has the field
  };
  // Dimming scales each slot by brightness / 255, so 200 * 51 / 255 gives 40. The white value
  // replaces only a pixel whose three slots are all 255, so the lone 200 stays.
  for (const Case& c : std::vector<Case>{
           {"AsReceived", WireForm(false, false, 255, 255, 0), 125, 132, {100, 50, 200, 255, 255, 255}, 0},
           {"Minimal", WireForm(true, false, 255, 255, 0), 4, 11, {100, 50, 200, 255, 255, 255}, -1},
           {"TrimmedPixels", WireForm(false, true, 255, 255, 0), 125, 129, {100, 50, 200}, 0},
           {"Dimmed", WireForm(false, false, 51, 255, 0), 125, 132, {20, 10, 40, 51, 51, 51}, 0},
           {"WhiteReplaced", WireForm(false, false, 255, 128, 0), 125, 132, {100, 50, 200, 128, 128, 128}, 0},
           {"Synchronized", WireForm(false, false, 255, 255, 0x0203), 125, 132, {100, 50, 200, 255, 255, 255}, 0x0203},
       }) {
    Bytes bytes = Frame();
    Packet packet(bytes.data(), static_cast<int>(bytes.size()));
    // Set for every row, yet only the form built with trimming may drop these slots; the others
    // must still send all six.
    packet.SetTrailingSame(3);  // the white pixel is as it was
    int length = 0;
    const unsigned char* out = c.form.Finish(&packet, &length);
    EXPECT_EQ(length, c.length) << c.name;
    EXPECT_EQ(out[0] == E131::kMinimalMarker, c.header == 4) << c.name;
    // The start code sits right after the header, so the levels begin one octet further on.
    std::vector<uint8_t> levels(out + c.header + 1, out + length);
    EXPECT_EQ(levels, c.levels) << c.name;
    if (c.syncAddress >= 0) {
      EXPECT_EQ(out[Wire::kSyncAddressOffset] << 8 | out[Wire::kSyncAddressOffset + 1], c.syncAddress) << c.name;
    }
    // The Dimmed row tests this hardest: its first slot leaves as 20, so scaling in place would
    // show here.
    EXPECT_EQ(bytes[Wire::kFirstSlotOffset], 100) << "the received datagram is never touched";
  }
}

TEST(E131Kind, OnlyTheVectorsOfDataMakeData) {
  // Takes the datagram by value, so data itself stays intact for the other rows.
  auto with = [](Bytes bytes, size_t offset, uint8_t value) {
    bytes[offset] = value;
    return bytes;
  };
  Bytes data = E131Packet(1, 4, 9);
  Bytes shortData = data;
  // Octets 0 to 124 remain, so the start code at 125 is gone and the kind is kOther; with 124
  // octets it is kCutShort.
  shortData.resize(125);
  Bytes sync = SyncPacketFor(7, 1);
  // The changed vector lies within the first 60 octets, so even the copy cut to that length is
  // kOther, not kCutShort.
  Bytes other = with(data, Wire::kFramingVectorOffset + 3, 0x09);
  struct Case {
    const char* name;
    Bytes bytes;
    E131Kind kind;
  };
  // The identifier ends at octet 15: 10 octets cannot hold it and count as foreign, while 16 hold
  // it whole and count as cut short.
  for (const Case& c : std::vector<Case>{
           {"Data", data, E131Kind::kData},
           {"StartCodeCutOff", shortData, E131Kind::kOther},
           {"AnotherIdentifier", with(data, Wire::kIdentifierOffset, 'X'), E131Kind::kForeign},
           {"Synchronization", SyncPacketFor(7, 1), E131Kind::kSynchronization},
           {"AnotherFramingVector", with(data, Wire::kFramingVectorOffset + 3, 0x09), E131Kind::kOther},
           {"AnotherDmpVector", with(data, 117, 0x01), E131Kind::kOther},
           {"TooShortForTheIdentifier", Bytes(10, 0), E131Kind::kForeign},
           {"TheIdentifierAlone", Bytes(data.begin(), data.begin() + 16), E131Kind::kCutShort},
           {"CutBeforeTheStartCode", Bytes(data.begin(), data.begin() + 124), E131Kind::kCutShort},
           {"DataCutShort", Bytes(shortData.begin(), shortData.begin() + 60), E131Kind::kCutShort},
           {"AnotherFramingVectorShort", Bytes(other.begin(), other.begin() + 60), E131Kind::kOther},
           {"SynchronizationCutShort", Bytes(sync.begin(), sync.begin() + 40), E131Kind::kCutShort},
       }) {
    EXPECT_EQ(ClassifyE131(c.bytes.data(), static_cast<int>(c.bytes.size())), c.kind) << c.name;
  }
}

}  // namespace
