// The allow-list as the intake applies it: strangers refused and reported within a budget.
#include "allow_list.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "network.h"
#include "process.h"

namespace {
// A flood from ever new addresses, as forged senders make, prints a budget of lines, not
// one per datagram; a sender already reported is never reported again.
TEST(AllowList, StrangersAreReportedOnceEachWithinABudget) {
  AllowList filter({});
  sockaddr_in source{};
  source.sin_family = AF_INET;
  testing::internal::CaptureStdout();
  for (int i = 0; i < 200; ++i) {
    source.sin_addr.s_addr = htonl(HostAddress("127.1.0.0") + static_cast<uint32_t>(i % 100));
    EXPECT_FALSE(filter.Admit(source));
  }
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Relay::CountIn(printed, "Refusing datagrams from "), 20) << printed;
  EXPECT_EQ(Relay::CountIn(printed, "Refusing datagrams from 127.1.0.0:"), 1);
  EXPECT_EQ(Relay::CountIn(printed, "Refusing datagrams from 127.1.0.20:"), 0);
}
}  // namespace
