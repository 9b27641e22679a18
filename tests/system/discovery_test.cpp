// Universe discovery through the real executable: what it announces, read from the group in
// a namespace of the test's own, and the sources it lists from what it hears.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "capture.h"
#include "http.h"
#include "namespaces.h"
#include "ola.h"
#include "process.h"
#include "status_json.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {
constexpr int kGroupPort = 6000;
constexpr const char* kRelayAddress = "198.18.42.1";
constexpr const char* kListenerAddress = "198.18.42.2";
constexpr const char* kDiscoveryGroup = "239.255.250.214";

struct Hosts {
  Hosts()
      : ready(relay.Ready() && listener.Ready() &&
              Join(relay, "d0", std::string(kRelayAddress) + "/24", listener, "d1",
                   std::string(kListenerAddress) + "/24")) {}
  ~Hosts() { Namespace::Leave(); }
  Namespace relay{"dir"};
  Namespace listener{"dil"};
  bool ready;
};

std::string Numbered(int first, int last) {
  std::string list;
  for (int universe = first; universe <= last; ++universe) {
    list += "<Universe>" + std::to_string(universe) + "</Universe>";
  }
  return list;
}

// One announcement: pages until the last one, each with the time it arrived.
struct Announcement {
  std::vector<Bytes> pages;
  std::chrono::nanoseconds at{};
};

bool NextAnnouncement(Receiver* receiver, Announcement* announcement) {
  announcement->pages.clear();
  for (;;) {
    Bytes data;
    std::chrono::nanoseconds arrived{};
    if (!receiver->Receive(&data, 15000, nullptr, nullptr, &arrived)) return false;
    DiscoveryFields fields = ReadDiscoveryFields(data);
    if (fields.page == 0) {
      announcement->pages.clear();
      announcement->at = arrived;
    }
    announcement->pages.push_back(data);
    if (fields.page == fields.lastPage) return true;
  }
}

