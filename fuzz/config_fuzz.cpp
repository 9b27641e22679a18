// Arbitrary text as the configuration file, through everything start-up reads from it:
// the global settings, the mirror address and every controller's settings and universes.
#include <tinyxml2.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "config.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Start-up echoes every setting on standard output; keep the fuzzer's console readable.
  if (freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  char path[kExecutablePathSize];
  ConfigPathFor(text.c_str(), path, sizeof path);

  tinyxml2::XMLDocument document;
  document.Parse(text.data(), text.size());
  const tinyxml2::XMLElement* root = document.FirstChildElement("Veltrane");
  if (root == nullptr) return 0;

  GlobalSettings settings;
  ReadGlobalSettings(root, &settings);
  ReadCopyToAddress(root, &settings);
  const tinyxml2::XMLElement* controllers = root->FirstChildElement("Controllers");
  if (controllers == nullptr) return 0;
  for (const tinyxml2::XMLElement* element = controllers->FirstChildElement("Controller"); element != nullptr;
       element = element->NextSiblingElement()) {
    ControllerSettings controller;
    ReadControllerSettings(element, settings.traceController, &controller);
    long targets = 0;
    ReadTargetUniverses(element, [&targets](int) { ++targets; });
  }
  return 0;
}
