#include "controller.h"

#include <gtest/gtest.h>

#include "spinner.h"

namespace {
TEST(Burst, EndsBackAtTheStartOrAtEitherLimit) {
  struct Case {
    bool backAtStart;
    int maxBurst, packets, byteLimit, bytes;
    bool goesOn;
  };
  for (const Case& c : {
           Case{false, -1, 5, -1, 3000, true},  // no limits: on until back at the start
           Case{true, -1, 0, -1, 0, false},     // back at the start ends even an empty burst
           Case{false, 1, 0, -1, 0, true},      // nothing sent yet
           Case{false, 1, 1, -1, 638, false},   // the packet limit reached
           Case{false, 2, 1, -1, 638, true},
           Case{false, -1, 1, 1000, 638, true},  // under the byte limit
           Case{false, -1, 2, 1000, 1276, false},
           Case{false, -1, 1, 100, 638, false},  // one datagram always gets through
           Case{false, 0, 0, -1, 0, false},      // zero or another negative: one visit per burst
           Case{false, -5, 0, -1, 0, false},
           Case{false, -1, 0, 0, 0, false},
           Case{false, -1, 0, -2, 0, false},
       }) {
    EXPECT_EQ(BurstGoesOn(c.backAtStart, c.maxBurst, c.packets, c.byteLimit, c.bytes), c.goesOn)
        << c.backAtStart << " " << c.maxBurst << " " << c.packets << " " << c.byteLimit << " " << c.bytes;
  }
}

// An idle sender wakes just as the first universe falls overdue, not a whole interval
// after it began to wait: otherwise a held scene would go out only every other interval.
TEST(KeepAlive, IdleWaitEndsWhenTheFirstUniverseIsOverdue) {
  for (auto [since, wait] : {std::pair{0, 1001L}, {400, 601L}, {1000, 1L}, {1001, 1L}, {5000, 1L}}) {
    EXPECT_EQ(MillisUntilOverdue(1000, since), wait) << since;
  }
}

TEST(Spinner, StartsWithSlashAndCycles) {
  Spinner spinner;
  std::string frames;
  for (int i = 0; i < 6; ++i) frames += spinner.Next();
  EXPECT_EQ(frames, "/-\\|/-");
}
}  // namespace
