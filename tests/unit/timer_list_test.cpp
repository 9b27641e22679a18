// The intake's timers: each runs at the time it is given, and the wait is the shortest any
// of them asks for.
#include "timer_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
struct Timed {
  void ExpireDue(int64_t nowMillis) { expiredAt = nowMillis; }
  int64_t WaitMillis() const { return wait; }
  int64_t wait = 0;
  int64_t expiredAt = -1;
};

TEST(TimerList, EachTimerRunsAtTheGivenTimeAndTheWaitIsTheShortestAskedFor) {
  struct Case {
    std::vector<int64_t> waits;
    int64_t wait;
  };
  for (const Case& c : std::vector<Case>{{{}, 0}, {{0, 0}, 0}, {{0, 40}, 40}, {{90, 40, 0}, 40}, {{7}, 7}}) {
    std::vector<Timed> timed(c.waits.size());
    TimerList timers;
    for (size_t i = 0; i < timed.size(); ++i) {
      timed[i].wait = c.waits[i];
      timers.Add(&timed[i]);
    }
    EXPECT_EQ(timers.Run(5000), c.wait) << c.waits.size();
    for (const Timed& one : timed) EXPECT_EQ(one.expiredAt, 5000);
  }
}
}  // namespace
