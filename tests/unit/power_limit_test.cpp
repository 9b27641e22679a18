// A controller's power budget: the scale that fits, how it moves, and the estimate it keeps
// of the newest frames in its outlets.
#include "power_limit.h"

#include <gtest/gtest.h>

#include "budget_model.h"
#include "outlet.h"
#include "packet.h"
#include "packets.h"

namespace {
constexpr uint32_t kOne = LevelMap::kScaleOne;

TEST(PowerScale, TheLargestScaleThatFitsTheBudget) {
  // 512 slots at full draw 10,240 mA at 20 mA a channel.
  EXPECT_EQ(ScaleFor(512 * 255, 10240, 2000), kOne);
  EXPECT_EQ(ScaleFor(512 * 255, 20000, 2000), kOne);
  EXPECT_EQ(ScaleFor(512 * 255, 5120, 2000), kOne / 2);
  EXPECT_EQ(ScaleFor(512 * 255, 1, 2000), 6u) << "rounded down";
  EXPECT_EQ(ScaleFor(512 * 255, 5120, 1000), kOne) << "at half the current a channel it fits";
  EXPECT_EQ(ScaleFor(0, 1, 2000), kOne);
}

TEST(PowerScale, LoweredAtOnceRaisedOnlyAtAPassAndNeverForAStepTooSmall) {
  constexpr uint32_t kHalf = kOne / 2;
  constexpr uint32_t kHalfAim = kHalf - kHalf / 512;  // a little below what fits
  struct Case {
    uint32_t current, fits;
    bool mayRaise;
    uint32_t next;
  };
  for (const Case& c : {
           Case{kOne, kOne, true, kOne},
           Case{kOne, kHalf, false, kHalfAim},  // over: lowered at once, with a margin
           Case{kOne, kHalf, true, kHalfAim},
           Case{kHalfAim, kHalf, true, kHalfAim},  // within the margin: left alone
           Case{kHalfAim, kHalf + 32, true, kHalfAim},
           Case{kHalfAim, kHalf + 200, false, kHalfAim},  // room to rise, but not at a hand-out
           Case{kHalfAim, kHalf + 200, true, kHalf + 200 - (kHalf + 200) / 512},
           Case{kHalfAim, kOne, false, kHalfAim},
           Case{kHalfAim, kOne, true, kOne},  // back under the budget: nothing dimmed
           Case{5, 0, false, 0},
       }) {
    EXPECT_EQ(NextScale(c.current, c.fits, c.mayRaise), c.next) << c.current << " " << c.fits << " " << c.mayRaise;
  }
}

class Budget : public ::testing::Test {
 protected:
  // Fills outlet `index` with a frame of 512 slots at `level`.
  void Fill(size_t index, uint8_t level) {
    Bytes bytes = E131Packet(1, 512, level);
    Packet frame(bytes.data(), static_cast<int>(bytes.size()));
    outlets[index]->Take(&frame, ++frames);
  }

