// The visible set: natural order over random appends and deletes written by
// another cursor shows exactly the live slots and counts them; close empties
// it; the check names each broken rule.

#include "cursor/navigation/cursor_visible_set.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "cursor/navigation/tests/navigation_fixture.h"

namespace korvel {

// A visible set whose state a test may break (the unit's friend).
class TBrokenVisibleSet : public TCursorVisibleSet {
 public:
  TBrokenVisibleSet() { MakeBitmaps(); }
  void DropWork() { workBitmap_.reset(); }
  void DropBoth() {
    workBitmap_.reset();
    visibleBitmap_.reset();
  }
  void Count(std::int32_t n) { filteredCount_ = n; }
  void Assign(bool active, std::int32_t n) { AssignFilterCounts(active, n); }
};

}  // namespace korvel

namespace korvel::testing {
namespace {

class CursorVisibleSetTest : public ::testing::Test, protected NavigationFixture {};

TEST_F(CursorVisibleSetTest, NaturalOrderShowsExactlyTheLiveSlots) {
  CreateTable("Claim");
  auto cursor = OpenNatural("Claim");
  std::mt19937 random(350);
  for (int step = 0; step < 80; ++step) {
    SCOPED_TRACE(step);
    if (model_.empty() || random() % 3 != 0) {
      AppendRow(*cursor, step, "n" + std::to_string(step));
    } else {
      auto it = model_.begin();
      std::advance(it, static_cast<long>(random() % model_.size()));
      DeleteRow(*cursor, it->first);
    }
    const TRecordsBitmap& visible = cursor->VisibleBitmap();
    for (std::int32_t p = 1; p <= visible.Size(); ++p)
      ASSERT_EQ(visible.GetBit(p), model_.count(p) == 1) << "slot " << p;
    EXPECT_TRUE(cursor->FilterActive());
    EXPECT_EQ(cursor->FilteredCount(), static_cast<std::int32_t>(model_.size()));
    EXPECT_EQ(cursor->VisibleRecordCount(), static_cast<std::int32_t>(model_.size()));
    cursor->CheckInvariants();
  }
  cursor->CloseCursor();
  EXPECT_FALSE(cursor->FilterActive());
  EXPECT_EQ(cursor->FilteredCount(), 0);
  EXPECT_EQ(cursor->VisibleBitmap().Size(), 0);
  EXPECT_TRUE(cursor->HasBitmaps());
  cursor->CheckInvariants();
}


TEST(CursorVisibleSetRulesTest, EachBrokenRuleIsNamed) {
  struct Case {
    const char* rule;
    bool local;
    void (*breakIt)(TBrokenVisibleSet&);
  };
  const std::vector<Case> cases = {
      {"1:", false, [](TBrokenVisibleSet& s) { s.DropWork(); }},
      {"1:", true, [](TBrokenVisibleSet& s) { s.DropBoth(); }},
      {"2:", true, [](TBrokenVisibleSet& s) { s.Count(-1); }},
  };
  for (const Case& c : cases) {
    TBrokenVisibleSet set;
    EXPECT_NO_THROW(set.CheckInvariants(c.local));
    c.breakIt(set);
    try {
      set.CheckInvariants(c.local);
      ADD_FAILURE() << "not caught: " << c.rule;
    } catch (const std::logic_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.rule), std::string::npos) << error.what();
    }
  }
  // A remote cursor has none, which is fine there only.
  TBrokenVisibleSet none;
  none.DropBoth();
  EXPECT_NO_THROW(none.CheckInvariants(false));
  // A negative count assigned is none.
  TBrokenVisibleSet set;
  set.Assign(true, -4);
  EXPECT_EQ(set.FilteredCount(), 0);
  EXPECT_TRUE(set.FilterActive());
}

}  // namespace
}  // namespace korvel::testing
