/*
 * Checks how a Packet keeps one E1.31 datagram in two forms, the full one as received and a
 * minimal one with a four-octet header. Most tests build a datagram with E131Packet, turn it into
 * a Packet through Make, change it by one or two calls and then compare sizes, single octets or
 * printed lines. ExpectFormsInStep is the shared check that both forms still agree, and it runs
 * after most kinds of change. Printed messages are part of what is tested, so stdout is captured
 * around calls that may print. The last tests cover synchronization packets, read and written by
 * free functions, and the sync address within a data packet.
 */
#include "packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>

#include "e131_sync.h"
#include "process.h"

using namespace E131;

namespace {
// The constructor has to copy the octets, since many callers pass a temporary Bytes that is gone
// once the statement ends. The Packet is returned as an unnamed value and so built in place,
// without a copy; the test that counts allocation messages relies on that.
Packet Make(const Bytes& bytes) { return Packet(bytes.data(), static_cast<int>(bytes.size())); }

// The minimal-header form must always be the header twin of the full form followed by
// the full form's bytes from the start code to the end of the datagram.
void ExpectFormsInStep(const Packet& packet) {
  const unsigned char* full = packet.Buffer(false);
  const unsigned char* minimal = packet.Buffer(true);
  int size = packet.Size(false, false);
  EXPECT_EQ(minimal[0], kMinimalMarker);
  EXPECT_EQ(minimal[1], full[kSequenceOffset]);
  EXPECT_EQ(minimal[2], full[kUniverseOffset]);
  EXPECT_EQ(minimal[3], full[kUniverseOffset + 1]);
  // From the start code on, the two forms differ only by a fixed shift. It is 121 octets, as 638
  // against 517 shows, so the start code at octet 125 of the full form is octet 4 of the minimal
  // one.
  for (int offset = kStartCodeOffset; offset < size; ++offset) {
    ASSERT_EQ(minimal[offset - kMinimalShrink], full[offset]) << "at octet " << offset;
  }
  // Octets past the datagram must be zero because IsSame may read them when the other packet is
  // longer, and because a reused packet must not show the rest of an earlier, longer datagram.
  for (int offset = size; offset < kMaxPacketSize; ++offset) ASSERT_EQ(full[offset], 0) << "behind the datagram";
  // For a datagram shorter than 125 octets the subtraction would land inside the four header
  // octets, which are not zero, so the check starts behind the header at the earliest.
  for (int offset = std::max(size - kMinimalShrink, kMinimalHeaderLength); offset < kMinimalMaxSize; ++offset) {
    ASSERT_EQ(minimal[offset], 0) << "behind the minimal form";
  }
}

// `printed` is the exact text expected on stdout. Lengths of 0 and 124 are refused silently, while
// a negative length or one above 638 is refused with a message.
struct ValidityCase {
  int length;
  bool valid;
  const char* printed;
};

class PacketValidity : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(PacketValidity, AcceptsOnlyE131LengthsWithTheIdentifier) {
  Bytes bytes = E131Packet(1, 512, 9);
  // The buffer gets exactly the length under test: cut when shorter than 638, filled with zeros
  // when longer. A vector cannot have -1 elements, so that case uses an empty one and hands only
  // the constructor the negative length.
  bytes.resize(std::max(GetParam().length, 0), 0);
  testing::internal::CaptureStdout();
  Packet packet(bytes.data(), GetParam().length);
  EXPECT_EQ(packet.Valid(), GetParam().valid);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), GetParam().printed);
}

INSTANTIATE_TEST_SUITE_P(Lengths, PacketValidity,
                         ::testing::Values(ValidityCase{0, false, ""}, ValidityCase{124, false, ""},
                                           ValidityCase{125, true, ""}, ValidityCase{126, true, ""},
                                           ValidityCase{638, true, ""},
                                           ValidityCase{639, false, "Invalid packet size: 639.\n"},
                                           ValidityCase{1500, false, "Invalid packet size: 1500.\n"},
                                           ValidityCase{-1, false, "Invalid packet size: -1.\n"}));

