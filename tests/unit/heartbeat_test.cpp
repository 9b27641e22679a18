// The watchdog's judgement of the loops' heartbeats.
#include <gtest/gtest.h>

#include <vector>

#include "service.h"

namespace {
TEST(Heartbeats, OnlyLoopsAwayLongerThanTheirWaitAndTheMarginAreStuck) {
  struct Case {
    int64_t stamp, wait;
    bool stuck;
  };
  const int64_t now = 100000;
  const int64_t margin = 2000;
  const std::vector<Case> cases = {
      {now, 0, false},                         // just came round
      {now - margin, 0, false},                // busy for exactly the margin
      {now - margin - 1, 0, true},             // busy for longer
      {now - 50 - margin, 50, false},          // a pacing loop in its 50 ms sleep, late by the margin
      {now - 51 - margin, 50, true},           // and a moment later
      {now - 10000000, kWaitsForever, false},  // blocked in a receive for hours
      {now - 1000 - margin - 1, 1000, true},   // a re-send wait that never ended
      {now + 5, 0, false},                     // stamped after the watchdog read its clock
      {now - 10000, INT64_MAX, false},         // a wait at the top of the range: no sum may overflow
      {now - 10000, INT64_MAX - margin + 1, false},
  };
  std::vector<HeartbeatReading> readings;
  std::vector<size_t> expected;
  for (size_t i = 0; i < cases.size(); ++i) {
    readings.push_back({cases[i].stamp, cases[i].wait});
    if (cases[i].stuck) expected.push_back(i);
  }
  EXPECT_EQ(StuckLoops(readings, now, margin), expected);
  EXPECT_TRUE(StuckLoops({}, now, margin).empty());
}
}  // namespace