  uint64_t frames = 0;
  std::unique_ptr<Outlet> outlets[2] = {std::make_unique<Outlet>(0, nullptr, 1),
                                        std::make_unique<Outlet>(0, nullptr, 2)};
  LevelMap levels{0, 255, 255};
  // 10,240 mA for one outlet at full.
  PowerLimit limit{15000, 2000, 512, Showing::kWholePass, {outlets[0].get(), nullptr, outlets[1].get()}, &levels};
};

// A hand-out whose frame outgrows the budget lowers the scale before it leaves; a darker
// frame raises it only at the next pass, which has looked at every outlet.
TEST_F(Budget, AFrameThatOutgrowsTheBudgetLowersTheScaleAndAPassRaisesIt) {
  Fill(0, 255);
  Fill(1, 100);
  EXPECT_FALSE(limit.Refresh(0)) << "14,255 mA fit";
  EXPECT_EQ(limit.EstimateMilliamps(), 14255);
  Fill(1, 255);
  EXPECT_FALSE(limit.Check(0, 10)) << "outlet 0 has nothing new";
  EXPECT_TRUE(limit.Check(2, 10));
  EXPECT_EQ(limit.EstimateMilliamps(), 20480);
  EXPECT_EQ(limit.ScaleThousandths(), 731) << "15,000 of 20,480, a little under";
  EXPECT_FALSE(limit.Check(2, 20)) << "looked at already";
  Fill(1, 0);
  EXPECT_FALSE(limit.Check(2, 100)) << "not raised at a hand-out";
  EXPECT_LT(limit.ScaleThousandths(), 1000);
  EXPECT_TRUE(limit.Refresh(250));
  EXPECT_EQ(limit.ScaleThousandths(), 1000);
  EXPECT_EQ(limit.LimitedMillis(1000), 240) << "dimmed from 10 to 250";
  Fill(0, 255);
  Fill(1, 255);
  EXPECT_TRUE(limit.Refresh(2000));
  EXPECT_EQ(limit.LimitedMillis(2500), 740) << "and again from 2000, still dimming";
}
// What the receivers show, frame by frame, as their protocol takes what leaves: a frame that
// carries no levels, or fewer of them, leaves the rest as it was; a DDP universe shows only
// its share of the channel space; a receiver that takes each datagram as it comes still shows
// its last frame, at the scale it left with, while another leaves.
TEST(PowerBudget, WhatTheReceiversShowNeverDrawsMoreThanTheBudget) {
  struct Frame {
    size_t target;
    uint8_t startCode;
    int slots;
    uint8_t level;
  };
  struct Case {
    const char* name;
    Showing showing;
    int slotsThatLeave;
    int budget;
    std::vector<std::vector<Frame>> passes;  // the frames stored before each pass
    double shownAtLeast;                     // milliamps at the end
  };
  const Frame full0{0, 0, 510, 255}, full1{1, 0, 510, 255}, dark0{0, 0, 510, 0}, dark1{1, 0, 510, 0};
  const Case cases[] = {
      {"priorities after levels", Showing::kEachDatagram, 512, 10200, {{full0}, {{0, 0xdd, 510, 200}}, {full1}}, 10000},
      {"priorities after levels, whole passes",
       Showing::kWholePass,
       512,
       10200,
       {{full0}, {{0, 0xdd, 510, 200}}, {full1}},
       10000},
      {"a short frame after a full one", Showing::kWholePass, 510, 10200, {{full0}, {{0, 0, 3, 255}}, {full1}}, 10000},
      {"a short frame, each datagram", Showing::kEachDatagram, 512, 10200, {{full0}, {{0, 0, 3, 0}}, {full1}}, 10000},
      {"slots past the share", Showing::kWholePass, 100, 5000, {{full0}}, 2000},
      {"the brighter one leaves first", Showing::kEachDatagram, 512, 10200, {{dark0, full1}, {full0, dark1}}, 10000},
      {"a raised scale beside a receiver still bright",
       Showing::kEachDatagram,
       512,
       10200,
       {{full0, full1}, {{0, 0, 510, 0}, {1, 0, 510, 255}}, {}, {full0, dark1}},
       10000},
  };
  for (const Case& c : cases) {
    BudgetModel model(2, c.budget, 2000, c.slotsThatLeave, c.showing);
    for (const std::vector<Frame>& pass : c.passes) {
      for (const Frame& frame : pass) model.Store(frame.target, frame.startCode, Bytes(frame.slots, frame.level));
      for (int step = 0; step < 2; ++step) {
        model.Step();
        EXPECT_TRUE(model.WithinBudget()) << c.name << ": " << model.ShownMilliamps() << " mA";
      }
    }
    model.Pass();
    EXPECT_TRUE(model.WithinBudget()) << c.name << ": " << model.ShownMilliamps() << " mA";
    EXPECT_GE(model.ShownMilliamps(), c.shownAtLeast) << c.name;
  }
}

}  // namespace
