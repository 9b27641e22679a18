// Start-up's whole console text for the example file and for files that try the reading
// rules' odd corners, against the text kept beside each file. Only what differs from one
// run to the next is masked: paths, ports, the buffer sizes the kernel gives, a CID derived
// from the machine, and the lines the sending threads print once they run, in whatever
// order the scheduler lets them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "network.h"
#include "process.h"

namespace {
namespace fs = std::filesystem;

const fs::path kCases = fs::path(VELTRANE_SOURCE_DIR) / "tests/system/startup";

std::string Read(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string Replace(std::string text, const std::string& placeholder, const std::string& value) {
  for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
  return text;
}

std::string Masked(std::string text, int port, int statusPort, int artNetPort) {
  const std::pair<std::regex, std::string> masks[] = {
      {std::regex("Runnning [^\n]*"), "Runnning <executable>"},
      {std::regex("Config file [^\n]*"), "Config file <configuration>"},
      {std::regex("(\n|New |Forced )(SO_RCVBUF|SO_SNDBUF):[0-9]+"), "$1$2:<bytes>"},
      {std::regex("(receive buffer )[0-9]+"), "$1<bytes>"},
      {std::regex("Controller -?[0-9]+ sending thread created\\.\n"), ""},
      {std::regex("(IP Address: [0-9.]+ Port )[0-9]+"), "$1<local>"},
      {std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"), "<cid>"},
      {std::regex("\\b" + std::to_string(port) + "\\b"), "@PORT@"},
      {std::regex("\\b" + std::to_string(statusPort) + "\\b"), "@STATUS@"},
      {std::regex("\\b" + std::to_string(artNetPort) + "\\b"), "@ARTNET@"},
  };
  for (const auto& [pattern, replacement] : masks) text = std::regex_replace(text, pattern, replacement);
  return text;
}

// The example file as shipped, listening on a port of the test's.
std::string Example() {
  std::string xml = Read(fs::path(VELTRANE_SOURCE_DIR) / "examples/Veltrane.xml");
  size_t port = xml.find("<Port>5568</Port>");
  return xml.replace(port, 17, "<Port>@PORT@</Port>");
}

std::vector<std::string> CaseNames() {
  std::vector<std::string> names = {"01-example"};
  for (const auto& entry : fs::directory_iterator(kCases)) {
    if (entry.path().extension() == ".xml") names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class KeptStartup : public ::testing::TestWithParam<std::string> {};

// VELTRANE_RECORD_STARTUP set, each text is written instead of compared.
TEST_P(KeptStartup, IsAsKept) {
  const std::string& name = GetParam();
  int port = FreePort();
  int statusPort = FreePort();
  int artNetPort = FreePort();
  std::string xml = name == "01-example" ? Example() : Read(kCases / (name + ".xml"));
  xml = Replace(Replace(Replace(xml, "@PORT@", std::to_string(port)), "@STATUS@", std::to_string(statusPort)),
                "@ARTNET@", std::to_string(artNetPort));
  std::string text = Masked(StartupText(xml), port, statusPort, artNetPort);
  fs::path kept = kCases / (name + ".txt");
  if (std::getenv("VELTRANE_RECORD_STARTUP") != nullptr) {
    std::ofstream(kept) << text;
    return;
  }
  EXPECT_EQ(text, Read(kept)) << name;
}

INSTANTIATE_TEST_SUITE_P(Files, KeptStartup, ::testing::ValuesIn(CaseNames()), [](const auto& info) {
  std::string name = info.param;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});
}  // namespace
