// The sources that discovery hears: lists taken whole, a bound on how many, and silence.
#include "source_directory.h"

#include <gtest/gtest.h>

#include "packets.h"

namespace {
void Hear(SourceDirectory* directory, const Bytes& page, int64_t atMillis) {
  EXPECT_TRUE(directory->Take(page.data(), static_cast<int>(page.size()), atMillis));
}

std::vector<int> Listed(const SourceDirectory::Source& source) {
  std::vector<int> listed;
  for (int universe = 0; universe < SourceDirectory::kUniverseLimit; ++universe) {
    if (source.universes.test(static_cast<size_t>(universe))) listed.push_back(universe);
  }
  return listed;
}

// A list changes only once all its pages came in order; a page out of turn leaves the last
// whole list standing.
TEST(SourceDirectory, AListIsTakenWholeOrNotAtAll) {
  SourceDirectory directory;
  Hear(&directory, DiscoveryPacket(1, "a", 0, 1, {1, 2}), 0);
  EXPECT_TRUE(directory.Sources(0).at(0).universes.none()) << "its last page has not come";
  Hear(&directory, DiscoveryPacket(1, "a", 1, 1, {3}), 0);
  EXPECT_EQ(Listed(directory.Sources(0).at(0)), (std::vector<int>{1, 2, 3}));
  Hear(&directory, DiscoveryPacket(1, "a", 1, 1, {9}), 10);
  EXPECT_EQ(Listed(directory.Sources(10).at(0)), (std::vector<int>{1, 2, 3})) << "its first page is missing";
  Hear(&directory, DiscoveryPacket(1, "a", 0, 0, {4}), 20);
  EXPECT_EQ(Listed(directory.Sources(20).at(0)), (std::vector<int>{4}));
}

// A list holds E1.31's universes alone, 1 to 63,999, each once, however many pages name
// them and in whatever order.
TEST(SourceDirectory, AListHoldsEachUniverseOnceAndNoneOutsideTheRange) {
  SourceDirectory directory;
  Hear(&directory, DiscoveryPacket(1, "a", 0, 2, {0, 5, 64000, 65535}), 0);
  Hear(&directory, DiscoveryPacket(1, "a", 1, 2, {63999, 5, 1}), 0);
  Hear(&directory, DiscoveryPacket(1, "a", 2, 2, {5, 5}), 0);
  EXPECT_EQ(Listed(directory.Sources(0).at(0)), (std::vector<int>{1, 5, 63999}));
}

// While full, a new source is refused; one silent for longer than the bound makes room.
TEST(SourceDirectory, ABoundOfSourcesAndSilenceMakesRoom) {
  SourceDirectory directory;
  for (size_t cid = 1; cid <= SourceDirectory::kMaxSources; ++cid) {
    Hear(&directory, DiscoveryPacket(static_cast<uint8_t>(cid), "s", 0, 0, {1}), cid == 1 ? 0 : 20000);
  }
  Hear(&directory, DiscoveryPacket(200, "new", 0, 0, {1}), 25000);
  EXPECT_EQ(directory.Refused(), 1);
  EXPECT_EQ(directory.Sources(25000).size(), SourceDirectory::kMaxSources);
  int64_t later = SourceDirectory::kForgetMillis + 1;
  EXPECT_EQ(directory.Sources(later).size(), SourceDirectory::kMaxSources - 1) << "the first fell silent";
  Hear(&directory, DiscoveryPacket(200, "new", 0, 0, {1}), later);
  EXPECT_EQ(directory.Refused(), 1);
  EXPECT_EQ(directory.Sources(later).back().name.Json(), "new");
}
}  // namespace
