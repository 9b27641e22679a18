// The synchronization hold: data that names an address waits for its packets, all of it is
// stored in one step, and the groups follow what the newest data names.
#include "sync_hold.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "e131_sync.h"
#include "packet.h"
#include "packets.h"
#include "universe.h"
#include "universe_table.h"

namespace {
// Sets up a SyncHold over a table of universes 1 to 3, with a set of addresses in place of real
// group membership. The tests file data and synchronization packets in a chosen order, then tell
// stored frames from held ones by each universe's InCount. The last test builds its own table, as
// it needs more universes than the group bound.
struct Hold {
  Hold() {
    for (int number = 1; number <= 3; ++number) table.FindOrCreate(number, UniverseOwner{1});
  }
  // Data for `universe` at `level`, waiting for address `address` (0: none).
  void Data(int universe, uint8_t level, int address) {
    Bytes bytes = WithSyncAddress(E131Packet(universe, 3, level), address);
    Packet frame(bytes.data(), static_cast<int>(bytes.size()));
    hold.File(table.Find(universe), &frame);
  }
  void Sync(int address, int sequence, int64_t nowMillis = 0) { hold.Take({sequence, address}, nowMillis); }
  long Stored(int universe) const { return table.Find(universe)->InCount(); }

  // The table, the counts and the set stand before the hold because members are built in this
  // order and destroyed in reverse: the hold keeps pointers to them and its callbacks use the set.
  UniverseTable table{-1};
  SyncCounts counts;
  std::set<int> joined;
  SyncHold hold{
      &table,
      &counts,
      {[this](int address) { return joined.insert(address).second; }, [this](int address) { joined.erase(address); }}};
};

TEST(SyncHold, DataWaitsOnceItsAddressIsHeardAndIsStoredAllTogetherAtTheNextPacket) {
  Hold h;
  h.Data(1, 10, 7);
  EXPECT_EQ(h.Stored(1), 1) << "before the address is heard from, data is stored as it comes";
  h.Sync(7, 1);
  h.Data(1, 20, 7);
  h.Data(1, 30, 7);  // replaces the frame it holds
  h.Data(2, 40, 7);
  h.Data(3, 50, 0);
  // Universe 1 holds one frame, level 30 in place of 20, and universe 2 holds another; universe 3
  // was stored at once.
  EXPECT_EQ(h.counts.held, 2);
  EXPECT_EQ(h.Stored(1), 1);
  EXPECT_EQ(h.Stored(3), 1) << "data that names no address never waits";
  h.Sync(7, 2);
  EXPECT_EQ(h.Stored(1), 2) << "one frame per universe: the newest";
  EXPECT_EQ(h.Stored(2), 1);
  EXPECT_EQ(h.counts.released, 2);
  EXPECT_EQ(h.counts.held, 0);
}

TEST(SyncHold, AnOlderPacketReleasesNothingAndIsCounted) {
  Hold h;
  // Makes address 7 heard, without which the data below would be stored at once. Sequence 5 is
  // then behind 10 and leaves the frame held until 11 comes.
  h.Sync(7, 10);
  h.Data(1, 20, 7);
  h.Sync(7, 5);
  EXPECT_EQ(h.Stored(1), 0);
  EXPECT_EQ(h.counts.outOfOrder, 1);
  h.Sync(7, 11);
  EXPECT_EQ(h.Stored(1), 1);
}

TEST(SyncHold, GroupsFollowWhatTheNewestDataNamesAndSetAsideDropsWhatIsHeld) {
  Hold h;
  h.Data(1, 1, 7);
  h.Data(2, 1, 7);
  h.Data(3, 1, 8);
  EXPECT_EQ(h.joined, (std::set<int>{7, 8}));
  h.Data(3, 1, 0);
  EXPECT_EQ(h.joined, (std::set<int>{7})) << "no data names 8 any more";
  h.Sync(7, 1);
  h.Data(1, 2, 7);
  // Universe 3 names no address since its last data, so with 1 and 2 gone nobody names 7. The
  // frame just held for universe 1 is dropped, leaving its count at the one stored before the
  // address was heard.
  h.hold.SetAside({1, 2});
  EXPECT_EQ(h.counts.held, 0);
  EXPECT_TRUE(h.joined.empty()) << "the universes set aside named 7";
  h.Sync(7, 2);
  EXPECT_EQ(h.Stored(1), 1) << "what was held went with its universe";
}

TEST(SyncHold, NoMoreGroupsThanTheBoundAreJoined) {
  UniverseTable table(-1);
  for (int number = 1; number <= SyncHold::kGroupLimit + 5; ++number) table.FindOrCreate(number, UniverseOwner{1});
  SyncCounts counts;
  int joined = 0;
  SyncHold hold(&table, &counts, {[&joined](int) { return ++joined, true; }, [&joined](int) { --joined; }});
  testing::internal::CaptureStdout();
  for (int number = 1; number <= SyncHold::kGroupLimit + 5; ++number) {
    // Addresses run 1001, 1002 and on, one to a universe, so each frame asks for a group of its
    // own and the last five go past the bound.
    Bytes bytes = WithSyncAddress(E131Packet(number, 3, 1), 1000 + number);
    Packet frame(bytes.data(), static_cast<int>(bytes.size()));
    hold.File(table.Find(number), &frame);
  }
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(joined, SyncHold::kGroupLimit);
  EXPECT_NE(printed.find("its group is not joined, as 64 are already."), std::string::npos) << printed;
  hold.LeaveGroups();
  // Reaching exactly 0 shows that each joined group was left once and that none was left for a
  // refused address, which would take the count below zero.
  EXPECT_EQ(joined, 0);
}
}  // namespace