TEST(Packet, WrongIdentifierByteIsReported) {
  // The four positions are the first and last characters of the identifier and the first and last
  // of the zeros that pad it to 12 octets, so a comparison that stopped at the first zero would
  // fail here.
  for (int offset : {kIdentifierOffset, kIdentifierOffset + 8, kIdentifierOffset + 9, kIdentifierOffset + 11}) {
    Bytes bytes = E131Packet(1, 10, 0);
    bytes[offset] ^= 0x20;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Make(bytes).Valid()) << offset;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Packet invalid.\n");
  }
}

TEST(Packet, ReadsUniverseMostSignificantByteFirst) {
  // 258 is 0x0102 and would read as 513 with the octets swapped. 65535 shows that neither octet is
  // taken as a signed value.
  EXPECT_EQ(Make(E131Packet(258, 1, 0)).Universe(), 258);
  EXPECT_EQ(Make(E131Packet(65535, 1, 0)).Universe(), 65535);
}

// `trailing` is the count given to SetTrailingSame, and the trimmed sizes are smaller by just
// that. With 200 octets and 9 trailing, the full form goes from 200 to 191 and the minimal one
// from 79 to 70.
struct SizeCase {
  int length;
  int trailing;
  int full;
  int fullTrimmed;
  int minimal;
  int minimalTrimmed;
};

TEST(Packet, SizesOfBothFormsWithAndWithoutTrimming) {
  for (const SizeCase& c : {SizeCase{638, 0, 638, 638, 517, 517}, SizeCase{200, 9, 200, 191, 79, 70},
                            SizeCase{125, 0, 125, 125, 4, 4}, SizeCase{126, 0, 126, 126, 5, 5}}) {
    // Each case is cut from the same 512-slot datagram, so the sizes expected follow the length
    // handed to the constructor.
    Bytes bytes = E131Packet(3, 512, 7);
    bytes.resize(c.length);
    Packet packet = Make(bytes);
    packet.SetTrailingSame(c.trailing);
    EXPECT_EQ(packet.Size(false, false), c.full) << c.length;
    EXPECT_EQ(packet.Size(false, true), c.fullTrimmed) << c.length;
    EXPECT_EQ(packet.Size(true, false), c.minimal) << c.length;
    EXPECT_EQ(packet.Size(true, true), c.minimalTrimmed) << c.length;
    ExpectFormsInStep(packet);
  }
}

TEST(Packet, FullDatagramMinimalFormEndsWithSlot512) {
  Bytes bytes = E131Packet(0x1234, 512, 0);
  bytes[kSequenceOffset] = 42;
  bytes.back() = 0x77;
  Packet packet = Make(bytes);
  const unsigned char* minimal = packet.Buffer(true);
  EXPECT_EQ(minimal[1], 42);
  EXPECT_EQ(minimal[2], 0x12);
  EXPECT_EQ(minimal[3], 0x34);
  // The last octet of the minimal form is at index 516 and must be slot 512; a shift wrong by one
  // would lose it or read a zero.
  EXPECT_EQ(minimal[packet.Size(true, false) - 1], 0x77);
  EXPECT_EQ(memcmp(packet.Buffer(false), bytes.data(), bytes.size()), 0);
}

TEST(Packet, SequenceNumberIsSetInBothFormsAndSurvivesCopies) {
  Packet packet = Make(E131Packet(1, 512, 3));
  packet.SetSequenceNo(7);
  EXPECT_EQ(packet.SequenceNo(), 7);
  ExpectFormsInStep(packet);
  Packet copy(&packet);
  EXPECT_EQ(copy.SequenceNo(), 7);
  ExpectFormsInStep(copy);
}

// Changes go both ways, first to the copy and then to the original, so buffers shared between the
// two would show in either direction.
TEST(Packet, CopiesAreIndependent) {
  Packet original = Make(E131Packet(1, 30, 200));
  Packet copy(&original);
  copy.AdjustData(0, 255);
  copy.SetSequenceNo(9);
  EXPECT_EQ(original.Buffer(false)[kFirstSlotOffset], 200);
  EXPECT_EQ(original.SequenceNo(), 0);
  original.AdjustData(128, 255);
  EXPECT_EQ(copy.Buffer(false)[kFirstSlotOffset], 0);
  ExpectFormsInStep(original);
  ExpectFormsInStep(copy);
}

