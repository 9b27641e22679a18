// Reloading the configuration during a show: what changed is applied, what did not is not
// touched, and a file that would not start the program changes nothing.
#include <gtest/gtest.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "config_file.h"
#include "http.h"
#include "packet.h"
#include "process.h"
#include "reload_plan.h"
#include "reload.h"
#include "show.h"

using namespace E131;
using namespace std::chrono_literals;

namespace {
// Sends frame `round` of each universe, then collects what `receiver` gets of it.
std::vector<Arrival> Round(Running* running, const std::vector<int>& universes, int round, Receiver* receiver,
                           size_t expected) {
  for (int universe : universes) running->Send(E131Packet(universe, 8, static_cast<uint8_t>(round)));
  return Collect(receiver, expected, expected == 0 ? 300 : 5000);
}

std::map<int, int> SequenceByUniverse(const std::vector<Arrival>& arrivals) {
  std::map<int, int> sequences;
  for (const Arrival& arrival : arrivals) sequences[UniverseOf(arrival.data)] = arrival.data[kSequenceOffset];
  return sequences;
}

// Controller 1 is kept, 2 gets another MaxBurst and universe 4 in place of 7, 3 (full
// header) and 4 (minimal header) are removed, and 5 is added. Every controller but the
// removed ones sees its universes go on with the next sequence number; the removed
// full-header one is told that its stream ends, and so is 2 of the universe it no longer
// gets.
TEST(Reload, KeepsReplacesAddsAndRemovesControllers) {
  Receiver kept, changed, removed, minimal, added;
  std::string one = ControllerXml(1, kept.Port(), {1});
  std::string three = ControllerXml(3, removed.Port(), {3});
  std::string four = ControllerXml(4, minimal.Port(), {6}, "<MinimalHeader>true</MinimalHeader>");
  Running running("", {one, ControllerXml(2, changed.Port(), {2, 7}, "<MaxBurst>1</MaxBurst>"), three, four});
  ASSERT_TRUE(running.started) << running.relay.Output();
  for (int round = 1; round <= 2; ++round) {
    ASSERT_EQ(Round(&running, {1, 2, 3, 6, 7}, round, &kept, 1).size(), 1u);
    ASSERT_EQ(Collect(&changed, 2).size(), 2u);
    ASSERT_EQ(Collect(&removed, 1).size(), 1u);
    ASSERT_EQ(Collect(&minimal, 1).size(), 1u);
  }

  ASSERT_TRUE(running.Reload("", {one, ControllerXml(2, changed.Port(), {2, 4}, "<MaxBurst>2</MaxBurst>"),
                                  ControllerXml(5, added.Port(), {5})}))
      << running.relay.Output();
  const std::string& text = running.relay.Output();
  EXPECT_NE(text.find("Reloading the configuration.\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Reloaded: 1 kept, 1 replaced, 1 added, 2 removed.\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Controller 2 sending thread exited.\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Controller 1 sending thread exited.\n"), std::string::npos) << "kept running: " << text;
  EXPECT_NE(text.find("                   Max burst packets: 2\n"), std::string::npos) << "its echo: " << text;

  for (auto [receiver, universe] : {std::pair{&removed, 3}, std::pair{&changed, 7}}) {
    auto ended = Collect(receiver, 3);
    ASSERT_EQ(ended.size(), 3u) << "universe " << universe;
    for (size_t i = 0; i < ended.size(); ++i) {
      EXPECT_EQ(UniverseOf(ended[i].data), universe);
      EXPECT_EQ(ended[i].data[kOptionsOffset] & kStreamTerminated, kStreamTerminated);
      EXPECT_EQ(ended[i].data[kSequenceOffset], 3 + i) << "numbered on from the last frame";
      EXPECT_EQ(ended[i].data[kFirstSlotOffset], 2) << "the last frame's levels";
    }
  }
  EXPECT_TRUE(minimal.ReceiveAll(300).empty()) << "the minimal header has no option to end a stream with";
  auto resent = Collect(&changed, 1);
  ASSERT_EQ(resent.size(), 1u) << "the successor sends the frame it took over with its own settings";
  EXPECT_EQ(SequenceByUniverse(resent), (std::map<int, int>{{2, 3}}));
  EXPECT_EQ(resent[0].data[kFirstSlotOffset], 2);

  auto toKept = Round(&running, {1, 2, 3, 4, 5, 6, 7}, 3, &kept, 1);
  EXPECT_EQ(SequenceByUniverse(toKept), (std::map<int, int>{{1, 3}}));
  EXPECT_EQ(SequenceByUniverse(Collect(&changed, 2)), (std::map<int, int>{{2, 4}, {4, 1}}))
      << "the replaced controller's universe goes on; the one it gained starts";
  EXPECT_EQ(SequenceByUniverse(Collect(&added, 1)), (std::map<int, int>{{5, 1}}));
  EXPECT_TRUE(removed.ReceiveAll(300).empty());
  EXPECT_TRUE(minimal.ReceiveAll(300).empty());
}

// A file that would not start the program changes nothing: one line says why, and the
// show goes on as it was, counted as a failed reload.
struct RefusedCase {
  const char* name;
  std::string file;
  const char* why;
};

class RefusedReload : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedReload, LeavesTheShowAsItWas) {
  const RefusedCase& c = GetParam();
  Receiver controller;
  int statusPort = FreePort();
  Running running("<StatusPort>" + std::to_string(statusPort) + "</StatusPort>",
                  {ControllerXml(1, controller.Port(), {1})});
  ASSERT_TRUE(running.started) << running.relay.Output();
  ASSERT_EQ(Round(&running, {1}, 1, &controller, 1).size(), 1u);
  size_t from = running.relay.Output().size();
  running.relay.Reload(c.file);
  ASSERT_TRUE(running.relay.WaitFor("The configuration in use goes on.\n", 10000, from)) << running.relay.Output();
  std::string said = running.relay.Output().substr(from);
  EXPECT_NE(said.find(c.why), std::string::npos) << said;
  EXPECT_EQ(said.find("Reloaded:"), std::string::npos) << said;
  auto after = Round(&running, {1}, 2, &controller, 1);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].data[kSequenceOffset], 2);
  HttpReply json = HttpGet(statusPort, "/status.json");
  EXPECT_NE(json.body.find("\"reloads\":{\"done\":0,\"failed\":1}"), std::string::npos) << json.body;
  EXPECT_NE(HttpGet(statusPort, "/metrics").body.find("veltrane_reloads_failed_total 1\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Files, RefusedReload,
    ::testing::Values(RefusedCase{"Missing", Relay::kNoFile, "cannot be read"},
                      RefusedCase{"NotWellFormed", "<Veltrane><Controllers>", "is not well-formed XML"},
                      RefusedCase{"OtherRoot", "<Other/>", "has root element <Other>, not <Veltrane>."}),
    [](const auto& info) { return std::string(info.param.name); });

// Settings that change in place do, with their start-up lines; the listening port keeps its
// value until a restart, and says so.
TEST(Reload, ChangesGlobalsInPlaceAndNamesThoseThatCannotChange) {
  Receiver controller;
  std::string list = ControllerXml(1, controller.Port(), {1});
  Running running("", {list});
  ASSERT_TRUE(running.started) << running.relay.Output();
  ASSERT_EQ(Round(&running, {1}, 1, &controller, 1).size(), 1u);
  size_t from = running.relay.Output().size();
  std::string relayText;
  int otherPort = FreePort();
  {
    Relay& relay = running.relay;
    relay.Reload(Config(PortXml(otherPort,
                                "<InputPacketGapMS>20</InputPacketGapMS>"
                                "<AllowedSources><Source>127.0.0.2</Source></AllowedSources>"),
                        {list}));
    ASSERT_TRUE(relay.WaitFor("Reloaded: 1 kept, 0 replaced, 0 added, 0 removed.\n", 10000, from)) << relay.Output();
    relayText = relay.Output().substr(from);
  }
  EXPECT_NE(relayText.find("**** Port cannot change while Veltrane runs ... it keeps its value until a restart.\n"),
            std::string::npos)
      << relayText;
  EXPECT_NE(relayText.find("InputPacketGapMS=20.\n"), std::string::npos) << relayText;
  EXPECT_NE(relayText.find("Accepting datagrams only from: 127.0.0.2/32\n"), std::string::npos) << relayText;
  EXPECT_TRUE(Round(&running, {1}, 2, &controller, 0).empty()) << "127.0.0.1 is no longer allowed";
  // The intake took that one without its sender, as it waited from before the reload, and
  // refused it whole: the next is taken with its sender.
  std::this_thread::sleep_for(300ms);
  running.Send(E131Packet(1, 8, 3), "127.0.0.2");
  auto allowed = Collect(&controller, 1);
  ASSERT_EQ(allowed.size(), 1u) << "still listening on the old port, to the allowed sender";
  EXPECT_EQ(allowed[0].data[kSequenceOffset], 2);
}

// Every socket has an owner that closes it: reloads that replace controllers, over and
// over, leave the process with the descriptors it had after the first.
struct LeakCase {
  const char* name;
  std::string globals;
  // The controller of the n-th configuration: each differs from the one before.
  std::string (*controller)(int port, int n);
};

class ReloadLeaks : public ::testing::TestWithParam<LeakCase> {};

TEST_P(ReloadLeaks, ReplacedControllersLeaveNoDescriptorBehind) {
  const LeakCase& c = GetParam();
  Receiver receiver;
  Running running(c.globals, {c.controller(receiver.Port(), 0)});
  ASSERT_TRUE(running.started) << running.relay.Output();
  ASSERT_TRUE(running.Reload(c.globals, {c.controller(receiver.Port(), 1)})) << running.relay.Output();
  int after = OpenDescriptors(running.relay.Pid());
  for (int n = 2; n < 12; ++n) {
    ASSERT_TRUE(running.Reload(c.globals, {c.controller(receiver.Port(), n)})) << running.relay.Output();
  }
  EXPECT_EQ(OpenDescriptors(running.relay.Pid()), after) << running.relay.Output();
}

std::vector<int> FirstUniverses(int count) {
  std::vector<int> universes;
  for (int universe = 1; universe <= count; ++universe) universes.push_back(universe);
  return universes;
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, ReloadLeaks,
    ::testing::Values(
        LeakCase{"ControllersOwnSocket", "",
                 [](int port, int n) {
                   return ControllerXml(1, port, {1, 2}, "<MaxBurst>" + std::to_string(n + 1) + "</MaxBurst>");
                 }},
        LeakCase{"FanOutWithUniquePorts", "<FanOut>true</FanOut><UniquePortPerOutput>true</UniquePortPerOutput>",
                 [](int port, int n) { return ControllerXml(1 + n % 2, port, FirstUniverses(20)); }},
        LeakCase{"SharedUniverseSockets", "<UniquePortPerOutput>true</UniquePortPerOutput>",
                 [](int port, int n) { return ControllerXml(1, port + n, FirstUniverses(20)); }}),
    [](const auto& info) { return std::string(info.param.name); });

int RefuseThreads(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

// A new controller whose threads cannot start is a failed part of the reload: a line says
// so, the reload counts as failed, and the next reload of the same file tries it again.
TEST(ReloadThreads, AControllerThatCannotStartFailsTheReloadAndIsTriedAgain) {
  char directory[] = "/tmp/veltrane-reload-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  std::string path = std::string(directory) + "/Veltrane.xml";
  auto write = [&path](const std::string& xml) { std::ofstream(path) << xml; };
  write(Config(PortXml(FreePort()), {ControllerXml(1, 9, {1})}));
  tinyxml2::XMLDocument document;
  std::string cause;
  testing::internal::CaptureStdout();
  Show show(GlobalSettings{}, ReadConfiguration(LoadConfiguration(path.c_str(), &document, &cause), {}, {}), path);
  ASSERT_TRUE(BuildShow(&show));
  write(Config(PortXml(FreePort()), {ControllerXml(1, 9, {1}), ControllerXml(2, 9, {2})}));
  auto* original = Controller::createThread;
  Controller::createThread = RefuseThreads;
  Reload(&show, path.c_str());
  Controller::createThread = original;
  EXPECT_EQ(show.reloadCounts.failed.load(), 1);
  EXPECT_EQ(show.reloadCounts.done.load(), 0);
  Reload(&show, path.c_str());
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("**** Reload: controller 2 is not running ... it sends nothing until a reload starts it.\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("Reloaded: 1 kept, 1 replaced, 0 added, 0 removed.\n"), std::string::npos) << printed;
  EXPECT_TRUE(show.controllers[1]->Running());
  EXPECT_EQ(show.reloadCounts.done.load(), 1);
  std::filesystem::remove_all(directory);
}

// Moving the page stops the old one at once, however many of its clients are half-way
// through a request: the reload must not wait for them to give up.
TEST(ReloadStatusPage, AFullPageMovesWithoutWaitingForItsClients) {
  Receiver controller;
  std::string list = ControllerXml(1, controller.Port(), {1});
  Running running("<StatusPort>" + std::to_string(FreePort()) + "</StatusPort>", {list});
  ASSERT_TRUE(running.started) << running.relay.Output();
  size_t at = running.relay.Output().find("Status page at http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << running.relay.Output();
  int oldPort = std::stoi(running.relay.Output().substr(at + 32));
  std::vector<int> clients;
  for (int i = 0; i < 32; ++i) {
    int client = ConnectTcp(oldPort);
    if (client >= 0) {
      (void)!write(client, "GET /status.json HTTP/1.1\r\n", 27);  // and never the rest
      clients.push_back(client);
    }
  }
  int newPort = FreePort();
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(running.Reload("<StatusPort>" + std::to_string(newPort) + "</StatusPort>", {list}))
      << running.relay.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s) << "ten seconds is the clients' own time-out";
  EXPECT_EQ(HttpGet(newPort, "/status.json").status, 200);
  for (int client : clients) close(client);
}

}  // namespace
