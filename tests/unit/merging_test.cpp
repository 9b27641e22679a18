// The intake's side of merging, on the test's clock: merged frames leave under Veltrane's
// own source, a silent sender is lost once its time is up and not before, and the intake is
// asked to look for silent senders only while there is one to lose.
#include "merging.h"

#include <gtest/gtest.h>

#include <vector>

#include "packet.h"
#include "packets.h"
#include "universe.h"
#include "universe_table.h"

namespace {
const unsigned char kOwnCid[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

struct Fixture {
  Fixture() {
    universe = table.FindOrCreate(1, UniverseOwner{1});
    merging = std::make_unique<Merging>(&table, 1000, kOwnCid, "Veltrane", [this](Universe*, Packet* frame) {
      stored.push_back(Bytes(frame->Buffer(false), frame->Buffer(false) + frame->Size(false, false)));
    });
  }
  void Hear(const Bytes& bytes, int64_t nowMillis) {
    Packet packet(bytes.data(), static_cast<int>(bytes.size()));
    merging->File(universe, &packet, nowMillis);
  }

  UniverseTable table{-1};
  Universe* universe;
  std::unique_ptr<Merging> merging;
  std::vector<Bytes> stored;
};

TEST(Merging, ASilentSenderIsLostOnceItsTimeIsUpAndTheNextTakesOver) {
  Fixture fixture;
  EXPECT_EQ(fixture.merging->WaitMillis(), 0) << "no sender to lose: the intake may wait for ever";
  fixture.Hear(FromSender(E131Packet(1, 4, 90), 1, 100, "main"), 1000);
  fixture.Hear(FromSender(E131Packet(1, 4, 30), 2, 50, "backup"), 1000);
  ASSERT_FALSE(fixture.stored.empty());
  const Bytes& first = fixture.stored.back();
  EXPECT_EQ(Bytes(first.begin() + Wire::kCidOffset, first.begin() + Wire::kCidOffset + 16),
            Bytes(kOwnCid, kOwnCid + 16))
      << "merged frames leave under the own source";
  EXPECT_EQ(first[Wire::kFirstSlotOffset], 90) << "the higher priority";
  EXPECT_EQ(fixture.merging->WaitMillis(), 100) << "a tenth of the time-out";

  for (int64_t at = 1200; at <= 2000; at += 200) {
    fixture.Hear(FromSender(E131Packet(1, 4, 30, static_cast<uint8_t>(at / 200)), 2, 50, "backup"), at);
  }
  size_t before = fixture.stored.size();
  fixture.merging->ExpireDue(1999);
  EXPECT_EQ(fixture.stored.size(), before) << "main's second is not up yet";
  fixture.merging->ExpireDue(2001);
  ASSERT_GT(fixture.stored.size(), before);
  EXPECT_EQ(fixture.stored.back()[Wire::kFirstSlotOffset], 30) << "the backup's levels, at once";
  fixture.merging->ExpireDue(3001);
  EXPECT_EQ(fixture.merging->WaitMillis(), 0) << "every sender lost";
}
}  // namespace