TEST(Packet, SwapExchangesWholeDatagrams) {
  Packet longer = Make(E131Packet(3, 512, 7));
  Packet shorter = Make(E131Packet(4, 30, 9));
  shorter.Swap(&longer);
  EXPECT_EQ(shorter.Universe(), 3);
  EXPECT_EQ(shorter.Size(false, false), kFirstSlotOffset + 512);
  EXPECT_EQ(longer.Universe(), 4);
  // The first slot of the minimal form comes after its header and the start code, hence the added
  // 1.
  EXPECT_EQ(longer.Buffer(true)[kMinimalHeaderLength + 1], 9);
  ExpectFormsInStep(shorter);
  ExpectFormsInStep(longer);
  // A packet swapped out is reused like any other.
  longer.CopyFrom(&shorter);
  EXPECT_EQ(longer.Universe(), 3);
  ExpectFormsInStep(longer);
}

// IsSame compares over the length of the packet it is called on, so it is not symmetric. The
// 200-octet packet matches the 300-octet one, but the other way round octets 200 to 299 hold 5
// against zeros, and match only once they are zero too.
TEST(Packet, ShorterPacketComparesAgainstZeroFill) {
  Bytes longer = E131Packet(1, 300 - kFirstSlotOffset, 5);
  Bytes shorter(longer.begin(), longer.begin() + 200);
  Packet longPacket = Make(longer);
  EXPECT_TRUE(Make(shorter).IsSame(&longPacket));
  Packet shortPacket = Make(shorter);
  EXPECT_FALSE(Make(longer).IsSame(&shortPacket));
  std::fill(longer.begin() + 200, longer.end(), 0);
  EXPECT_TRUE(Make(longer).IsSame(&shortPacket));
}

TEST(Packet, IsSameIgnoresHeadersButNotTheStartCode) {
  Bytes a = E131Packet(1, 20, 5);
  Bytes b = E131Packet(2, 20, 5, 99);
  Packet pb = Make(b);
  EXPECT_TRUE(Make(a).IsSame(&pb));
  b[kStartCodeOffset] = 0xDD;
  Packet changed = Make(b);
  EXPECT_FALSE(Make(a).IsSame(&changed));
  // 125 octets end just before the start code, so nothing is left to compare and the packet is the
  // same as any other.
  Packet empty = Packet(E131Packet(1, 0, 0).data(), 125);
  EXPECT_TRUE(empty.IsSame(&changed));
}

TEST(Packet, TrailingCountStopsAtLastChangedSlotInWholePixels) {
  Bytes base = E131Packet(1, 200 - kFirstSlotOffset, 1);
  Packet previous = Make(base);
  // The count is rounded down to a multiple of three slots. A last change at octet 194 of 200
  // leaves 5 equal octets behind it, which gives 3; one at 126 leaves 73, which gives 72.
  for (auto [lastChanged, expected] : {std::pair{199, 0}, {194, 3}, {193, 6}, {190, 9}, {126, 72}}) {
    Bytes now = base;
    now[lastChanged] = 2;
    EXPECT_EQ(Make(now).CountIdenticalTrailingBytes(&previous), expected) << lastChanged;
  }
  Bytes startCode = base;
  startCode[kStartCodeOffset] = 0xDD;
  // A different start code gives 0 although all 74 slots are equal. So does a frame with no change
  // at all, and so does one of another length.
  EXPECT_EQ(Make(startCode).CountIdenticalTrailingBytes(&previous), 0);
  EXPECT_EQ(Make(base).CountIdenticalTrailingBytes(&previous), 0);
  Packet other = Make(E131Packet(1, 10, 1));
  EXPECT_EQ(Make(base).CountIdenticalTrailingBytes(&other), 0);

  Bytes full = E131Packet(1, 512, 1);
  Packet fullPrevious = Make(full);
  full[kFirstSlotOffset] = 2;
  // 511 slots follow the changed one, and 511 rounded down to whole pixels is 510.
  EXPECT_EQ(Make(full).CountIdenticalTrailingBytes(&fullPrevious), 510);
}

