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
    DEBUG_LINE("step %d", 1);
    TRACE_LINE(false, "not traced");
    TRACE_LINE(true, "traced %s", "controller");
  };
  SetConsoleLevel(ConsoleLevel::kNormal);
  EXPECT_EQ(Printed(lines), "traced controller\n");
  SetConsoleLevel(ConsoleLevel::kDebug);
  EXPECT_EQ(Printed(lines), "step 1\ntraced controller\n");
  SetConsoleLevel(ConsoleLevel::kNormal);
  std::string stamped = Printed([] { STAMPED_TRACE_LINE(true, "Sending to universe %d.", 7); });
  EXPECT_TRUE(std::regex_match(stamped, std::regex("[0-9]+ Sending to universe 7\\.\n"))) << stamped;
  EXPECT_EQ(Printed([] { STAMPED_TRACE_LINE(false, "Sending to universe %d.", 7); }), "");
  // Arguments of a line not printed are not even worked out.
  int evaluated = 0;
  auto count = [&evaluated] { return ++evaluated; };
  DEBUG_LINE("%d", count());
  TRACE_LINE(false, "%d", count());
  EXPECT_EQ(evaluated, 0);
}

// The stamp is calendar seconds on every system: on a 32-bit one they outgrow its long in
// 2038.
TEST(Console, StampsAreWholeSecondsBeyond2038) {
  char stamp[24];
  FormatStamp(time_t{4102444800}, stamp, sizeof stamp);  // the first second of 2100
  EXPECT_STREQ(stamp, "4102444800 ");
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
