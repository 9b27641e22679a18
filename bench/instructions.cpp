// User-space instructions per datagram received, counted under callgrind.
#include "instructions.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

double InstructionsPerDatagram(Variant variant, const Offer& offer, int controllers, const std::string& keepIn) {
  long long counts[2] = {0, 0};
  long received = 0;
  for (int loaded = 0; loaded < 2; ++loaded) {
    std::string output = "/tmp/loadbench-callgrind-" + std::to_string(getpid()) + ".out";
    Receivers receivers(controllers);
    receivers.Start();
    auto target = Start(variant, receivers, controllers, offer.universes / controllers,
                        {"valgrind", "--tool=callgrind", "--callgrind-out-file=" + output});
    if (loaded == 1) received = Measure(*target, &receivers, offer).received;
    kill(target->pid, SIGTERM);  // callgrind writes its counts as the process ends
    target->process.WaitForExit(60000);
    std::ifstream file(output);
    std::string line;
    while (std::getline(file, line)) {
      if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0) {
        std::istringstream(line.substr(line.find(':') + 1)) >> counts[loaded];
      }
    }
    if (loaded == 1 && !keepIn.empty()) {
      std::string kept = keepIn + "/callgrind." + TargetName(variant) + ".out";
      std::replace(kept.begin() + static_cast<long>(keepIn.size()), kept.end(), ' ', '-');
      rename(output.c_str(), kept.c_str());
    }
    unlink(output.c_str());
  }
  return received > 0 ? static_cast<double>(counts[1] - counts[0]) / received : 0;
}

int Instructions(const std::string& keepIn) {
  Offer counted;
  counted.universes = 512;
  counted.fps = 10;
  counted.seconds = 4;
  printf(
      "\nUser-space instructions per datagram received, under callgrind, 512 universes on 16 controllers, "
      "10 fps spread:\n");
  std::vector<double> instructions;
  for (Variant variant : {Variant::kVeltrane, Variant::kBaseline, Variant::kBatched}) {
    instructions.push_back(InstructionsPerDatagram(variant, counted, 16, keepIn));
    printf("  %-16s %.0f\n", TargetName(variant), instructions.back());
  }
  printf("  ratio to baseline %.2f, to batched baseline %.2f\n", Ratio(instructions[0], instructions[1]),
         Ratio(instructions[0], instructions[2]));
  return 0;
}