// Wherever the last change falls, near a word's edge or not, in datagrams of any length.
TEST(Packet, TrailingCountFindsTheLastChangeAnywhere) {
  for (int slots : {1, 2, 7, 8, 9, 15, 16, 17, 100, 512}) {
    Bytes base = E131Packet(1, slots, 1);
    Packet previous = Make(base);
    int size = static_cast<int>(base.size());
    for (int lastChanged = kFirstSlotOffset; lastChanged < size; ++lastChanged) {
      Bytes now = base;
      now[lastChanged] = 2;
      // When the last change is the first slot itself, this overwrites the 2 with 3, which still
      // differs from the 1 in `previous`.
      now[kFirstSlotOffset] = 3;  // a change before it must not matter
      int after = size - 1 - lastChanged;
      EXPECT_EQ(Make(now).CountIdenticalTrailingBytes(&previous), after - after % 3)
          << slots << " slots, last change at " << lastChanged;
    }
  }
}

TEST(Packet, TrailingCountOutsideTheSlotRangeIsRefused) {
  Packet packet = Make(E131Packet(1, 512, 1));
  for (auto [count, printed, stored] : {std::tuple{513, "Odd ... trailing same invalid 513.\n", 0},
                                        {-1, "Odd ... trailing same invalid -1.\n", 0},
                                        {512, "", 512}}) {
    testing::internal::CaptureStdout();
    packet.SetTrailingSame(count);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), printed);
    // A refused count leaves the trimmed size at the full 638. The accepted 512 brings it down to
    // 126, the headers and the start code alone.
    EXPECT_EQ(packet.Size(false, true), 638 - stored);
  }
}

TEST(Packet, BrightnessScalesEveryByteFromTheStartCode) {
  Bytes bytes = E131Packet(1, 4, 0);
  bytes[kStartCodeOffset] = 0xDD;
  const uint8_t levels[] = {255, 200, 100, 1};
  memcpy(bytes.data() + kFirstSlotOffset, levels, 4);
  // The first expected value is the start code, which is scaled like a slot. The results match
  // value times brightness over 255, rounded down: 221 * 128 / 255 is 110.9 and gives 110, and 1
  // gives 0.
  for (auto [brightness, expected] : {std::pair{128, std::vector<int>{110, 128, 100, 50, 0}},
                                      {0, {0, 0, 0, 0, 0}},
                                      {255, {0xDD, 255, 200, 100, 1}}}) {
    Packet packet = Make(bytes);
    packet.AdjustData(brightness, 255);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(packet.Buffer(false)[kStartCodeOffset + i], expected[i]) << brightness;
    ExpectFormsInStep(packet);
  }
}

TEST(Packet, WhiteAdjustmentReplacesOnlyWholeFullWhitePixels) {
  Bytes bytes = E131Packet(1, 11, 0);
  // Pixels are counted in threes from the first slot. Only the first is white in all three; the
  // second ends in 254, the third begins with 0, and the last two slots make no whole pixel, so
  // the four 255s in a row at the end stay.
  const uint8_t slots[] = {255, 255, 255, 255, 255, 254, 0, 255, 255, 255, 255};
  memcpy(bytes.data() + kFirstSlotOffset, slots, sizeof slots);
  Packet packet = Make(bytes);
  packet.AdjustData(255, 200);
  const uint8_t expected[] = {200, 200, 200, 255, 255, 254, 0, 255, 255, 255, 255};
  EXPECT_EQ(memcmp(packet.Buffer(false) + kFirstSlotOffset, expected, sizeof expected), 0);
  ExpectFormsInStep(packet);

  Packet full = Make(E131Packet(1, 512, 255));
  full.AdjustData(255, 100);
  // 512 slots hold 170 whole pixels, slots 0 to 509, and the two left over keep their 255.
  EXPECT_EQ(full.Buffer(false)[kFirstSlotOffset + 509], 100);
  EXPECT_EQ(full.Buffer(false)[kFirstSlotOffset + 510], 255);
  EXPECT_EQ(full.Buffer(false)[kFirstSlotOffset + 511], 255);

  // At brightness 254 a white pixel comes out as 254, not 100: the white adjustment does not touch
  // white that has been dimmed.
  Packet dimmed = Make(E131Packet(1, 3, 255));
  dimmed.AdjustData(254, 100);
  EXPECT_EQ(dimmed.Buffer(false)[kFirstSlotOffset], 254);
}