// The universes sent by multicast (as they leave) are announced in ascending pages of 512
// under the program's own CID, to discovery's group at the controllers' port, every 10 s;
// those sent by unicast are not.
TEST(DiscoverySending, PagesListTheMulticastUniversesEveryTenSeconds) {
  Hosts hosts;
  if (!hosts.ready) GTEST_SKIP() << "needs root and network namespaces";
  ASSERT_TRUE(hosts.listener.Enter());
  Receiver listener(kDiscoveryGroup, kGroupPort);
  ip_mreq request{};
  inet_aton(kDiscoveryGroup, &request.imr_multiaddr);
  inet_aton(kListenerAddress, &request.imr_interface);
  ASSERT_EQ(setsockopt(listener.Socket(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request), 0);
  ASSERT_TRUE(hosts.relay.Enter());
  std::string multicast = "<Controller><Id>1</Id><Port>" + std::to_string(kGroupPort) +
                          "</Port><SendMulticast>true</SendMulticast><Universes>" + Numbered(2, 600) +
                          "<Universe As=\"1\">601</Universe></Universes></Controller>";
  std::string unicast = ControllerXml(2, 9, {700});
  int statusPort = FreePort();
  Running running("<Discovery>true</Discovery><MulticastOutputInterface>" + std::string(kRelayAddress) +
                      "</MulticastOutputInterface><StatusPort>" + std::to_string(statusPort) + "</StatusPort>",
                  {multicast, unicast});
  ASSERT_TRUE(running.started) << running.relay.Output();
  std::smatch cid;
  const std::string output = running.relay.Output();
  ASSERT_TRUE(std::regex_search(output, cid, std::regex("source \"Veltrane on [^\"]*\", CID ([0-9a-f-]{36})")))
      << output;

  Announcement first;
  Announcement second;
  ASSERT_TRUE(NextAnnouncement(&listener, &first)) << running.relay.Output();
  ASSERT_TRUE(NextAnnouncement(&listener, &second)) << running.relay.Output();
  ASSERT_EQ(first.pages.size(), 2u) << "600 universes take two pages of 512";
  std::vector<int> announced;
  for (size_t page = 0; page < first.pages.size(); ++page) {
    const Bytes& datagram = first.pages[page];
    DiscoveryFields fields = ReadDiscoveryFields(datagram);
    SCOPED_TRACE("page " + std::to_string(page));
    EXPECT_TRUE(fields.identified);
    EXPECT_EQ(fields.rootVector, 0x00000008u);
    EXPECT_EQ(fields.framingVector, 0x00000002u);
    EXPECT_EQ(fields.layerVector, 0x00000001u);
    EXPECT_EQ(fields.rootLength, 0x7000 | static_cast<int>(datagram.size() - 16));
    EXPECT_EQ(fields.framingLength, 0x7000 | static_cast<int>(datagram.size() - 38));
    EXPECT_EQ(fields.layerLength, 0x7000 | static_cast<int>(datagram.size() - 112));
    EXPECT_EQ(fields.page, static_cast<int>(page));
    EXPECT_EQ(fields.lastPage, 1);
    EXPECT_EQ(fields.universes.size(), page == 0 ? 512u : 88u);
    EXPECT_TRUE(std::is_sorted(fields.universes.begin(), fields.universes.end()));
    EXPECT_EQ(fields.name.rfind("Veltrane on ", 0), 0u) << fields.name;
    char text[40];
    snprintf(text, sizeof text, "%02x%02x%02x%02x-", fields.cid[0], fields.cid[1], fields.cid[2], fields.cid[3]);
    EXPECT_EQ(cid[1].str().substr(0, 9), text);
    announced.insert(announced.end(), fields.universes.begin(), fields.universes.end());
  }
  std::vector<int> expected;
  for (int universe = 1; universe <= 600; ++universe) expected.push_back(universe);
  EXPECT_EQ(announced, expected) << "601 leaves as 1; 700 leaves by unicast";
  double seconds = std::chrono::duration<double>(second.at - first.at).count();
  EXPECT_GT(seconds, 8.0);
  EXPECT_LT(seconds, 13.0);
  json status = StatusWhen(statusPort, [](const json& s) { return s["discovery"]["pages_sent"] >= 4; });
  EXPECT_GE(status["discovery"]["pages_sent"], 4) << status["discovery"].dump();
  EXPECT_EQ(status["discovery"]["page_errors"], 0);
}

// tshark decodes discovery pages where its dissector has their fields.
TEST(DiscoverySending, TsharkDecodesThePages) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tshark";
  std::string fields = CommandOutput(
      "tshark -G fields 2>/dev/null | cut -f3 | grep -i '^acn\\..*univ.*list\\|^acn\\..*discovery' | head -1");
  if (fields.empty()) {
    GTEST_SKIP() << CommandOutput("tshark --version | head -1") << " has no universe discovery fields in its dissector";
  }
  std::string field = fields.substr(0, fields.find('\n'));
  std::string capture = testing::TempDir() + "discovery.pcap";
  WriteCapture(capture, {DiscoveryPacket(7, "x", 0, 0, {1, 2, 3})});
  EXPECT_NE(CommandOutput("tshark -r " + capture + " --enable-heuristic acn -T fields -e " + field + " 2>/dev/null"),
            "");
}

std::string StatusGlobals(int statusPort) {
  return "<Discovery>true</Discovery><StatusPort>" + std::to_string(statusPort) + "</StatusPort>";
}

