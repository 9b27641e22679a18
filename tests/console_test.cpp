// The console's levels and its budget for lines that could come once per datagram.
#include "console.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {
std::string Printed(void (*print)()) {
  testing::internal::CaptureStdout();
  print();
  return testing::internal::GetCapturedStdout();
}

TEST(Console, DebugLinesOnlyAtTheDebugLevelTraceLinesOnlyWhenTraced) {
  auto lines = [] {
    Debug("step %d", 1);
    Trace(false, "not traced");
    Trace(true, "traced %s", "controller");
  };
  SetConsoleLevel(ConsoleLevel::kNormal);
  EXPECT_EQ(Printed(lines), "traced controller\n");
  SetConsoleLevel(ConsoleLevel::kDebug);
  EXPECT_EQ(Printed(lines), "step 1\ntraced controller\n");
  SetConsoleLevel(ConsoleLevel::kNormal);
  std::string stamped = Printed([] { StampedTrace(true, "Sending to universe %d.", 7); });
  EXPECT_TRUE(std::regex_match(stamped, std::regex("[0-9]+ Sending to universe 7\\.\n"))) << stamped;
  EXPECT_EQ(Printed([] { StampedTrace(false, "Sending to universe %d.", 7); }), "");
}

// At most so many lines in any interval; the rest are counted, and the count starts again
// once it has been taken.
TEST(Console, RateLimitLetsABudgetThroughPerIntervalAndCountsTheRest) {
  RateLimit limit(2, 1000);
  struct Step {
    int64_t now;
    bool allowed;
  };
  for (const Step& step : {Step{5000, true}, Step{5001, true}, Step{5002, false}, Step{5999, false}, Step{6000, true},
                           Step{6500, true}, Step{6999, false}, Step{9000, true}}) {
    EXPECT_EQ(limit.Allow(step.now), step.allowed) << step.now;
  }
  EXPECT_EQ(limit.TakeHeldBack(), 3);
  EXPECT_EQ(limit.TakeHeldBack(), 0);
}
}  // namespace