TEST(Packet, StoresThatCannotBeObtainedLeaveAHarmlessEmptyPacket) {
  auto saved = Packet::allocateStores;
  // `allocateStores` is static and so shared by all packets; while this stands in for it, each
  // packet made here fails to get its stores.
  Packet::allocateStores = [](size_t, size_t) -> void* { return nullptr; };
  Bytes bytes = E131Packet(5, 512, 9);
  testing::internal::CaptureStdout();
  Packet packet = Make(bytes);
  Packet copy(&packet);
  std::string printed = testing::internal::GetCapturedStdout();
  // Restored before the first check and before `real` is made, which needs its stores. No
  // assertion that could leave the test early may come in between, or later tests would find the
  // failing function.
  Packet::allocateStores = saved;

  EXPECT_EQ(printed, "Error allocating memory for packet.\nError allocating memory for packet.\n");
  Packet real = Make(bytes);
  for (Packet* empty : {&packet, &copy}) {
    EXPECT_FALSE(empty->HasStores());
    EXPECT_FALSE(empty->Valid());
    EXPECT_EQ(empty->Universe(), 0);
    EXPECT_EQ(empty->SequenceNo(), 0);
    EXPECT_EQ(empty->Size(false, false), 0);
    EXPECT_EQ(empty->Size(true, true), 0);
    EXPECT_EQ(empty->CountIdenticalTrailingBytes(&real), 0);
    EXPECT_EQ(real.CountIdenticalTrailingBytes(empty), 0);
    // The empty packet has size 0 and nothing to compare, so it matches anything, while `real`
    // finds no match in it.
    EXPECT_TRUE(empty->IsSame(&real));
    EXPECT_FALSE(real.IsSame(empty));
    // Nothing is expected of these two calls except that they return without touching stores that
    // are not there.
    empty->SetSequenceNo(3);
    empty->AdjustData(10, 10);
  }
}

// Every length the intake loop can hand over, of random bytes, is taken without harm
// (the sanitizer build checks the reads and writes).
TEST(Packet, RandomBytesOfEveryLengthAreHandledSafely) {
  // The fixed seed makes each run use the same octets and the same order of lengths.
  std::mt19937 random(1234);
  Bytes bytes(1500);
  Packet previous = Make(E131Packet(1, 512, 0));
  Packet reused = Make(E131Packet(9, 512, 0xFF));
  int differences = 0;
  testing::internal::CaptureStdout();
  std::vector<int> lengths(1501);
  std::iota(lengths.begin(), lengths.end(), 0);
  // Each length from 0 to 1500 comes once, in mixed order, so `previous` and `reused` keep going
  // from long datagrams to short ones and back, where leftovers would show.
  std::shuffle(lengths.begin(), lengths.end(), random);
  for (int length : lengths) {
    for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
    // The identifier ends at octet 16. Even lengths that can hold it get a right one, so that
    // random octets also pass that check; odd lengths keep random ones.
    if (length % 2 == 0 && length >= 16)
      memcpy(bytes.data() + kIdentifierOffset, Wire::kIdentifier, Wire::kIdentifierLength);
    Packet packet(bytes.data(), length);
    packet.Valid();
    packet.Universe();
    Packet copy(&packet);
    copy.SetTrailingSame(copy.CountIdenticalTrailingBytes(&previous));
    copy.SetSequenceNo(static_cast<unsigned char>(length));
    copy.AdjustData(static_cast<int>(random() % 256), static_cast<int>(random() % 256));
    copy.IsSame(&previous);
    previous.IsSame(&copy);
    if (copy.HasStores()) ExpectFormsInStep(copy);
    previous.CopyFrom(&packet);
    ExpectFormsInStep(previous);
    if (packet.HasStores()) {
      // The whole buffer is compared, not just the datagram, so octets left from an earlier,
      // longer one are caught as well.
      ASSERT_EQ(memcmp(previous.Buffer(false), packet.Buffer(false), kMaxPacketSize), 0) << "reused for " << length;
    }
    reused.Assign(bytes.data(), length);
    ExpectFormsInStep(reused);
    if (reused.Valid() != packet.Valid() || reused.Size(true, false) != packet.Size(true, false)) ++differences;
  }
  EXPECT_EQ(differences, 0) << "a reused packet reads like a new one";
  testing::internal::GetCapturedStdout();
}
}  // namespace