// Pages that reach the listening port by unicast are heard: a source's pages make one list,
// the page and JSON mark what no controller lists and what no source announces, a hostile
// name stays text, and nothing of it is taken as data.
TEST(DiscoveryReceiving, SourcesAreListedWithWhatNoControllerListsAndNoSourceAnnounces) {
  int statusPort = FreePort();
  Receiver controller;
  Running running(StatusGlobals(statusPort), {ControllerXml(1, controller.Port(), {1, 2, 5})});
  ASSERT_TRUE(running.started) << running.relay.Output();
  std::vector<int> many;
  for (int universe = 1; universe <= 512; ++universe) many.push_back(universe);
  for (const Bytes& page : {DiscoveryPacket(1, "<img src=x onerror=alert(1)>\xff\xfe", 0, 1, many),
                            DiscoveryPacket(1, "<img src=x onerror=alert(1)>\xff\xfe", 1, 1, {900}),
                            DiscoveryPacket(2, "second", 0, 0, {})}) {
    running.Send(page);
    std::this_thread::sleep_for(2ms);
  }
  json status = StatusWhen(statusPort, [](const json& s) { return s.contains("sources") && s["sources"].size() == 2; });
  ASSERT_EQ(status["sources"].size(), 2u) << status.dump(2);
  json first = status["sources"][0];
  EXPECT_EQ(first["cid"], "01010101-0101-0101-0101-010101010101");
  EXPECT_EQ(first["name"].get<std::string>().rfind("<img src=x onerror=alert(1)>", 0), 0u);
  EXPECT_EQ(first["universes"], json::parse("[[1,512],[900,900]]"));
  EXPECT_EQ(first["unlisted"], json::parse("[[3,4],[6,512],[900,900]]"));
  EXPECT_TRUE(first["heard"].is_number());
  EXPECT_TRUE(status["sources"][1]["universes"].empty()) << "announces none";
  EXPECT_TRUE(status["discovery"]["unannounced"].empty()) << "1, 2 and 5 are announced";
  EXPECT_EQ(status["intake"]["unexpected"], 0);
  Bytes data;
  EXPECT_FALSE(controller.Receive(&data, 300)) << "discovery is never data";
  EXPECT_NE(HttpGet(statusPort, "/metrics").body.find("veltrane_discovery_source_universes{cid=\"01010101"),
            std::string::npos)
      << "labelled by CID";
}

// A flood of CIDs fills the directory and no more: later sources are refused and counted,
// and a page with a missing first page does not replace a known list.
TEST(DiscoveryReceiving, MoreSourcesThanTheBoundAreRefused) {
  int statusPort = FreePort();
  Running running(StatusGlobals(statusPort), {ControllerXml(1, 9, {1})});
  ASSERT_TRUE(running.started) << running.relay.Output();
  // Paced, so that the receive buffer sized for one universe holds them all.
  for (int cid = 1; cid <= 80; ++cid) {
    running.Send(DiscoveryPacket(static_cast<uint8_t>(cid), "flood", 0, 0, {1}));
    std::this_thread::sleep_for(2ms);
  }
  json status = StatusWhen(statusPort, [](const json& s) { return s["discovery"]["refused"] == 16; });
  EXPECT_EQ(status["discovery"]["sources"], 64) << status["discovery"].dump();
  EXPECT_EQ(status["discovery"]["refused"], 16);
  running.Send(DiscoveryPacket(1, "flood", 1, 1, {7}));
  status = StatusWhen(statusPort, [](const json&) { return true; });
  EXPECT_EQ(status["sources"][0]["universes"], json::parse("[[1,1]]"))
      << "a second page without its first changes nothing";
}

