// The status figures as rendered: rates from two snapshots, and universes never seen.
#include "metrics.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "controller.h"
#include "counter.h"
#include "intake.h"
#include "safe_text.h"
#include "universe_table.h"

namespace {
// One universe's row, always under controller 2. `lastStoredMillis` is a moment on the snapshot's
// clock, although the figure it fills is named for an age: the rendering turns it into one, and 0
// stands for never.
FigureSet UniverseSet(int universe, int64_t received, int64_t sent, int64_t lastStoredMillis) {
  FigureSet set;
  set.key = universe;
  set.Set(Scope::kUniverse, "universe", universe);
  set.Set(Scope::kUniverse, "controller", 2);
  set.Set(Scope::kUniverse, "received", received);
  set.Set(Scope::kUniverse, "sent", sent);
  set.Set(Scope::kUniverse, "last_input_ms_ago", lastStoredMillis);
  set.Set(Scope::kUniverse, "terminated", 0);
  return set;
}

// A controller as TakeSnapshot reads one: its counts, and the protocol it is sent.
FigureSet ControllerSet(int id, int64_t sent, int64_t errors, int64_t bursts, const char* protocol = "E1.31") {
  FigureSet set;
  set.key = id;
  set.Set(Scope::kController, "id", id);
  set.SetText(Scope::kController, "address", "127.0.0.1");
  set.Set(Scope::kController, "port", 5569);
  set.SetText(Scope::kController, "protocol", protocol);
  // The value is a constant 1: what this figure tells is in its labels, which carry the protocol.
  set.Set(Scope::kController, "veltrane_controller_info", 1);
  set.Set(Scope::kController, "sent", sent);
  // Derived from `sent`, so a test can work out the total: 50 packets give 31900 bytes.
  set.Set(Scope::kController, "bytes", sent * 638);
  set.Set(Scope::kController, "send_errors", errors);
  set.Set(Scope::kController, "bursts", bursts);
  return set;
}

// A snapshot with two universes and one controller. The start is fixed at 1000, so the uptime at
// 13000 is 12 seconds.
StatusSnapshot At(int64_t millis, long received, long sent, long controllerSent) {
  StatusSnapshot snapshot;
  snapshot.atMillis = millis;
  snapshot.startedMillis = 1000;
  snapshot.program.Set(Scope::kProgram, "intake.received", received);
  // Universe 7 was last fed 40 ms before the snapshot, unless nothing was received; universe 8
  // never was, and keeps the stamp 0.
  snapshot.universes = {UniverseSet(7, received, sent, received > 0 ? millis - 40 : 0), UniverseSet(8, 0, 0, 0)};
  // One send error and three bursts in every snapshot, whatever the time.
  snapshot.controllers = {ControllerSet(2, controllerSent, 1, 3)};
  return snapshot;
}

TEST(Metrics, RatesComeFromTheTimeBetweenSnapshots) {
  // The snapshots are 2 s apart: input rises from 10 to 90, which is 40 a second, and output from
  // 10 to 50, which is 20.
  auto status = nlohmann::json::parse(RenderJson(At(13000, 90, 50, 50), At(11000, 10, 10, 10)));
  EXPECT_DOUBLE_EQ(status["uptime_s"].get<double>(), 12.0);
  EXPECT_DOUBLE_EQ(status["intake"]["in_dps"].get<double>(), 40.0);
  EXPECT_DOUBLE_EQ(status["universes"][0]["in_fps"].get<double>(), 40.0);
  EXPECT_DOUBLE_EQ(status["universes"][0]["out_fps"].get<double>(), 20.0);
  EXPECT_EQ(status["universes"][0]["last_input_ms_ago"], 40);
  // Never fed is null, not a number: an age counted from the stamp 0 would look like a real one.
  EXPECT_TRUE(status["universes"][1]["last_input_ms_ago"].is_null());
  EXPECT_DOUBLE_EQ(status["controllers"][0]["out_pps"].get<double>(), 20.0);
  EXPECT_EQ(status["controllers"][0]["bytes"], 50 * 638);

  // Both snapshots carry the same time, as when there is no earlier one to compare with; a plain
  // division would be by zero here.
  auto first = nlohmann::json::parse(RenderJson(At(1000, 0, 0, 0), At(1000, 0, 0, 0)));
  EXPECT_DOUBLE_EQ(first["intake"]["in_dps"].get<double>(), 0.0) << "no time between them: no rate";
}

TEST(Metrics, PrometheusTextHasHelpTypeAndLabels) {
  std::string text = RenderMetrics(At(13000, 90, 50, 50));
  // Each expected line ends in its newline, so the whole value is compared: a 900 would not pass
  // for 90.
  for (const char* line :
       {"# TYPE veltrane_universe_received_total counter\n",
        "veltrane_universe_received_total{universe=\"7\",controller=\"2\"} 90\n",
        "veltrane_controller_send_errors_total{controller=\"2\"} 1\n",
        "veltrane_controller_bursts_total{controller=\"2\"} 3\n", "veltrane_uptime_seconds 12.0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

// A busy show passes 2^31 datagrams within hours and 2^31 bytes to one controller within
// the hour: every figure is counted, kept and shown whole, whatever the width of a long.
TEST(Metrics, FiguresGoOnPastTwoToTheThirtyOne) {
  // The cast comes before the shift, because shifting a 32-bit int this far would not fit its
  // positive range.
  constexpr int64_t kBeyond = int64_t{1} << 31;
  IntakeCounters intake;
  // Starts one below the edge and adds 2, so that the counter itself has to cross it: 2147483647
  // becomes 2147483649.
  intake.received = kBeyond - 1;
  AddOwn(&intake.received, 2);
  UniverseTable universes(0);
  std::vector<std::unique_ptr<Controller>> controllers;
  StatusSources sources;
  // The sources are only pointers to the locals above, which must therefore outlive the call to
  // TakeSnapshot.
  sources.intake = &intake;
  sources.universes = &universes;
  sources.controllers = &controllers;
  StatusSnapshot snapshot = TakeSnapshot(sources);
  // Find's result is followed unchecked, so a renamed figure would crash this test instead of
  // failing it.
  EXPECT_EQ(snapshot.program.Find(Scope::kProgram, "intake.received")->number, kBeyond + 1);

  // The controller list given to TakeSnapshot was empty, so a row is put in by hand; its bytes
  // come to 638 times 2^31, or 1370094567424.
  snapshot.controllers = {ControllerSet(2, kBeyond, 0, kBeyond)};
  std::string text = RenderMetrics(snapshot);
  for (const char* line : {"veltrane_intake_received_total 2147483649\n",
                           "veltrane_controller_sent_bytes_total{controller=\"2\"} 1370094567424\n",
                           "veltrane_controller_bursts_total{controller=\"2\"} 2147483648\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in:\n" << text;
  }
  // JSON numbers are read back as int64_t, since a narrower type would cut the very values under
  // test.
  auto status = nlohmann::json::parse(RenderJson(snapshot, snapshot));
  EXPECT_EQ(status["intake"]["received"].get<int64_t>(), kBeyond + 1);
  EXPECT_EQ(status["controllers"][0]["bytes"].get<int64_t>(), 638 * kBeyond);
}

// The figures of synchronization appear where it is set up, and nowhere else.
TEST(Metrics, SynchronizationFiguresOnlyWhereSetUp) {
  StatusSnapshot plain = At(13000, 90, 50, 50);
  // The bare word is searched for, so any figure with it in its name, at any level, would fail
  // this.
  EXPECT_EQ(RenderMetrics(plain).find("sync"), std::string::npos);
  EXPECT_EQ(RenderJson(plain, plain).find("sync"), std::string::npos);

  StatusSnapshot synced = plain;
  // The dots in a name become nesting in the JSON: this one ends up as "received" inside "sync"
  // inside "intake".
  synced.program.Set(Scope::kProgram, "intake.sync.received", 40);
  synced.program.Set(Scope::kProgram, "intake.sync.out_of_order", 2);
  synced.program.Set(Scope::kProgram, "intake.sync.held", 3);
  synced.program.Set(Scope::kProgram, "intake.sync.released", 120);
  // Controller 2 stays without these figures, so one rendering shows both kinds side by side.
  synced.controllers.push_back(ControllerSet(4, 10, 0, 10));
  // In the JSON this is a figure like any other, but in the Prometheus text it becomes the label
  // sync_universe on the count of packets sent.
  synced.controllers.back().Set(Scope::kController, "sync.universe", 300);
  synced.controllers.back().Set(Scope::kController, "sync.sent", 37);
  auto status = nlohmann::json::parse(RenderJson(synced, synced));
  EXPECT_EQ(status["intake"]["sync"],
            (nlohmann::json{{"received", 40}, {"out_of_order", 2}, {"held", 3}, {"released", 120}}));
  EXPECT_FALSE(status["controllers"][0].contains("sync"));
  EXPECT_EQ(status["controllers"][1]["sync"], (nlohmann::json{{"universe", 300}, {"sent", 37}}));
  std::string text = RenderMetrics(synced);
  // The number held can fall again, so it is a gauge and has no _total at its end, unlike the
  // three counters around it.
  for (const char* line : {"veltrane_intake_sync_received_total 40\n", "veltrane_intake_sync_out_of_order_total 2\n",
                           "# TYPE veltrane_intake_held_universes gauge\n", "veltrane_intake_held_universes 3\n",
                           "veltrane_intake_sync_released_total 120\n",
                           "veltrane_controller_sync_sent_total{controller=\"4\",sync_universe=\"300\"} 37\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // A controller without the figure gets no line at all, not one with 0.
  EXPECT_EQ(text.find("veltrane_controller_sync_sent_total{controller=\"2\""), std::string::npos);
}

// Every controller names its protocol; the figures of DDP appear for DDP controllers alone.
TEST(Metrics, ProtocolOfEveryControllerAndDdpFiguresOfDdpOnes) {
  StatusSnapshot plain = At(13000, 90, 50, 50);
  // Lower case matters: the protocol's own name is written "DDP", so this looks for the figures'
  // names alone.
  EXPECT_EQ(RenderMetrics(plain).find("ddp"), std::string::npos);
  EXPECT_EQ(RenderJson(plain, plain).find("ddp"), std::string::npos);

  StatusSnapshot mixed = plain;
  // Controller 5 joins controller 2, which stays on E1.31, so each check has its counterpart.
  mixed.controllers.push_back(ControllerSet(5, 12, 0, 4, "DDP"));
  mixed.controllers.back().Set(Scope::kController, "ddp.packets", 12);
  mixed.controllers.back().Set(Scope::kController, "ddp.pushes", 1);
  auto status = nlohmann::json::parse(RenderJson(mixed, mixed));
  EXPECT_EQ(status["controllers"][0]["protocol"], "E1.31");
  EXPECT_FALSE(status["controllers"][0].contains("ddp"));
  EXPECT_EQ(status["controllers"][1]["protocol"], "DDP");
  EXPECT_EQ(status["controllers"][1]["ddp"], (nlohmann::json{{"packets", 12}, {"pushes", 1}}));
  std::string text = RenderMetrics(mixed);
  // The info line comes for both controllers, the two ddp lines for controller 5 only.
  for (const char* line : {"veltrane_controller_info{controller=\"2\",protocol=\"E1.31\"} 1\n",
                           "veltrane_controller_info{controller=\"5\",protocol=\"DDP\"} 1\n",
                           "veltrane_controller_ddp_packets_total{controller=\"5\"} 12\n",
                           "veltrane_controller_ddp_pushes_total{controller=\"5\"} 1\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text.find("veltrane_controller_ddp_packets_total{controller=\"2\""), std::string::npos);
}

// Each universe as it leaves each controller, with its rate, once the configuration fans
// out or renames; otherwise neither rendering lists them.
TEST(Metrics, OutputsOfEachControllerOnlyWhenShown) {
  StatusSnapshot before = At(11000, 10, 10, 10);
  StatusSnapshot now = At(13000, 90, 50, 50);
  // One row for what arrives as universe 7 and leaves as universe 1.
  auto output = [](int64_t sent) {
    FigureSet set;
    set.Set(Scope::kOutput, "universe", 1);
    set.Set(Scope::kOutput, "input", 7);
    set.Set(Scope::kOutput, "sent", sent);
    return std::vector<FigureSet>{set};
  };
  before.controllers[0].outputs = output(10);
  now.controllers[0].outputs = output(50);
  // The rows are already there, but the snapshot's `outputs` flag is still off: the flag decides,
  // not whether the list is empty.
  EXPECT_FALSE(nlohmann::json::parse(RenderJson(now, before))["controllers"][0].contains("outputs"));
  EXPECT_EQ(RenderMetrics(now).find("veltrane_output"), std::string::npos);

  now.outputs = before.outputs = true;
  auto status = nlohmann::json::parse(RenderJson(now, before));
  // The rate needs the same output in both snapshots: from 10 to 50 in 2 s is 20 a second. The
  // whole array is compared, so an extra member fails too.
  EXPECT_EQ(status["controllers"][0]["outputs"],
            (nlohmann::json::array({{{"universe", 1}, {"input", 7}, {"sent", 50}, {"out_fps", 20.0}}})));
  EXPECT_NE(RenderMetrics(now).find("veltrane_output_sent_total{controller=\"2\",universe=\"1\",input=\"7\"} 50\n"),
            std::string::npos);
}

// A sender's name is anyone's 64 octets: it must come out as text in both renderings, and
// as valid UTF-8 in the JSON.
TEST(Metrics, HostileSourceNamesStayText) {
  // sizeof counts the closing zero as well, so the field handed over has an end mark that must not
  // show up in the text.
  const unsigned char sent[] = "<script>alert(1)</script> \"quoted\" back\\slash\nnew line \xff\xc3 end";
  StatusSnapshot snapshot = At(13000, 90, 50, 50);
  // A reference into the snapshot's vector: adding a universe while it is in use could leave it
  // dangling.
  FigureSet& row = snapshot.universes[0];
  row.Set(Scope::kUniverse, "sources.active", 2);
  row.SetHeard(Scope::kUniverse, "sources.winner", NetworkText::FromField(sent, sizeof sent));
  row.Set(Scope::kUniverse, "sources.priority", 150);
  row.Set(Scope::kUniverse, "sources.preview", 3);
  row.Set(Scope::kUniverse, "sources.out_of_order", 0);
  row.Set(Scope::kUniverse, "sources.lost", 0);
  row.Set(Scope::kUniverse, "terminated", 4);

  auto status = nlohmann::json::parse(RenderJson(snapshot, snapshot));
  // Parsing undoes the JSON escapes, so quotes, backslash and newline come back as sent. \xff and
  // the \xc3 with no second byte after it each turn into one U+FFFD.
  EXPECT_EQ(status["universes"][0]["sources"]["winner"],
            "<script>alert(1)</script> \"quoted\" back\\slash\nnew line \uFFFD\uFFFD end");
  EXPECT_EQ(status["universes"][0]["sources"]["priority"], 150);
  EXPECT_EQ(status["universes"][0]["terminated"], 4);
  EXPECT_FALSE(status["universes"][1].contains("sources")) << "a universe without a merge has no sources";

  std::string text = RenderMetrics(snapshot);
  // In a label the quote, the backslash and the newline are escaped, as a raw one would end the
  // value or the line early; the angle brackets mean nothing there and stay.
  EXPECT_NE(text.find("veltrane_universe_winner_priority{universe=\"7\",controller=\"2\",winner=\"<script>alert(1)"
                      "</script> \\\"quoted\\\" back\\\\slash\\nnew line \xEF\xBF\xBD\xEF\xBF\xBD end\"} 150\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("veltrane_universe_preview_total{universe=\"7\",controller=\"2\"} 3\n"), std::string::npos);
  // Universe 8 has no source figures, so it is left out here just as in the JSON.
  EXPECT_EQ(text.find("veltrane_universe_preview_total{universe=\"8\""), std::string::npos);
}

TEST(NetworkText, FieldsBecomeValidUtf8AndEscapedText) {
  struct Case {
    std::string field;
    std::string utf8;
    std::string console;
  };
  // Each byte that is not valid UTF-8 gives one replacement: two for the overlong C0 AF, three for
  // the surrogate. The second field's length is given because it has a zero inside, where the text
  // must end. The console form also escapes control characters, line separators and direction
  // marks, while the JSON form keeps them. The literal is split after \x9B because the 2 that
  // follows is a hex digit and would join the escape.
  for (const Case& c : std::vector<Case>{
           {"Main console", "Main console", "Main console"},
           {std::string("Pult B\xC3\xBChne\0junk", 17), "Pult B\xC3\xBChne", "Pult B\xC3\xBChne"},
           {"\xC0\xAF overlong", "\xEF\xBF\xBD\xEF\xBF\xBD overlong", "\xEF\xBF\xBD\xEF\xBF\xBD overlong"},
           {"\xED\xA0\x80 surrogate", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD surrogate",
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD surrogate"},
           {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
           {"a\nb\"c\\d\x1b", "a\nb\"c\\d\x1b", "a\\x0Ab\\\"c\\\\d\\x1B"},
           // A C1 CSI, the separators, an override and an isolate, beside neighbours that stay.
           {"\xC2\x9B"
            "2J \xC2\xA0 \xE2\x80\xA7\xE2\x80\xA8\xE2\x80\xA9 \xE2\x80\xAE \xE2\x81\xA6",
            "\xC2\x9B"
            "2J \xC2\xA0 \xE2\x80\xA7\xE2\x80\xA8\xE2\x80\xA9 \xE2\x80\xAE \xE2\x81\xA6",
            "\\u009B2J \xC2\xA0 \xE2\x80\xA7\\u2028\\u2029 \\u202E \\u2066"},
       }) {
    NetworkText text = NetworkText::FromField(reinterpret_cast<const unsigned char*>(c.field.data()), c.field.size());
    // Json() gives the inside of a string without its quotes, so they are added here; the parser
    // also rejects wrong escapes and invalid UTF-8, which a comparison of the raw text would not
    // show.
    EXPECT_EQ(nlohmann::json::parse("\"" + text.Json() + "\""), c.utf8) << c.field;
    EXPECT_EQ(text.Console(), c.console) << c.field;
  }
}
}  // namespace
