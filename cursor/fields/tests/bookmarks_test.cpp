/*
 * Checks bookmarks in both forms, a physical record number in natural order and an index key
 * otherwise, along with their sizes, comparison, clearing and refusal of short buffers.
 */
#include "cursor/fields/bookmarks.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace korvel {
namespace {

int MemCompare(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  return std::memcmp(a, b, n);
}

TEST(BookmarksTest, NaturalOrderComparesPhysicalRecordNumbers) {
  // The key size of 99 must not matter in natural order, where a bookmark is 4 bytes.
  TBookmarks marks(true, 99);
  EXPECT_EQ(marks.Size(), 4u);
  std::vector<std::uint8_t> a(4), b(4);
  struct Case {
    std::int32_t x, y;
    int order;
  };
  // The pairs 256 with 1 and 65536 with 255 would come out wrong if little-endian numbers were
  // compared byte by byte with the comparer passed in.
  for (const Case& c : std::vector<Case>{{1, 2, -1}, {2, 1, 1}, {7, 7, 0}, {256, 1, 1},
                                         {0, 1, -1}, {65536, 255, 1}}) {
    marks.Get(a, c.x, nullptr);
    marks.Get(b, c.y, nullptr);
    EXPECT_EQ(marks.Compare(a, b, MemCompare), c.order) << c.x << " " << c.y;
  }
  marks.Clear(a);
  EXPECT_EQ(a, std::vector<std::uint8_t>(4, 0));
}

TEST(BookmarksTest, IndexOrderUsesTheKeyComparer) {
  TBookmarks marks(false, 6);
  EXPECT_EQ(marks.Size(), 6u);
  const std::uint8_t key1[6] = {1, 2, 3, 4, 5, 6};
  const std::uint8_t key2[6] = {1, 2, 3, 4, 5, 9};
  std::vector<std::uint8_t> a(6), b(6);
  // The record numbers run against the keys, 77 for the smaller one, so an order taken from them
  // would fail.
  marks.Get(a, 77, key1);
  marks.Get(b, 1, key2);
  EXPECT_EQ(a, std::vector<std::uint8_t>(key1, key1 + 6));
  std::size_t lengthSeen = 0;
  auto compare = [&](const std::uint8_t* x, const std::uint8_t* y, std::size_t n) {
    lengthSeen = n;
    // Multiplied by 40 to show that Compare reduces the comparer's result to -1, 0 or 1.
    return std::memcmp(x, y, n) * 40;
  };
  EXPECT_EQ(marks.Compare(a, b, compare), -1);
  EXPECT_EQ(lengthSeen, 6u);
  EXPECT_EQ(marks.Compare(b, a, compare), 1);
  EXPECT_EQ(marks.Compare(a, a, compare), 0);
  marks.Get(a, 3, nullptr);  // no current entry
  EXPECT_EQ(a, std::vector<std::uint8_t>(6, 0));
}

TEST(BookmarksTest, ShortBuffersAreRefused) {
  TBookmarks marks(false, 6);
  std::vector<std::uint8_t> small(5), ok(6);
  EXPECT_THROW(marks.Clear(small), std::out_of_range);
  EXPECT_THROW(marks.Get(small, 1, nullptr), std::out_of_range);
  EXPECT_THROW((void)marks.Compare(small, ok, MemCompare), std::out_of_range);
}

}  // namespace
}  // namespace korvel
