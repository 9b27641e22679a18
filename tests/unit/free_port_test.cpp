// The ports that tests hand to the programs they start: many test processes draw at once,
// and two that are handed one port fail at the program's bind.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "network.h"

namespace {
// Enough draws from some twenty thousand ports that, were nothing claimed, two would meet
// in all but a few runs in a thousand.
constexpr int kDraws = 300;

TEST(FreePort, NoTwoProcessesAreHandedOnePortWhileBothRun) {
  int ports[2];
  int done[2];
  ASSERT_EQ(pipe(ports), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ports[0]);
    close(done[1]);
    for (int draw = 0; draw < kDraws; ++draw) {
      int port = FreePort();
      if (write(ports[1], &port, sizeof port) != sizeof port) _exit(1);
    }
    close(ports[1]);
    char end;
    _exit(read(done[0], &end, 1) == 0 ? 0 : 1);  // holds its ports until the parent has drawn
  }
  close(ports[1]);
  close(done[0]);
  std::multiset<int> handed;
  int port;
  while (read(ports[0], &port, sizeof port) == sizeof port) handed.insert(port);
  close(ports[0]);
  ASSERT_EQ(handed.size(), static_cast<size_t>(kDraws));
  for (int draw = 0; draw < kDraws; ++draw) handed.insert(FreePort());
  close(done[1]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
  std::set<int> distinct(handed.begin(), handed.end());
  EXPECT_EQ(distinct.size(), handed.size());
}
}  // namespace
