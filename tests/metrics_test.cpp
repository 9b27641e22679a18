// The status figures as rendered: rates from two snapshots, and universes never seen.
#include "metrics.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {
// Start time is fixed at 1000 ms, so a snapshot at 13000 has an uptime of 12 s.
StatusSnapshot At(int64_t millis, long received, long sent, long controllerSent) {
  StatusSnapshot snapshot;
  snapshot.atMillis = millis;
  snapshot.startedMillis = 1000;
  snapshot.received = received;
  // Universe 7 was last heard 40 ms before the snapshot; a last-input time of 0, as universe 8
  // has, means never and must render as null.
  snapshot.universes = {{7, 2, received, sent, received > 0 ? millis - 40 : 0}, {8, 2, 0, 0, 0}};
  snapshot.controllers = {{2, "127.0.0.1", 5569, controllerSent, controllerSent * 638, 1, 3}};
  return snapshot;
}

TEST(Metrics, RatesComeFromTheTimeBetweenSnapshots) {
  // The newer snapshot comes first. They lie 2 s apart, so received gives (90 - 10) / 2 = 40 per
  // second and sent (50 - 10) / 2 = 20.
  auto status = nlohmann::json::parse(RenderJson(At(13000, 90, 50, 50), At(11000, 10, 10, 10)));
  EXPECT_DOUBLE_EQ(status["uptime_s"].get<double>(), 12.0);
  EXPECT_DOUBLE_EQ(status["intake"]["in_dps"].get<double>(), 40.0);
  EXPECT_DOUBLE_EQ(status["universes"][0]["in_fps"].get<double>(), 40.0);
  EXPECT_DOUBLE_EQ(status["universes"][0]["out_fps"].get<double>(), 20.0);
  EXPECT_EQ(status["universes"][0]["last_input_ms_ago"], 40);
  EXPECT_TRUE(status["universes"][1]["last_input_ms_ago"].is_null());
  EXPECT_DOUBLE_EQ(status["controllers"][0]["out_pps"].get<double>(), 20.0);
  EXPECT_EQ(status["controllers"][0]["bytes"], 50 * 638);

  // With equal times the elapsed span is 0, and the rate must still be a number.
  auto first = nlohmann::json::parse(RenderJson(At(1000, 0, 0, 0), At(1000, 0, 0, 0)));
  EXPECT_DOUBLE_EQ(first["intake"]["in_dps"].get<double>(), 0.0) << "no time between them: no rate";
}

TEST(Metrics, PrometheusTextHasHelpTypeAndLabels) {
  std::string text = RenderMetrics(At(13000, 90, 50, 50));
  // The closing newline pins the whole value: " 1\n" would not match a count of 10.
  for (const char* line :
       {"# TYPE veltrane_universe_received_total counter\n",
        "veltrane_universe_received_total{universe=\"7\",controller=\"2\"} 90\n",
        "veltrane_controller_send_errors_total{controller=\"2\"} 1\n",
        "veltrane_controller_bursts_total{controller=\"2\"} 3\n", "veltrane_uptime_seconds 12.0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}
}  // namespace
