// The merge of one universe's senders: priority, the highest level at equal priority, the
// sequence rule, termination and silence.
#include "source_merge.h"

#include <gtest/gtest.h>

#include <vector>

#include "packet.h"
#include "packets.h"

namespace {
// Feeds hand-built packets to SourceMerge and compares the levels of the frame each one yields.
// Merge::Take wraps the bytes in a Packet, hands it over and turns the answer into levels, an
// empty vector standing for a null frame. Time is a plain number passed with each call, so a
// timeout is reached without waiting.
constexpr int64_t kTimeout = 1000;

// Hands the merge one packet from sender `cid` and says what frame came of it: the levels
// of its first `slots` slots, or nothing when the frame did not change.
struct Merge {
  std::vector<int> Take(const Bytes& bytes, int64_t nowMillis, int slots = 3) {
    Packet packet(bytes.data(), static_cast<int>(bytes.size()));
    return Levels(merge.Take(&packet, nowMillis), slots);
  }
  static std::vector<int> Levels(const Packet* frame, int slots = 3) {
    std::vector<int> levels;
    if (frame == nullptr) return levels;
    EXPECT_TRUE(LengthsMatch(Bytes(frame->Buffer(false), frame->Buffer(false) + frame->Size(false, false))));
    for (int slot = 0; slot < slots; ++slot) levels.push_back(frame->Buffer(false)[Wire::kFirstSlotOffset + slot]);
    return levels;
  }
  SourceMerge merge{1, kTimeout};
};

Bytes From(uint8_t cid, int priority, std::vector<uint8_t> levels, uint8_t sequence = 1, uint8_t options = 0) {
  Bytes packet = FromSender(E131Packet(1, static_cast<int>(levels.size()), 0, sequence), cid, priority,
                            "sender " + std::to_string(cid));
  for (size_t i = 0; i < levels.size(); ++i) packet[Wire::kFirstSlotOffset + i] = levels[i];
  packet[Wire::kOptionsOffset] = options;
  return packet;
}

using Levels = std::vector<int>;

TEST(SourceMerge, TheHighestPriorityWinsAndEqualPrioritiesMergeSlotBySlotOverTheLongestFrame) {
  Merge m;
  EXPECT_EQ(m.Take(From(1, 100, {10, 200, 30}), 0), (Levels{10, 200, 30}));
  EXPECT_EQ(m.Take(From(2, 50, {90, 90, 90}), 1), Levels{}) << "a lower priority changes nothing";
  // Senders 1 and 3 share priority 100, so each slot takes the higher level: 50 over 10, 200 over
  // 20, 60 over 30. The fourth slot comes from sender 3 alone, and the 90s of sender 2 stay out at
  // priority 50.
  EXPECT_EQ(m.Take(From(3, 100, {50, 20, 60, 70}), 2, 4), (Levels{50, 200, 60, 70}));
  SourceSummary summary = m.merge.Summary();
  EXPECT_EQ(summary.active, 3);
  EXPECT_EQ(summary.winner.Json(), "sender 1") << "the winner at equal priority is the one heard first";
  EXPECT_EQ(summary.priority, 100);
}

TEST(SourceMerge, OlderSequencesAreLeftOutAndAWrapIsNot) {
  Merge m;
  m.Take(From(1, 100, {1}, 250), 0);
  EXPECT_EQ(m.Take(From(1, 100, {2}, 245), 1), Levels{});
  EXPECT_EQ(m.Take(From(1, 100, {3}, 250), 2), Levels{}) << "the same sequence again is old";
  // Counting modulo 256, 3 is nine steps past 250 and so newer, while 245 was five steps behind.
  EXPECT_EQ(m.Take(From(1, 100, {4, 0, 0}, 3), 3), (Levels{4, 0, 0})) << "past 255 the sequence starts again";
  EXPECT_EQ(m.merge.Counts().outOfOrder, 2);
}

TEST(SourceMerge, PreviewIsNeverUsedAndATerminatedStreamHandsTheUniverseToTheNext) {
  Merge m;
  m.Take(From(1, 100, {10, 10, 10}), 0);
  m.Take(From(2, 80, {80, 80, 80}), 1);
  // Priority 200 would win if this packet were merged, so the empty result is owed to its preview
  // option.
  EXPECT_EQ(m.Take(From(3, 200, {1, 1, 1}, 1, Wire::kPreviewData), 2), Levels{});
  // Sequence 2 follows the 1 this sender used before, so the sequence rule does not drop it. Its
  // zeros never show: the levels sender 2 sent while outranked take over.
  EXPECT_EQ(m.Take(From(1, 100, {0, 0, 0}, 2, Wire::kStreamTerminated), 3), (Levels{80, 80, 80}));
  EXPECT_EQ(m.merge.Counts().preview, 1);
  EXPECT_EQ(m.merge.Counts().terminated, 1);
  EXPECT_EQ(m.merge.Summary().winner.Json(), "sender 2");
}

TEST(SourceMerge, ASilentSenderIsLostAtTheTimeoutAndTheLastFrameStaysWhenNoneIsLeft) {
  Merge m;
  m.Take(From(1, 100, {10, 10, 10}), 0);
  m.Take(From(2, 80, {80, 80, 80}), 600);
  EXPECT_EQ(m.merge.NextExpiry(), kTimeout);
  EXPECT_EQ(m.merge.Expire(kTimeout - 1), nullptr);
  // Sender 1, last heard at 0, is lost at exactly 1000 and not at 999; sender 2, heard at 600,
  // lasts until 1600.
  EXPECT_EQ(Merge::Levels(m.merge.Expire(kTimeout)), (Levels{80, 80, 80}));
  EXPECT_EQ(m.merge.Expire(600 + kTimeout), nullptr) << "with no sender left nothing is sent";
  EXPECT_EQ(m.merge.Summary().active, 0);
  EXPECT_EQ(m.merge.Counts().lost, 2);
}

TEST(SourceMerge, SendersPastTheBoundAreIgnored) {
  Merge m;
  for (int cid = 1; cid <= static_cast<int>(SourceMerge::kMaxSenders); ++cid) {
    m.Take(From(static_cast<uint8_t>(cid), 100, {1}), cid);
  }
  // At 100 no sender has been silent for the 1000 ms of the timeout, so no place has come free.
  EXPECT_EQ(m.Take(From(200, 199, {9, 9, 9}), 100), Levels{}) << "a further sender is not heard, whatever its priority";
  EXPECT_EQ(m.merge.Summary().active, static_cast<int>(SourceMerge::kMaxSenders));
}
}  // namespace
