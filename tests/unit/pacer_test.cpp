// A controller's pacing loop on the test's clock: each pass moves what was stored since the
// last, a gap apart, and with nothing stored it waits for the next store rather than
// sleeping gap after gap, and moves that store's frame at once.
#include "pacer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "outlet.h"
#include "packet.h"
#include "packets.h"
#include "universe.h"
#include "universe_table.h"
#include "wire_form.h"

namespace {
void Store(Universe* universe, uint8_t level) {
  Bytes bytes = E131Packet(1, 4, level);
  Packet frame(bytes.data(), static_cast<int>(bytes.size()));
  universe->Store(&frame);
}

TEST(Pacer, AGapBetweenPassesAndAWaitForTheNextStoreWhenNothingCame) {
  UniverseTable table(-1);
  Universe* universe = table.FindOrCreate(1, UniverseOwner{1});
  Outlet* outlet = universe->OutletFor(UniverseOwner{1}, 1, false);
  std::vector<int64_t> sleeps;
  std::atomic<int> slept{0};
  std::vector<bool> readyAtSleep;
  Pacer pacer(&table, 25, "test pacing", [&](StopFlag& stop, int64_t millis) {
    sleeps.push_back(millis);
    readyAtSleep.push_back(outlet->IsReady());
    if (sleeps.size() == 1) Store(universe, 10);  // stored while the loop sleeps
    if (sleeps.size() == 3) stop.Stop();
    slept.store(static_cast<int>(sleeps.size()));
    return !stop.Stopped();
  });
  StopFlag stop;
  std::thread loop([&] { pacer.Run(stop); });
  // The second sleep finds nothing stored since its pass: the loop then waits for a store.
  while (slept.load() < 2) std::this_thread::yield();
  Store(universe, 20);
  loop.join();
  pacer.Ended();
  EXPECT_EQ(sleeps, (std::vector<int64_t>{25, 25, 25})) << "no sleep while it waited";
  EXPECT_EQ(readyAtSleep, (std::vector<bool>{false, true, true}));
  Packet outgoing(nullptr, 0);
  int length = 0;
  const unsigned char* sent = outlet->GetPacket(WireForm(false, false, 255, 255, 0), 0, &outgoing, &length);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent[Wire::kFirstSlotOffset], 20) << "the store that ended the wait was moved at once";
}
}  // namespace
