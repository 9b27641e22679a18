// Senders that do not belong, seen from outside: AllowedSources keeps them from the controllers.
#include <gtest/gtest.h>

#include <set>

#include "network.h"
#include "packet.h"
#include "process.h"

namespace {
// One row of the test below: the settings text spliced into the configuration, which of the two
// senders should get through, and what the console should say. The entries of lines are searched
// for as plain substrings, so asterisks and dots need no escaping here, and a closing newline in
// one pins the end of the message.
struct FilterCase {
  const char* name;
  std::string globals;
  bool firstForwarded, secondForwarded;
  std::vector<std::string> lines;
};

class AllowedSources : public ::testing::TestWithParam<FilterCase> {};

// Frames from 127.0.0.1 (universe 1) and 127.0.0.2 (universe 2), three each: only the
// allowed ones reach the controller, and each refused sender is reported once.
TEST_P(AllowedSources, OnlyListedSendersReachTheControllers) {
  const FilterCase& c = GetParam();
  Receiver controller;
  // The controller takes both universes, so only the source filter can keep one of them out.
  Running running(c.globals, {ControllerXml(1, controller.Port(), {1, 2}, "<MaxBurst>-1</MaxBurst>")});
  ASSERT_TRUE(running.started) << running.relay.Output();
  for (int frame = 1; frame <= 3; ++frame) {
    running.Send(E131Packet(1, 8, static_cast<uint8_t>(frame)), "127.0.0.1");
    running.Send(E131Packet(2, 8, static_cast<uint8_t>(frame)), "127.0.0.2");
  }
  running.Send(E131Packet(99, 8, 1), c.firstForwarded ? "127.0.0.1" : "127.0.0.2");  // marks the end, if admitted
  std::set<int> universes;
  // The set folds repeated frames together: the checks ask whether a universe arrived at least
  // once, not whether its three frames did.
  for (const Bytes& data : controller.ReceiveAll(700)) universes.insert(UniverseOf(data));
  EXPECT_EQ(universes.count(1) == 1, c.firstForwarded);
  EXPECT_EQ(universes.count(2) == 1, c.secondForwarded);
  const std::string& text = running.relay.Output();
  for (const std::string& line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  for (const char* source : {"127.0.0.1", "127.0.0.2"}) {
    bool forwarded = std::string(source) == "127.0.0.1" ? c.firstForwarded : c.secondForwarded;
    // The colon closes the address, so a longer one with the same beginning is not counted.
    EXPECT_EQ(Relay::CountIn(text, std::string("Refusing datagrams from ") + source + ":"), forwarded ? 0 : 1)
        << source << " is reported once, not per datagram:\n"
        << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, AllowedSources,
    ::testing::Values(
        FilterCase{"Absent", "", true, true, {}},
        FilterCase{"SingleAddress",
                   "<AllowedSources><Source>127.0.0.1</Source></AllowedSources>",
                   true,
                   false,
                   {"Accepting datagrams only from: 127.0.0.1/32\n",
                    "**** Refusing datagrams from 127.0.0.2: not in AllowedSources.\n"}},
        FilterCase{"Prefix",
                   "<AllowedSources><Source> 127.0.0.2/31 </Source></AllowedSources>",
                   false,
                   true,
                   {"Accepting datagrams only from: 127.0.0.2/31\n"}},
        FilterCase{"SeveralEntries",
                   "<AllowedSources><Source>10.0.0.0/8</Source><Source>127.0.0.2</Source><Other>127.0.0.1</Other>"
                   "</AllowedSources>",
                   false,
                   true,
                   {"Accepting datagrams only from: 10.0.0.0/8 127.0.0.2/32\n"}},
        FilterCase{
            "BadEntryIgnored",
            "<AllowedSources><Source>127.0.0.1/40</Source><Source>127.0.0.1</Source></AllowedSources>",
            true,
            false,
            {"**** AllowedSources entry '127.0.0.1/40' is not an IPv4 address or address/prefix ... ignored.\n"}},
        FilterCase{"EmptyList",
                   "<AllowedSources><Source>everyone</Source></AllowedSources>",
                   false,
                   false,
                   {"**** AllowedSources has no usable Source: every datagram will be refused.\n"}}),
    [](const auto& info) { return info.param.name; });

// The parameterized suite is registered as Lists/AllowedSources, so this plain suite does not
// clash with its fixture.
TEST(AllowedSources, RefusedCountIsInTheStatistics) {
  Receiver controller;
  Running running("<AllowedSources><Source>127.0.0.1</Source></AllowedSources>",
                  {ControllerXml(1, controller.Port(), {1})}, {"-q", "-s"});
  ASSERT_TRUE(running.started) << running.relay.Output();
  // The first datagram of all prints the first statistics: here a refused one.
  running.Send(E131Packet(1, 8, 1), "127.0.0.2");
  // The newline keeps a count such as 10 from passing as 1.
  EXPECT_TRUE(running.relay.WaitFor("Refused from other sources: 1\n")) << running.relay.Output();
}
}  // namespace
