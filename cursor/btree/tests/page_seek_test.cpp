// The in-page searches on one leaf and one inner page of the same keys:
// where each rests for keys equal to, between, below and above the entries.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "cursor/btree/page_search.h"
#include "cursor/btree/tests/tree_fixture.h"

namespace korvel::testing {
namespace {

using tree_slots::kId;

// Keys 10, 20, 30, 40, 50; on the inner page they count 3, 1, 4, 1, 5
// records (before each: 0, 3, 4, 8, 9; 14 in all).
class PageSeekTest : public ::testing::Test, protected TreeFixture {
 protected:
  // No records are appended: the tests search two pages built by hand and check positions and
  // counts, never the entry links.
  PageSeekTest() : TreeFixture(0) {
    leaf_ = MakePage(kPageLeaf);
    inner_ = MakePage(kPageInner);
  }

  // Both page types get the same keys, links and counts, so a result that differs between leaf and
  // inner page comes from the page type alone.
  std::unique_ptr<TPage> MakePage(std::uint8_t type) {
    std::unique_ptr<TPage> page = cursor_->Table()->IndexFile().CreatePage(kId);
    page->SetPageType(type);
    const std::int32_t counts[] = {3, 1, 4, 1, 5};
    for (std::int32_t i = 0; i < 5; ++i) {
      const TKey key = IntKey(kId, 10 * (i + 1));
      // p goes in as the number of entries already there, 0 for key 10 up to 4 for key 50, so the
      // keys arrive in ascending order. It is kept apart from i, and the setters below use it as
      // InsertEntry leaves it.
      std::int32_t p = i;
      page->InsertEntry(key.data(), p);
      page->SetEntryLink(p, 100 + i);
      // Set on the leaf too, though the leaf cases expect each entry to count as one record: key
      // 30 has 2 records before it on the leaf, 3 + 1 = 4 on the inner page.
      page->SetEntryRecordCount(p, counts[i]);
      page->UpdatePackedSize(p, true);
    }
    page->CheckInvariants();
    return page;
  }

  const TPage& Page(bool leaf) const { return leaf ? *leaf_ : *inner_; }

