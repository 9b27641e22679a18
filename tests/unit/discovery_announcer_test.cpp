// Discovery pages as announced: how a list is cut into pages, and each page read back.
#include "discovery_announcer.h"

#include <gtest/gtest.h>

#include <numeric>

#include "packets.h"

namespace {
struct PagingCase {
  int universes;
  std::vector<size_t> pageSizes;
};

class Paging : public ::testing::TestWithParam<PagingCase> {};

// Pages of 512 in ascending order, the last one shorter; none at all is still one page.
TEST_P(Paging, ListsEveryUniverseOnceInAscendingPagesOf512) {
  const PagingCase& c = GetParam();
  std::vector<int> universes(static_cast<size_t>(c.universes));
  std::iota(universes.rbegin(), universes.rend(), 1);              // given in descending order
  if (!universes.empty()) universes.push_back(universes.front());  // and one repeated
  std::vector<DiscoveryFields> pages;
  WriteDiscoveryPages({}, "name", universes, [&](const unsigned char* page, int length) {
    pages.push_back(ReadDiscoveryFields(Bytes(page, page + length)));
  });
  ASSERT_EQ(pages.size(), c.pageSizes.size());
  int next = 1;
  for (size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(pages[i].page, static_cast<int>(i));
    EXPECT_EQ(pages[i].lastPage, static_cast<int>(pages.size() - 1));
    EXPECT_EQ(pages[i].universes.size(), c.pageSizes[i]);
    for (int universe : pages[i].universes) EXPECT_EQ(universe, next++);
  }
  EXPECT_EQ(next, c.universes + 1);
}

INSTANTIATE_TEST_SUITE_P(Counts, Paging,
                         ::testing::Values(PagingCase{0, {0}}, PagingCase{1, {1}}, PagingCase{512, {512}},
                                           PagingCase{513, {512, 1}}, PagingCase{1025, {512, 512, 1}}),
                         [](const auto& info) { return "Universes" + std::to_string(info.param.universes); });

// What ReadDiscoveryPage refuses never reaches the list of sources.
TEST(DiscoveryPage, BrokenPagesAreRefused) {
  Bytes good = DiscoveryPacket(3, "s", 0, 0, {1, 2});
  DiscoveryPage page;
  ASSERT_TRUE(ReadDiscoveryPage(good.data(), static_cast<int>(good.size()), &page));
  EXPECT_EQ(page.universes, (std::vector<int>{1, 2}));
  Bytes cut(good.begin(), good.end() - 1);
  Bytes laterThanLast = DiscoveryPacket(3, "s", 2, 1, {1});
  Bytes otherLayer = good;
  otherLayer[117] = 0x02;
  for (const Bytes& broken : {cut, laterThanLast, otherLayer}) {
    EXPECT_FALSE(ReadDiscoveryPage(broken.data(), static_cast<int>(broken.size()), &page));
  }
}
}  // namespace
