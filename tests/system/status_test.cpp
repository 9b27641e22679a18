// The status page, from outside: its figures after a known load, its answers to odd and
// hostile requests while frames keep flowing, its settings, and the page in a real browser.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "artnet_packets.h"
#include "http.h"
#include "process.h"
#include "status_json.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {
// An E1.31 data packet carries 126 bytes up to and including the start code, and 126 + 512 = 638.
// The byte totals checked below are multiples of this, so they hold only for frames sent with all
// 512 slots.
constexpr int kFrameBytes = 638;  // E1.31 with 512 slots

// The extra text goes in unescaped after the port, so it has to be complete XML elements.
std::string StatusGlobals(int statusPort, const std::string& extra = "") {
  return "<StatusPort>" + std::to_string(statusPort) + "</StatusPort>" + extra;
}

// One row of the load table. The name becomes the end of the test's name, so it must be unique and
// made of letters, digits or underscores, or GoogleTest rejects it.
struct LoadCase {
  const char* name;
  // Counts of packets to send: full frames for universe 1, 50-byte packets that are not E1.31, and
  // well-formed frames for universe 99, which no controller lists.
  int valid, invalid, unexpected;
};

class Figures : public ::testing::TestWithParam<LoadCase> {};

// Each valid frame differs from the last and comes after a pacing pass, so each is sent.
TEST_P(Figures, CountWhatWasReceivedAndSent) {
  const LoadCase& load = GetParam();
  Receiver controller;
  int statusPort = FreePort();
  // Universe 2 is listed but gets no frames, so it stands for a universe with no input in every
  // load. The 5 ms gap is what makes the 100 ms pause below twenty passes long.
  Running running(StatusGlobals(statusPort, "<InputPacketGapMS>5</InputPacketGapMS>"),
                  {ControllerXml(4, controller.Port(), {1, 2})});
  ASSERT_TRUE(running.started) << running.relay.Output();
  EXPECT_TRUE(running.relay.WaitFor("Status page at http://127.0.0.1:" + std::to_string(statusPort) + "/\n"));
  for (int frame = 1; frame <= load.valid; ++frame) {
    running.Send(E131Packet(1, 512, static_cast<uint8_t>(frame)));
    std::this_thread::sleep_for(100ms);  // twenty passes apart, so even a slowed one comes between
  }
  // Fifty equal bytes lack the E1.31 header, so these are counted as invalid, not as frames of
  // some universe.
  for (int i = 0; i < load.invalid; ++i) running.Send(Bytes(50, 1));
  for (int i = 0; i < load.unexpected; ++i) running.Send(E131Packet(99, 8, 1));
  long total = load.valid + load.invalid + load.unexpected;

  // Receiving and sending are counted at different moments, so both must have arrived before the
  // snapshot is compared. The Mixed load waits for 2 + 1 + 2 = 5 received and 2 sent.
  json status = StatusWhen(statusPort, [&](const json& s) {
    return s["intake"]["received"] == total && s["controllers"][0]["sent"] == load.valid;
  });
  ASSERT_FALSE(status.is_null());
  EXPECT_EQ(status["intake"]["received"], total);
  EXPECT_EQ(status["intake"]["invalid"], load.invalid);
  EXPECT_EQ(status["intake"]["unexpected"], load.unexpected);
  // This has to end the test on failure: elements 0 and 1 are read next, and indexing a const JSON
  // array beyond its end is undefined behaviour.
  ASSERT_EQ(status["universes"].size(), 2u);
  const json& one = status["universes"][0];
  EXPECT_EQ(one["universe"], 1);
  EXPECT_EQ(one["controller"], 4);
  EXPECT_EQ(one["received"], load.valid);
  EXPECT_EQ(one["sent"], load.valid);
  // The age is null rather than 0 when no frame came, so that "never" cannot be taken for "just
  // now". The UnexpectedOnly load, with valid at 0, tries this for universe 1.
  EXPECT_EQ(one["last_input_ms_ago"].is_null(), load.valid == 0);
  EXPECT_TRUE(status["universes"][1]["last_input_ms_ago"].is_null()) << "universe 2 was never seen";
  const json& owner = status["controllers"][0];
  EXPECT_EQ(owner["id"], 4);
  EXPECT_EQ(owner["address"], "127.0.0.1");
  EXPECT_EQ(owner["port"], controller.Port());
  EXPECT_EQ(owner["sent"], load.valid);
  // Bytes grow by the whole packet, not just its slots: the Mixed load's two frames give 2 * 638 =
  // 1276.
  EXPECT_EQ(owner["bytes"], load.valid * kFrameBytes);
  EXPECT_EQ(owner["send_errors"], 0);
  // Only one universe is fed and its frames are 100 ms apart, so each leaves as a burst of its
  // own.
  EXPECT_EQ(owner["bursts"], load.valid);
  EXPECT_FALSE(owner.contains("outputs")) << "without fan-out or renaming each universe leaves as itself";

  HttpReply metrics = HttpGet(statusPort, "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.headers.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << metrics.headers;
  // The braced list needs a single element type to be deduced, which is why its last entry, a
  // plain literal, is wrapped in std::string.
  for (const std::string& line :
       {"veltrane_universe_received_total{universe=\"1\",controller=\"4\"} " + std::to_string(load.valid),
        "veltrane_controller_sent_bytes_total{controller=\"4\"} " + std::to_string(load.valid * kFrameBytes),
        "veltrane_intake_invalid_total " + std::to_string(load.invalid),
        "veltrane_intake_unexpected_total " + std::to_string(load.unexpected),
        std::string("# TYPE veltrane_intake_kernel_drops_total counter")}) {
    // The newline added to the search pins the end of the value; without it an expected 5 would
    // also match a line ending in 50.
    EXPECT_NE(metrics.body.find(line + "\n"), std::string::npos) << line << "\nin:\n" << metrics.body;
  }
}

// FramesOnly and WithInvalid keep the other counters at 0, so a packet counted in the wrong place
// shows up. UnexpectedOnly sends nothing valid and so covers the empty figures.
INSTANTIATE_TEST_SUITE_P(Loads, Figures,
                         ::testing::Values(LoadCase{"FramesOnly", 5, 0, 0}, LoadCase{"WithInvalid", 3, 4, 0},
                                           LoadCase{"UnexpectedOnly", 0, 0, 3}, LoadCase{"Mixed", 2, 1, 2}),
                         [](const auto& info) { return info.param.name; });

// Frames to universe 1 every 20 ms until stopped, counted as they reach the controller.
class Flow {
 public:
  // Both threads start here and use the two pointers until the destructor has joined them, so the
  // program and the receiver must outlive this object. Declaring it after them in a test ensures
  // that, as locals are destroyed in reverse order.
  Flow(Running* running, Receiver* controller)
      : _sender([=] {
          // The limit ends the sender after 3000 * 20 ms, about a minute, even if nobody stops it.
          // The level wraps from 255 to 0, but each frame still differs from the one before.
          for (int frame = 0; !_stop && frame < 3000; ++frame) {
            running->Send(E131Packet(1, 64, static_cast<uint8_t>(frame)));
            std::this_thread::sleep_for(20ms);
          }
        }),
        _reader([=] {
          Bytes data;
          while (!_stop) {
            // A wait that ends without data brings the loop back to _stop, so the reader can
            // finish even when no frames arrive.
            if (controller->Receive(&data, 100)) ++_received;
          }
        }) {}
  ~Flow() {
    // The flag must be set before the joins: the reader has no other way out of its loop, and
    // joining it first would never return.
    _stop = true;
    _sender.join();
    _reader.join();
  }
  // Whether frames still arrive: more within `window`.
  bool Flowing(std::chrono::milliseconds window = 1500ms) {
    // Only the change within the window counts, so frames that arrived earlier cannot hide a
    // stall. At one frame every 20 ms the default window has room for about 75.
    long before = _received;
    std::this_thread::sleep_for(window);
    return _received > before;
  }

 private:
  // The flag and the counter are declared before the threads because members are initialised in
  // declaration order and the threads use both as soon as they start.
  std::atomic<bool> _stop{false};
  std::atomic<long> _received{0};
  std::thread _sender;
  std::thread _reader;
};

TEST(StatusServer, OddAndHostileRequestsGetBoundedAnswersWhileFramesFlow) {
  Receiver controller;
  int statusPort = FreePort();
  Running running(StatusGlobals(statusPort), {ControllerXml(1, controller.Port(), {1})});
  ASSERT_TRUE(running.started) << running.relay.Output();
  Flow flow(&running, &controller);
  // Frames are shown to flow before any request is made, so a later stall can be put down to the
  // requests.
  ASSERT_TRUE(flow.Flowing());

  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    HttpReply reply = HttpGet(statusPort, "/", method);
    EXPECT_EQ(reply.status, 405) << method;
    EXPECT_NE(reply.headers.find("Allow: GET, HEAD"), std::string::npos) << method << reply.headers;
  }
  HttpReply head = HttpGet(statusPort, "/status.json", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // Paths are matched as they stand: a traversal, plain or percent-encoded, a trailing %00 and a
  // doubled slash all name no page, even where a known name is part of the path.
  for (const char* path : {"/../etc/passwd", "/status.json%00", "/%2e%2e/%2e%2e/etc/passwd", "/nope<script>", "//"}) {
    HttpReply reply = HttpGet(statusPort, path);
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(reply.body.find("passwd"), std::string::npos) << "never echoed: " << reply.body;
    EXPECT_EQ(reply.body.find("<script>"), std::string::npos) << "never echoed: " << reply.body;
  }

  std::string huge = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + std::string(100 * 1024, 'a') + "\r\n\r\n";
  HttpReply oversized = HttpExchange(statusPort, huge);
  // Status 0 stands for no HTTP answer at all, which is as acceptable here as an error status;
  // what must not come is a 200.
  EXPECT_TRUE(oversized.status == 0 || oversized.status == 431 || oversized.status == 413 || oversized.status == 400)
      << "refused or closed, not served: " << oversized.status;

  // A slow client trickles its request; another is served meanwhile.
  int slow = ConnectTcp(statusPort);
  ASSERT_GE(slow, 0);
  // The text stops inside the Host line, with no line end and no blank line, so the server cannot
  // regard the request as complete while the other one is made.
  const std::string start = "GET /status.json HTTP/1.1\r\nHost: 1";
  for (char byte : start) {
    // MSG_NOSIGNAL turns writing to a connection the server has closed into an error return;
    // otherwise SIGPIPE would end the whole test program.
    send(slow, &byte, 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(HttpGet(statusPort, "/metrics").status, 200);
  close(slow);

  // 200 connections held open: more than the server takes. Nothing hangs, frames flow,
  // and once they go the page answers again.
  std::vector<int> held;
  for (int i = 0; i < 200; ++i) {
    int connection = ConnectTcp(statusPort);
    // A failed connection is left out, not reported, because turning clients away is one of the
    // allowed outcomes. The list then holds just the descriptors to close.
    if (connection >= 0) held.push_back(connection);
  }
  auto began = std::chrono::steady_clock::now();
  // This request is made while the held connections are still open, so it measures the crowded
  // state. They are closed only after the flow check.
  HttpReply crowded = HttpGet(statusPort, "/status.json");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 8s) << "bounded, answered or refused";
  EXPECT_TRUE(crowded.status == 0 || crowded.status == 200) << crowded.status;
  EXPECT_TRUE(flow.Flowing()) << "frames keep flowing while the page is crowded";
  for (int connection : held) close(connection);
  json status = StatusWhen(statusPort, [](const json& s) { return s["universes"][0]["received"] > 0; });
  EXPECT_FALSE(status.is_null()) << "answers again";
  EXPECT_TRUE(flow.Flowing());
  // -1 means that the program had not exited within the wait, so it came through all of the above
  // without a restart.
  EXPECT_EQ(running.relay.WaitForExit(100), -1) << "still running";
}

// Clients that trickle their requests a byte at a time hold no more than a few connections
// each, and each only until the request's deadline: the page goes on answering others.
TEST(StatusServer, TricklingClientsLockNobodyOut) {
  int statusPort = FreePort();
  // No receiver is needed, as this test sends no frames; the controller is there only to make the
  // configuration complete.
  Running running(StatusGlobals(statusPort), {ControllerXml(1, 9, {1})});
  ASSERT_TRUE(running.started) << running.relay.Output();
  std::vector<int> trickling;
  for (int i = 0; i < 32; ++i) {
    int connection = ConnectTcp(statusPort, "127.0.0.2");
    if (connection >= 0) trickling.push_back(connection);
  }
  ASSERT_FALSE(trickling.empty());
  int served = 0;
  auto began = std::chrono::steady_clock::now();
  for (int request = 0; request < 12; ++request) {
    // A lone "G" per round never completes a request line. MSG_DONTWAIT keeps a full socket from
    // holding up the round, and the result is ignored because the server is expected to close
    // these connections along the way.
    for (int connection : trickling) send(connection, "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (HttpExchange(statusPort, "GET /status.json HTTP/1.1\r\nHost: 1\r\nConnection: close\r\n\r\n", 10000).status ==
        200) {
      ++served;
    }
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(served, 12);
  // By now every trickling connection has passed the deadline of its request: each is closed.
  std::this_thread::sleep_until(began + 8s);
  int closed = 0;
  for (int connection : trickling) {
    char byte = 0;
    pollfd entry{connection, POLLIN, 0};
    // A close by the peer makes the socket readable, and recv then gives 0, or -1 after a reset;
    // both count as closed. A connection still open and silent runs into the 2 s timeout and is
    // not counted.
    if (poll(&entry, 1, 2000) > 0 && recv(connection, &byte, 1, 0) <= 0) ++closed;
    close(connection);
  }
  EXPECT_EQ(closed, static_cast<int>(trickling.size()));
}

TEST(StatusSettings, BadValuesAreNamedAndThePageStaysOff) {
  // Settings to try, and the text that must appear on the console. Some rows hold only the start
  // of the message.
  struct Case {
    std::string globals;
    std::string line;
  };
  int statusPort = FreePort();
  std::string port = std::to_string(statusPort);
  // 0 and 65536 lie just outside the range, while "80a" and " 8080" show that the whole text must
  // be digits. The address rows use a valid port, so that the address alone is at fault.
  for (const Case& c : {
           Case{"<StatusPort>80a</StatusPort>",
                "**** StatusPort '80a' is not a port from 1 to 65535 ... no status page."},
           Case{"<StatusPort>0</StatusPort>", "**** StatusPort '0' is not a port from 1 to 65535"},
           Case{"<StatusPort>65536</StatusPort>", "**** StatusPort '65536' is not a port from 1 to 65535"},
           Case{"<StatusPort> 8080</StatusPort>", "**** StatusPort ' 8080' is not a port"},
           Case{"<StatusPort/>", "**** StatusPort '' is not a port from 1 to 65535"},
           Case{"<StatusPort>" + port + "</StatusPort><StatusAddress>localhost</StatusAddress>",
                "**** StatusAddress 'localhost' is not an IPv4 address such as 127.0.0.1 ... no status page."},
           Case{"<StatusPort>" + port + "</StatusPort><StatusAddress>127.0.0</StatusAddress>",
                "**** StatusAddress '127.0.0' is not an IPv4 address"},
           Case{"<StatusPort>" + port + "</StatusPort><StatusAddress>127.0.0.256</StatusAddress>",
                "**** StatusAddress '127.0.0.256' is not an IPv4 address"},
       }) {
    Receiver controller;
    Running running(c.globals, {ControllerXml(1, controller.Port(), {1})}, {"-q"});
    ASSERT_TRUE(running.started) << running.relay.Output();
    const std::string& text = running.relay.Output();
    // Exactly one complaint: a bad setting must not cause a second message, for instance about a
    // page that failed to start.
    EXPECT_EQ(Relay::CountIn(text, "****"), 1) << c.globals << "\n" << text;
    EXPECT_NE(text.find(c.line), std::string::npos) << c.globals << "\n" << text;
    EXPECT_EQ(text.find("Status page at"), std::string::npos);
    EXPECT_EQ(HttpGet(statusPort, "/").status, 0) << "nothing listens";
    running.Send(E131Packet(1, 8, 1));
    Bytes data;
    EXPECT_TRUE(controller.Receive(&data)) << "forwarding is not affected";
  }
}

TEST(StatusSettings, AbsentLeavesTheConsoleAsItWas) {
  // StartupText gets a configuration without any status setting, so the word itself must be
  // missing from the console, be it in a notice, a default or a warning.
  std::string text = StartupText(Config(PortXml(FreePort()), {ControllerXml(1, 9, {1})}));
  EXPECT_EQ(text.find("Status"), std::string::npos) << text;
  EXPECT_EQ(text.find("****"), std::string::npos) << text;
}

TEST(StatusSettings, APortInUseIsReportedAndForwardingGoesOn) {
  int statusPort = FreePort();
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(statusPort));
  // The holder takes the same loopback address that the page uses when no StatusAddress is given,
  // so that the two really collide.
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  Receiver controller;
  Running running(StatusGlobals(statusPort), {ControllerXml(1, controller.Port(), {1})});
  ASSERT_TRUE(running.started) << running.relay.Output();
  // 98 is EADDRINUSE on Linux. The holder has to stay open until the program has started, and so
  // is closed only at the end.
  EXPECT_NE(running.relay.Output().find("**** Status page not started: cannot listen on 127.0.0.1 port " +
                                        std::to_string(statusPort) + " : 98."),
            std::string::npos)
      << running.relay.Output();
  running.Send(E131Packet(1, 8, 1));
  Bytes data;
  EXPECT_TRUE(controller.Receive(&data));
  close(holder);
}

// The page once headless Chromium has loaded it and run its script for a few seconds, as
// the document then stands; empty when the browser failed.
std::string PageAsRendered(int statusPort) {
  // mkdtemp writes the directory's name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char profile[] = "/tmp/veltrane-chromium-XXXXXX";
  if (mkdtemp(profile) == nullptr) return "";
  std::string dump = std::string(profile) + "/dom.html";
  // The browser gets a fresh profile, so nothing is carried over between runs. Virtual time lets
  // the page's timers run through 5 s before the document is dumped, and timeout ends a browser
  // that hangs after 60 s.
  std::string command =
      "timeout 60 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync --user-data-dir=" +
      std::string(profile) + " --virtual-time-budget=5000 --dump-dom http://127.0.0.1:" + std::to_string(statusPort) +
      "/ >" + dump + " 2>/dev/null";
  // The shell creates the dump file even if the browser fails, so the exit status, not the file,
  // tells whether the document can be used.
  int exit = std::system(command.c_str());
  std::ifstream file(dump);
  std::string dom((std::istreambuf_iterator<char>(file)), {});
  // The dump lies inside the profile directory, so it must have been read before this removes
  // both.
  std::system(("rm -rf " + std::string(profile)).c_str());
  return exit == 0 ? dom : "";
}

bool HaveChromium() { return std::system("command -v chromium >/dev/null 2>&1") == 0; }

// The page as a person sees it: headless Chromium loads it from a running program under
// load and its script fills in the tiles and the controller rows.
TEST(StatusBrowser, PageShowsFlowingUniversesAndBusyControllers) {
  if (!HaveChromium()) GTEST_SKIP() << "chromium is not installed";
  Receiver controller;
  int statusPort = FreePort();
  // Controller 1 lists universes 1 to 64 but only 1 to 32 are fed, so the page has flowing and
  // silent tiles to show side by side.
  std::vector<int> universes;
  for (int u = 1; u <= 64; ++u) universes.push_back(u);
  Running running(StatusGlobals(statusPort, "<InputPacketGapMS>10</InputPacketGapMS>"),
                  {ControllerXml(1, controller.Port(), universes, "<MaxBurst>-1</MaxBurst>"),
                   ControllerXml(2, controller.Port(), {100})});
  ASSERT_TRUE(running.started) << running.relay.Output();
  std::atomic<bool> stop{false};
  std::thread load([&] {
    // At most 2000 rounds of 25 ms, about 50 s, should the stop flag never be set.
    for (int frame = 0; !stop && frame < 2000; ++frame) {
      for (int u = 1; u <= 32; ++u) running.Send(E131Packet(u, 64, static_cast<uint8_t>(frame)));
      std::this_thread::sleep_for(25ms);
    }
  });
  std::thread drain([&] { controller.ReceiveAll(2000, 1000000); });
  std::this_thread::sleep_for(2500ms);  // so that the first poll already sees rates

  std::string dom = PageAsRendered(statusPort);
  // Both threads are joined before the next assertion that can leave the test, since destroying a
  // joinable std::thread ends the process. The drain has no flag of its own, so the load is
  // stopped first.
  stop = true;
  load.join();
  drain.join();
  ASSERT_FALSE(dom.empty());

  std::smatch match;
  // One tile for each universe listed: 64 of controller 1 and one of controller 2.
  EXPECT_EQ(Relay::CountIn(dom, "data-universe="), 65) << dom.substr(0, 3000);
  EXPECT_GE(Relay::CountIn(dom, "data-state=\"flowing\""), 32) << "universes 1 to 32 are fed";
  EXPECT_GE(Relay::CountIn(dom, "data-state=\"never\""), 1) << "universe 100 never is";
  EXPECT_EQ(Relay::CountIn(dom, "data-controller="), 2);
  // The shortest match takes the first rate after controller 1's marker, not that of controller 2.
  // A dot does not match a line break here, so marker and rate must share a line. The match points
  // into dom, which has to stay alive and unchanged.
  ASSERT_TRUE(std::regex_search(dom, match, std::regex("data-controller=\"1\">.*?class=\"pps\">([0-9.]+)<")));
  EXPECT_GT(std::stod(match[1]), 0) << "controller 1 is being fed";
}

// With Art-Net on, the page shows its figures too.
TEST(StatusBrowser, PageShowsArtNetFigures) {
  if (!HaveChromium()) GTEST_SKIP() << "chromium is not installed";
  Receiver controller;
  Receiver node;
  int statusPort = FreePort();
  int artNetPort = FreePort();
  // The offset of 1 links Art-Net's numbering from 0 with the universes listed from 1: Art-Net
  // universe 0 goes with universe 1.
  Running running(StatusGlobals(statusPort, "<ArtNet>true</ArtNet><ArtNetPort>" + std::to_string(artNetPort) +
                                                "</ArtNetPort><ArtNetUniverseOffset>1</ArtNetUniverseOffset>"),
                  {ControllerXml(1, controller.Port(), {1}),
                   ControllerXml(2, node.Port(), {2}, "<Protocol>Art-Net</Protocol><ArtSync>true</ArtSync>")});
  ASSERT_TRUE(running.started) << running.relay.Output();
  for (int frame = 1; frame <= 3; ++frame) SendTo(artNetPort, ArtDmxPacket(0, 8, static_cast<uint8_t>(frame)));
  // This one is dropped: the page must show it as 1 dropped, and leave it out of the 3 ArtDmx sent
  // before it.
  SendTo(artNetPort, ArtDmxWith(0, 8, 0));
  // Universe 2 comes in as E1.31 and leaves as Art-Net, so its controller shows the Art-Net
  // protocol whatever its input was.
  running.Send(E131Packet(2, 8, 1));
  controller.ReceiveAll(500);
  ASSERT_EQ(node.ReceiveAll(300).size(), 2u) << "an ArtDmx and its ArtSync";
  std::string dom = PageAsRendered(statusPort);
  ASSERT_FALSE(dom.empty());
  // The closing bracket in the search pins the whole figure, so 3 does not match 30.
  EXPECT_NE(dom.find("id=\"art-net-dmx\">3<"), std::string::npos) << dom.substr(0, 3000);
  EXPECT_NE(dom.find("id=\"art-net-dropped\">1<"), std::string::npos);
  EXPECT_EQ(dom.find("class=\"art-net\" hidden"), std::string::npos) << "shown with Art-Net on";
  EXPECT_NE(dom.find("<td>Art-Net</td>"), std::string::npos) << "the Art-Net controller's protocol";
  EXPECT_NE(dom.find("<td>1 (1 ArtSync)</td>"), std::string::npos) << "its ArtDmx and ArtSyncs";
}

// A controller over its power budget shows its estimate, budget and scale, marked as
// limited; one without a budget shows none.
TEST(StatusBrowser, PageShowsAControllersPowerLimit) {
  if (!HaveChromium()) GTEST_SKIP() << "chromium is not installed";
  Receiver controller;
  int statusPort = FreePort();
  Running running(StatusGlobals(statusPort),
                  {ControllerXml(1, controller.Port(), {1}, "<MaxMilliamps>5000</MaxMilliamps>"),
                   ControllerXml(2, controller.Port(), {2})});
  ASSERT_TRUE(running.started) << running.relay.Output();
  // The estimate comes to 20 mA for a slot at 255: 512 * 20 = 10,240, more than twice the budget
  // of 5000, so the limit must act.
  running.Send(E131Packet(1, 512, 255));  // 10,240 mA
  controller.ReceiveAll(300);
  std::string dom = PageAsRendered(statusPort);
  ASSERT_FALSE(dom.empty());
  std::smatch match;
  ASSERT_TRUE(std::regex_search(dom, match, std::regex("<td class=\"power-limited\">([^<]*)</td>"))) << dom;
  // rfind from position 0 tests for a prefix. The text after "limited " is left open.
  EXPECT_EQ(match[1].str().rfind("10240 of 5000 mA, scale 0.487, limited ", 0), 0u) << match[1];
  EXPECT_TRUE(std::regex_search(dom, std::regex("data-controller=\"2\">.*<td class=\"\">-</td></tr>")))
      << "no budget, no figures";
}

// With Discovery the page lists the sources heard: a name is only ever text, the
// universes that no controller lists are marked, and so are those listed that no source
// announces.
TEST(StatusBrowser, PageListsTheSourcesDiscoveryHeard) {
  if (!HaveChromium()) GTEST_SKIP() << "chromium is not installed";
  int statusPort = FreePort();
  Running running(StatusGlobals(statusPort, "<Discovery>true</Discovery>"), {ControllerXml(1, 9, {1, 2})});
  ASSERT_TRUE(running.started) << running.relay.Output();
  // The source announces 1 and 3 while the controller lists 1 and 2. So 3 is marked as unlisted
  // and 2 as unannounced, and 1 is neither. The 7 fills all sixteen bytes of the CID, hence the
  // 07s below.
  running.Send(DiscoveryPacket(7, "<b>bold</b>", 0, 0, {1, 3}));
  // Only the wait matters here. If the source never appears, the checks on the page fail instead.
  StatusWhen(statusPort, [](const json& s) { return s.contains("sources") && s["sources"].size() == 1; });
  std::string dom = PageAsRendered(statusPort);
  ASSERT_FALSE(dom.empty());
  EXPECT_NE(dom.find("data-cid=\"07070707-0707-0707-0707-070707070707\""), std::string::npos) << dom;
  EXPECT_NE(dom.find("<td>&lt;b&gt;bold&lt;/b&gt;</td>"), std::string::npos);
  EXPECT_EQ(dom.find("<b>bold</b>"), std::string::npos) << "the name became markup";
  EXPECT_NE(dom.find("<td class=\"unlisted\">3</td>"), std::string::npos);
  EXPECT_NE(dom.find("id=\"unannounced\">2<"), std::string::npos);
}

// A sender's name is anyone's 64 octets. With merged sources the page, the JSON and the
// metrics all show it, and it must stay text in each of them.
TEST(StatusBrowser, HostileSourceNamesAreShownAsText) {
  if (!HaveChromium()) GTEST_SKIP() << "chromium is not installed";
  Receiver controller;
  int statusPort = FreePort();
  Running running(StatusGlobals(statusPort, "<MergeSources>true</MergeSources>"),
                  {ControllerXml(1, controller.Port(), {1})});
  ASSERT_TRUE(running.started) << running.relay.Output();
  // Each part tries another output: a tag for the page, quotes, a backslash and a line break for
  // the metrics and the console, and a lone 0xFF, which is not valid UTF-8, for the JSON.
  const std::string name = "<script>document.title='owned'</script>\"q\" b\\s\nl \xff";
  std::atomic<bool> stop{false};
  std::thread feed([&] {
    // The sender goes on until the page has been rendered, since a source that falls silent stops
    // counting as active.
    for (int frame = 0; !stop && frame < 1000; ++frame) {
      running.Send(FromSender(E131Packet(1, 8, 1, static_cast<uint8_t>(frame)), 7, 120, name));
      std::this_thread::sleep_for(50ms);
    }
  });
  json status = StatusWhen(statusPort, [](const json& s) { return s["universes"][0]["sources"]["active"] == 1; });
  std::string metrics = HttpGet(statusPort, "/metrics").body;
  std::string dom = PageAsRendered(statusPort);
  stop = true;
  feed.join();

  // Parsing the JSON undoes its escapes, so the name comes back as it was sent, except that 0xFF
  // has become U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(status["universes"][0]["sources"]["winner"],
            "<script>document.title='owned'</script>\"q\" b\\s\nl \xEF\xBF\xBD");
  // The metrics format escapes a quote, a backslash and a line break within a label and nothing
  // else, so the angle brackets stay as they are.
  EXPECT_NE(metrics.find("winner=\"<script>document.title='owned'</script>\\\"q\\\" b\\\\s\\nl \xEF\xBF\xBD\"} 120"),
            std::string::npos)
      << metrics;
  // On the console the line break is written as \x0A, so a name cannot start a line of its own.
  EXPECT_TRUE(
      running.relay.WaitFor("Universe 1: now from \"<script>document.title='owned'</script>\\\"q\\\" "
                            "b\\\\s\\x0Al \xEF\xBF\xBD\" (CID 07070707-0707-0707-0707-070707070707), priority 120.\n"))
      << running.relay.Output();
  ASSERT_FALSE(dom.empty());
  EXPECT_NE(dom.find("&lt;script&gt;document.title='owned'&lt;/script&gt;"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<script>document.title"), std::string::npos) << "the name became markup";
  // If the script had run, the title would have changed, even with the name's markup no longer
  // visible in the document.
  EXPECT_EQ(dom.find("<title>owned</title>"), std::string::npos);
}
// With fan-out each controller lists its universes as they leave it, with its own
// hand-outs; the universe's row counts them all.
TEST(StatusFigures, FanOutListsTheUniversesAsTheyLeaveEachController) {
  Receiver renamed, plain;
  int statusPort = FreePort();
  // Both controllers list input universe 5, but the first one sends it on as universe 1.
  Running running(StatusGlobals(statusPort, "<FanOut>true</FanOut><InputPacketGapMS>5</InputPacketGapMS>"),
                  {"<Controller><Id>1</Id><IPAddress>127.0.0.1</IPAddress><Port>" + std::to_string(renamed.Port()) +
                       "</Port><Universes><Universe As='1'>5</Universe></Universes></Controller>",
                   ControllerXml(2, plain.Port(), {5})});
  ASSERT_TRUE(running.started) << running.relay.Output();
  for (int frame = 1; frame <= 3; ++frame) {
    running.Send(E131Packet(5, 8, static_cast<uint8_t>(frame)));
    std::this_thread::sleep_for(100ms);  // twenty passes apart, so even a slowed one comes between
  }
  // Three frames handed to two controllers make 6 in the universe's row, while each controller's
  // own output counts 3.
  json status = StatusWhen(statusPort, [](const json& s) { return s["universes"][0]["sent"] == 6; });
  ASSERT_FALSE(status.is_null());
  EXPECT_EQ(status["universes"][0]["sent"], 6);
  const json& first = status["controllers"][0]["outputs"];
  const json& second = status["controllers"][1]["outputs"];
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0]["universe"], 1);
  EXPECT_EQ(first[0]["input"], 5);
  EXPECT_EQ(first[0]["sent"], 3);
  EXPECT_EQ(second[0]["universe"], 5);
  EXPECT_EQ(second[0]["sent"], 3);
  std::string metrics = HttpGet(statusPort, "/metrics").body;
  // The universe label is the number that leaves and the input label the one that came in; they
  // differ only for the renaming controller.
  for (const char* line : {"veltrane_output_sent_total{controller=\"1\",universe=\"1\",input=\"5\"} 3\n",
                           "veltrane_output_sent_total{controller=\"2\",universe=\"5\",input=\"5\"} 3\n"}) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << "in:\n" << metrics;
  }
  // A plain return, not a skip: the JSON and metrics checks have already run, and their result
  // should stand without a browser.
  if (!HaveChromium()) return;
  std::string dom = PageAsRendered(statusPort);
  EXPECT_EQ(Relay::CountIn(dom, "data-output="), 2) << dom.substr(0, 3000);
  // The mark names the controller and then the universe as it leaves, so it is 1/1 although the
  // input was 5.
  EXPECT_NE(dom.find("data-output=\"1/1\""), std::string::npos);
}
}  // namespace