  std::unique_ptr<TPage> leaf_;
  std::unique_ptr<TPage> inner_;
};

// The Nearest values call the same function as the value before them, with its nearest flag set.
enum Search { kSeek, kSeekNearest, kSeekFirst, kSeekLast, kInRange, kInRangeNearest };

struct Case {
  Search search;
  bool leaf;
  std::int32_t key;
  // A nearest scan on a leaf steps up only to an entry within the end key: from 25, end 28 rules
  // out 30 and the search rests at 2, while end 30 admits it and gives 3.
  std::int32_t end;  // the range's end key for the in-range scans, 0: none
  // Counted from 1; a key below every entry still gives 1, not 0.
  std::int32_t position;
  // True only for an equal key on a leaf; an equal key on the inner page still expects false.
  bool found;
  // Records in the entries ahead of position: position - 1 on the leaf, the sum of the earlier
  // counts on the inner page.
  std::int64_t before;
};

TEST_F(PageSeekTest, EachSearchRestsWhereItsRuleSays) {
  const std::vector<Case> cases = {
      // SeekInPage: last not above (or 1); a leaf with nearest the first above.
      {kSeek, true, 5, 0, 1, false, 0},
      {kSeek, true, 10, 0, 1, true, 0},
      {kSeek, true, 25, 0, 2, false, 1},
      {kSeek, true, 50, 0, 5, true, 4},
      {kSeek, true, 60, 0, 5, false, 4},
      {kSeekNearest, true, 5, 0, 1, false, 0},
      {kSeekNearest, true, 25, 0, 3, false, 2},
      {kSeekNearest, true, 60, 0, 5, false, 4},
      {kSeekNearest, true, 30, 0, 3, true, 2},
      {kSeekNearest, false, 25, 0, 2, false, 3},
      {kSeekNearest, false, 30, 0, 3, false, 4},
      {kSeek, false, 5, 0, 1, false, 0},
      {kSeek, false, 60, 0, 5, false, 9},
      // SeekFirstInPage: leaf first not below; inner last not above.
      {kSeekFirst, true, 5, 0, 1, false, 0},
      {kSeekFirst, true, 25, 0, 3, false, 2},
      {kSeekFirst, true, 30, 0, 3, true, 2},
      {kSeekFirst, true, 60, 0, 5, false, 4},
      {kSeekFirst, false, 5, 0, 1, false, 0},
      {kSeekFirst, false, 25, 0, 2, false, 3},
      {kSeekFirst, false, 40, 0, 4, false, 8},
      {kSeekFirst, false, 60, 0, 5, false, 9},
      // SeekLastInPage: last not above, or 1.
      {kSeekLast, true, 5, 0, 1, false, 0},
      {kSeekLast, true, 25, 0, 2, false, 1},
      {kSeekLast, true, 30, 0, 3, true, 2},
      {kSeekLast, true, 60, 0, 5, false, 4},
      {kSeekLast, false, 25, 0, 2, false, 3},
      {kSeekLast, false, 60, 0, 5, false, 9},
      // SeekInRangePage.
      {kInRange, true, 25, 0, 2, false, 1},
      {kInRangeNearest, true, 25, 0, 3, false, 2},
      {kInRangeNearest, true, 25, 28, 2, false, 1},
      {kInRangeNearest, true, 25, 30, 3, false, 2},
      {kInRange, true, 5, 0, 1, false, 0},
      {kInRangeNearest, true, 5, 0, 1, false, 0},
      {kInRangeNearest, true, 5, 8, 1, false, 0},
      {kInRange, true, 60, 0, 5, false, 4},
      {kInRange, true, 30, 0, 3, true, 2},
      {kInRangeNearest, true, 40, 45, 4, true, 3},
      {kInRange, false, 25, 0, 2, false, 3},
      {kInRangeNearest, false, 25, 28, 2, false, 3},
      {kInRange, false, 30, 0, 3, false, 4},
      {kInRange, false, 60, 0, 5, false, 9},
      {kInRange, false, 5, 0, 1, false, 0},
      {kInRange, false, 45, 0, 4, false, 8},
  };
  for (const Case& c : cases) {
    const TKey key = IntKey(kId, c.key);
    const TKey end = IntKey(kId, c.end);
    // Points into end, which lives until the iteration finishes. Null is needed for no end, since
    // the key built from 0 would be a real bound below 10.
    const std::uint8_t* endKey = c.end == 0 ? nullptr : end.data();
    const TIndexKeyLayout& layout = Layout(kId);
    const TPage& page = Page(c.leaf);
    TPageSearch s;
    switch (c.search) {
      case kSeek: s = SeekInPage(layout, page, key.data(), false); break;
      case kSeekNearest: s = SeekInPage(layout, page, key.data(), true); break;
      case kSeekFirst: s = SeekFirstInPage(layout, page, key.data()); break;
      case kSeekLast: s = SeekLastInPage(layout, page, key.data()); break;
      case kInRange: s = SeekInRangePage(layout, page, key.data(), false, endKey); break;
      case kInRangeNearest: s = SeekInRangePage(layout, page, key.data(), true, endKey); break;
    }
    // Must precede the checks: the trace covers the rest of this iteration, so a failure names its
    // row. The search shows as its number, 0 for kSeek to 5 for kInRangeNearest.
    SCOPED_TRACE(::testing::Message() << "search " << c.search << (c.leaf ? " leaf" : " inner")
                                      << " key " << c.key << " end " << c.end);
    EXPECT_EQ(s.Position, c.position);
    EXPECT_EQ(s.Found, c.found);
    EXPECT_EQ(s.Before, c.before);
  }
}

TEST_F(PageSeekTest, LogicalPositionFindsTheEntryHoldingTheNthRecord) {
  struct LogicalCase {
    bool leaf;
    std::int64_t n;
    std::int32_t position;
    bool found;
    std::int64_t before;
  };
  // n counts from 1. On the inner page entry 1 holds records 1 to 3, entry 2 record 4 and entry 3
  // records 5 to 8, so n = 8 gives position 3 with 4 before. An n past the end, 20 there or 9 on
  // the leaf, rests on the last entry.
  const std::vector<LogicalCase> cases = {
      {false, 1, 1, false, 0}, {false, 3, 1, false, 0},  {false, 4, 2, false, 3},
      {false, 5, 3, false, 4}, {false, 8, 3, false, 4},  {false, 9, 4, false, 8},
      {false, 10, 5, false, 9}, {false, 14, 5, false, 9}, {false, 20, 5, false, 9},
      {true, 1, 1, true, 0},   {true, 3, 3, true, 2},    {true, 5, 5, true, 4},
      {true, 9, 5, false, 4},
  };
  for (const LogicalCase& c : cases) {
    const TPageSearch s = LogicalPositionInPage(Page(c.leaf), c.n);
    SCOPED_TRACE(::testing::Message() << (c.leaf ? "leaf" : "inner") << " n " << c.n);
    EXPECT_EQ(s.Position, c.position);
    EXPECT_EQ(s.Found, c.found);
    EXPECT_EQ(s.Before, c.before);
  }
  const TPageSearch last = LastEntryOfPage(*inner_);
  EXPECT_EQ(last.Position, 5);
  // All 14 records less the 5 under the last entry.
  EXPECT_EQ(last.Before, 9);
  EXPECT_EQ(FirstEntryOfPage(*inner_).Position, 1);
}

}  // namespace
}  // namespace korvel::testing
