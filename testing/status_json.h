// The status page's JSON as tests read it: polled until it shows what they wait for. Header
// alone, so that only the tests that read it need the JSON library.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "http.h"

// The status document once `ready` holds for it, or the last one after about `tries` tenths
// of a second.
inline nlohmann::json StatusWhen(int statusPort, const std::function<bool(const nlohmann::json&)>& ready,
                                 int tries = 100) {
  nlohmann::json status;
  for (int attempt = 0; attempt < tries; ++attempt) {
    HttpReply reply = HttpGet(statusPort, "/status.json");
    if (reply.status == 200) {
      status = nlohmann::json::parse(reply.body);
      if (ready(status)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return status;
}