namespace {
struct SyncReadCase {
  const char* name;
  Bytes datagram;
  bool read;
};

// Takes the datagram by value, so kSync stays as it is and calls can be nested to change two
// octets.
Bytes Changed(Bytes bytes, size_t offset, uint8_t value) {
  bytes[offset] = value;
  return bytes;
}

class SyncRead : public ::testing::TestWithParam<SyncReadCase> {};

TEST_P(SyncRead, TakesOnlySynchronizationPacketsWithAnAddress) {
  const SyncReadCase& c = GetParam();
  SyncPacket packet;
  // Two octets can never give -1, so finding it afterwards proves that a refused datagram wrote no
  // address.
  packet.address = -1;
  ASSERT_EQ(ReadSyncPacket(c.datagram.data(), static_cast<int>(c.datagram.size()), &packet), c.read);
  if (c.read) {
    EXPECT_EQ(packet.address, 0x1234);
    EXPECT_EQ(packet.sequence, 99);
  } else {
    EXPECT_EQ(packet.address, -1) << "left untouched";
  }
}

const Bytes kSync = SyncPacketFor(0x1234, 99);

// Each refused case differs from the accepted datagram in one respect. For a zero address both
// octets must be cleared, since 0x1234 with only one cleared is still a valid address, 0x0034 or
// 0x1200.
INSTANTIATE_TEST_SUITE_P(Datagrams, SyncRead,
                         ::testing::Values(SyncReadCase{"Whole", kSync, true},
                                           SyncReadCase{"OctetShort", Bytes(kSync.begin(), kSync.end() - 1), false},
                                           SyncReadCase{"DataPacket",
                                                        WithSyncAddress(E131Packet(0x1234, 16, 1), 0x1234), false},
                                           SyncReadCase{"OtherIdentifier", Changed(kSync, 4, 'X'), false},
                                           SyncReadCase{"DiscoveryFramingVector", Changed(kSync, 43, 0x02), false},
                                           SyncReadCase{"AddressZero", Changed(Changed(kSync, 45, 0), 46, 0), false}),
                         [](const auto& info) { return info.param.name; });

TEST(SyncWrite, WritesWhatTheTestsOwnLayoutReads) {
  // Filled with 0xEE so that an octet WriteSyncPacket leaves out shows up in the comparison.
  Bytes written(E131Sync::kSize, 0xEE);
  const Bytes data = E131Packet(1, 16, 1);
  WriteSyncPacket(data.data() + Wire::kCidOffset, 99, 0x1234, written.data());
  EXPECT_EQ(written, kSync);
}

TEST(Packet, SyncAddressIsWrittenInTheFullFormOnly) {
  Bytes bytes = E131Packet(1, 16, 1);
  Packet packet = Make(bytes);
  packet.SetSyncAddress(0x0102);
  EXPECT_EQ(packet.SyncAddress(), 0x0102);
  EXPECT_EQ(packet.Buffer(false)[Wire::kSyncAddressOffset], 0x01);
  EXPECT_EQ(packet.Buffer(false)[Wire::kSyncAddressOffset + 1], 0x02);
  // The minimal header holds only marker, sequence number and universe, so setting the sync
  // address must leave that form unchanged.
  ExpectFormsInStep(packet);
}
}  // namespace
