// How often a prop of many universes is shown torn: a controller stand-in shows what it
// holds at each synchronization packet, or each universe as it comes when it gets none.
#include "tearing.h"

#include <chrono>
#include <cstdio>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "display.h"
#include "process.h"

namespace {
constexpr int kUniverses = 64;
constexpr int kFrames = 400;  // ten seconds at 40 frames a second
constexpr const char* kShape = "<MaxBurst>8</MaxBurst><MinMillisBetweenPackets>4</MinMillisBetweenPackets>";

struct Arrangement {
  const char* name;
  bool receiveSync;
  bool syncUniverse;
  bool spread;  // the sequencer spreads a frame's universes over its interval
};

void Measure(const Arrangement& arrangement) {
  std::vector<int> universes(kUniverses);
  std::iota(universes.begin(), universes.end(), 1);
  Receiver receiver;
  Display display(universes, arrangement.syncUniverse);
  std::string settings = std::string(kShape) + (arrangement.syncUniverse ? "<SyncUniverse>9</SyncUniverse>" : "");
  Running running(arrangement.receiveSync ? "<ReceiveSync>true</ReceiveSync>" : "",
                  {ControllerXml(1, receiver.Port(), universes, settings)});
  if (!running.started) {
    printf("%-52s did not start\n", arrangement.name);
    return;
  }
  {
    Watching watching(&receiver, &display);
    SyncedShow show{universes, kFrames, 40, 7, true};
    show.spread = arrangement.spread;
    SendSyncedShow(running.port, show);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  Display::Tally tally = display.Read();
  double tornTime = tally.shownNanos > 0 ? 100.0 * static_cast<double>(tally.tornNanos) / tally.shownNanos : 0;
  double tornShows = tally.shows > 0 ? 100.0 * static_cast<double>(tally.tornShows) / tally.shows : 0;
  printf("%-52s %7ld %10.1f%% %10.1f%%\n", arrangement.name, tally.shows, tornShows, tornTime);
}
}  // namespace

int TearingFigures() {
  printf("A prop of %d universes at 40 frames a second for %d frames, to one controller at %s\n", kUniverses, kFrames,
         kShape);
  printf("InputPacketGapMS 50. Torn: the universes shown are not all of one frame.\n\n");
  printf("%-52s %7s %11s %11s\n", "arrangement", "shows", "torn shows", "torn time");
  for (const Arrangement& arrangement :
       {Arrangement{"no synchronization, frames back to back", false, false, false},
        Arrangement{"no synchronization, frames spread", false, false, true},
        Arrangement{"SyncUniverse alone, frames back to back", false, true, false},
        Arrangement{"SyncUniverse alone, frames spread", false, true, true},
        Arrangement{"ReceiveSync and SyncUniverse, frames back to back", true, true, false},
        Arrangement{"ReceiveSync and SyncUniverse, frames spread", true, true, true}}) {
    Measure(arrangement);
  }
  return 0;
}