// Sources that each list every other universe of E1.31's whole range keep the status
// document small: each list shows its first runs as [first, last] pairs, and its count whole.
TEST(DiscoveryReceiving, SourcesListingEveryOtherUniverseKeepTheDocumentSmall) {
  int statusPort = FreePort();
  Running running(StatusGlobals(statusPort) + "<BufferMultiplier>64</BufferMultiplier>", {ControllerXml(1, 9, {1})});
  ASSERT_TRUE(running.started) << running.relay.Output();
  constexpr int kSources = 4;
  constexpr int kPages = 63;  // 32,000 odd universes, 512 a page but the last
  auto whole = [](const json& s) {
    if (!s.contains("sources") || s["sources"].size() != kSources) return false;
    for (const json& source : s["sources"]) {
      if (source["universe_count"] != 32000) return false;
    }
    return true;
  };
  json status;
  // A source announces again every 10 s; here the pages go again at once, should a busy
  // machine have dropped one, which leaves its list as it was.
  for (int round = 0; round < 3 && !whole(status); ++round) {
    for (int cid = 1; cid <= kSources; ++cid) {
      for (int page = 0; page < kPages; ++page) {
        std::vector<int> universes;
        for (int universe = 1 + page * 1024; universe < 64000 && universes.size() < 512; universe += 2) {
          universes.push_back(universe);
        }
        running.Send(DiscoveryPacket(static_cast<uint8_t>(cid), "wide", page, kPages - 1, universes));
        std::this_thread::sleep_for(1ms);
      }
    }
    status = StatusWhen(statusPort, whole, 40);
  }
  ASSERT_TRUE(whole(status)) << status.dump(2).substr(0, 2000);
  EXPECT_EQ(status["sources"][0]["universes"].size(), 64u);
  EXPECT_EQ(status["sources"][0]["universes"][1], json::parse("[3,3]"));
  EXPECT_LT(HttpGet(statusPort, "/status.json").body.size(), 32000u);
}

// Without Discovery, a discovery page is E1.31 that is not data, as before, and the JSON
// has no sources.
TEST(DiscoveryReceiving, WithoutTheSettingPagesAreNotData) {
  int statusPort = FreePort();
  Running running("<StatusPort>" + std::to_string(statusPort) + "</StatusPort>", {ControllerXml(1, 9, {1})});
  ASSERT_TRUE(running.started) << running.relay.Output();
  running.Send(DiscoveryPacket(1, "a", 0, 0, {1}));
  json status = StatusWhen(statusPort, [](const json& s) { return s["intake"]["not_data"] == 1; });
  EXPECT_EQ(status["intake"]["not_data"], 1);
  EXPECT_FALSE(status.contains("sources"));
  EXPECT_FALSE(status.contains("discovery"));
}
// OLA's E1.31 plugin announces in a draft form of its own (data's root vector, a framing
// vector of 4), not the standard's: heard on the discovery group, it is neither a source nor
// data, only E1.31 that carries none.
TEST(DiscoveryReceiving, OlasDraftFormIsNotTakenForASource) {
  if (!OlaSender::Installed()) GTEST_SKIP() << "no olad";
  Hosts hosts;
  if (!hosts.ready) GTEST_SKIP() << "needs root and network namespaces";
  ASSERT_TRUE(hosts.relay.Enter());
  int statusPort = FreePort();
  Relay relay(Config(PortXml(5568, StatusGlobals(statusPort) + "<Multicast>true</Multicast><MulticastInterface>" +
                                       kRelayAddress + "</MulticastInterface>"),
                     {ControllerXml(1, 9, {1})}),
              {"-q"});
  ASSERT_TRUE(relay.WaitFor("Starting to listen now")) << relay.Output();
  EXPECT_NE(relay.Output().find("Joined the discovery group 239.255.250.214.\n"), std::string::npos) << relay.Output();
  OlaSender::Options options;
  options.draftDiscovery = true;
  OlaSender ola(hosts.listener, kListenerAddress, options);
  ASSERT_TRUE(ola.Ready()) << ola.Output();
  ASSERT_TRUE(hosts.listener.Ip("route add 224.0.0.0/4 dev d1"));
  // OLA announces every 10 s or so.
  json status = StatusWhen(
      statusPort, [](const json& s) { return s["intake"]["not_data"] >= 1; }, 300);
  EXPECT_GE(status["intake"]["not_data"], 1) << status.dump(2);
  EXPECT_TRUE(status["sources"].empty());
}
}  // namespace
