// Arbitrary text as the configuration file, through everything start-up reads from it:
// the global settings, the mirror address and every controller's settings and universes.
#include <tinyxml2.h>

#include <cstdint>
#include <string>

#include "command_line.h"
#include "config_file.h"
#include "configuration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  char path[kExecutablePathSize];
  ConfigPathFor(text.c_str(), path, sizeof path);

  tinyxml2::XMLDocument document;
  document.Parse(text.data(), text.size());
  const tinyxml2::XMLElement* root = document.FirstChildElement("Veltrane");
  if (root == nullptr) return 0;

  // Reading prints nothing and asks nothing of the machine: every setting, every
  // controller and every list entry, with no interface to match. Each controller echoes
  // at least its Id line, present or absent.
  Configuration configuration = ReadConfiguration(root, GlobalSettings{}, {});
  for (const ControllerConfig& controller : configuration.controllers) {
    if (controller.echo.Lines().empty()) __builtin_trap();
  }
  return 0;
}
