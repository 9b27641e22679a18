// The deadline of a status page request: a connection that has not sent its request whole
// in time is shut down, one being served or closed never is.
#include "request_deadlines.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
TEST(RequestDeadlines, OnlyAConnectionWaitingPastTheDeadlineIsShutDown) {
  int waiting[2], served[2], again[2];
  for (int* pair : {waiting, served, again}) ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  RequestDeadlines deadlines;
  deadlines.Waiting(&waiting, waiting[0], 0);
  deadlines.Waiting(&served, served[0], 0);
  deadlines.Served(&served);
  deadlines.Waiting(&again, again[0], 0);
  deadlines.Waiting(&again, again[0], 4000);  // answered once, and waiting for its next request
  EXPECT_EQ(deadlines.Sweep(RequestDeadlines::kDeadlineMillis), 0) << "not past it yet";
  EXPECT_EQ(deadlines.Sweep(RequestDeadlines::kDeadlineMillis + 1), 1);
  char byte;
  EXPECT_EQ(recv(waiting[1], &byte, 1, MSG_DONTWAIT), 0) << "its peer sees the end";
  EXPECT_EQ(deadlines.Sweep(RequestDeadlines::kDeadlineMillis + 1), 0) << "once";
  deadlines.Closed(&again);
  EXPECT_EQ(deadlines.Sweep(10 * RequestDeadlines::kDeadlineMillis), 0) << "closed, its socket is no longer its own";
  for (int* pair : {waiting, served, again}) {
    close(pair[0]);
    close(pair[1]);
  }
}
}  // namespace
