// The current order: random switches between the indexes, natural order,
// close and open keep the selection's layout that of the slot chosen; and
// the check names each broken rule.

#include "cursor/indexes/cursor_index_selection.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "cursor/indexes/tests/index_table_fixture.h"

namespace korvel {

// A selection whose state a test may break (the unit's friend).
class TBrokenSelection : public TCursorIndexSelection {
 public:
  // References into the base's own state, so a case can change one part behind the back of the
  // methods that normally keep slot, length and layout in step.
  std::uint8_t& Slot() { return indexSlot_; }
  std::uint16_t& Length() { return keyLength_; }
  TIndexKeyLayout& Layout() { return keyLayout_; }
};

}  // namespace korvel

namespace korvel::testing {
namespace {

class CursorIndexSelectionTest : public IndexTableFixture {};

TEST_F(CursorIndexSelectionTest, RandomSwitchesKeepTheLayoutOfTheChosenSlot) {
  // Slot 0 is the default primary, slot 1 ByCode and slot 2 ByName; together with natural order
  // these are the choices in `slots`.
  Create(std::nullopt, {Definition("ByCode", {3}, false), Definition("ByName", {2}, true)});
  for (int i = 1; i <= 5; ++i) Add({i, "n" + std::to_string(i), i % 3});
  std::mt19937 random(35);
  const std::vector<std::uint8_t> slots = {0, 1, 2, kNaturalOrderSlot};
  bool open = true;
  std::uint8_t expected = 0;
  for (int step = 0; step < 60; ++step) {
    SCOPED_TRACE(step);
    // 5 toggles between open and closed; 0 to 4 select a slot, but only while open. On a closed
    // cursor they change nothing, and the checks below must still find no selection.
    const int action = static_cast<int>(random() % 6);
    if (action == 5) {
      if (open) {
        cursor_->CloseCursor();
        expected = kNoIndexSelected;
      } else {
        cursor_->OpenCursor();
        expected = 0;  // an open stands in the primary index
      }
      open = !open;
    } else if (open) {
      // Five actions fall on four slots: 0 and 4 both give slot 0, 1 and 2 the secondary indexes,
      // 3 natural order.
      expected = slots[static_cast<std::size_t>(action) % slots.size()];
      cursor_->SetIndexNumber(expected);
    }
    EXPECT_EQ(cursor_->IndexSlot(), expected);
    EXPECT_EQ(cursor_->IsNaturalOrder(), expected == kNaturalOrderSlot);
    EXPECT_EQ(cursor_->IndexSelected(), expected < 32);
    // Slots below 32 are indexes with a layout. kNaturalOrderSlot and kNoIndexSelected both fall
    // in the other branch, where key length and field count must be 0.
    if (expected < 32) {
      const IndexDescriptor& index = Table().GetIndexDescriptor(expected);
      EXPECT_EQ(cursor_->KeyLayout().Slot, expected);
      EXPECT_EQ(cursor_->KeyLength(), index.KeySize);
      EXPECT_EQ(cursor_->IndexUnique(), index.Unique);
      EXPECT_GT(cursor_->KeyFieldCount(), 0);
    } else {
      EXPECT_EQ(cursor_->KeyLength(), 0);
      EXPECT_EQ(cursor_->KeyFieldCount(), 0);
    }
    cursor_->CheckInvariants();
  }
}

TEST(CursorIndexSelectionRulesTest, EachBrokenRuleIsNamed) {
  // Index 3, one 4-byte field, unique: key length 5.
  TIndexKeyLayout layout;
  layout.Slot = 3;
  layout.Segments.resize(1);
  layout.Segments[0].KeySize = 4;
  layout.KeyLength = 5;
  struct Case {
    const char* rule;
    void (*breakIt)(TBrokenSelection&);
  };
  // Each case breaks one rule and leaves the others intact. The last one sets both lengths to 7:
  // they agree with each other, so only the comparison with the segments, 4 + 1 = 5, can catch it.
  const std::vector<Case> cases = {
      {"1:", [](TBrokenSelection& s) { s.Length() = 9; }},
      {"2:", [](TBrokenSelection& s) { s.Slot() = kNoIndexSelected; }},
      {"2:", [](TBrokenSelection& s) { s.Slot() = kNaturalOrderSlot; }},
      {"3:", [](TBrokenSelection& s) { s.Slot() = 2; }},
      {"key length", [](TBrokenSelection& s) { s.Layout().KeyLength = s.Length() = 7; }},
  };
  for (const Case& c : cases) {
    TBrokenSelection selection;
    selection.SelectIndexLayout(3, layout);
    EXPECT_EQ(selection.KeyLength(), 5);
    // The selection must pass before it is broken; otherwise the exception below could come from
    // the setup and not from the change.
    EXPECT_NO_THROW(selection.CheckInvariants());
    c.breakIt(selection);
    try {
      selection.CheckInvariants();
      ADD_FAILURE() << "not caught: " << c.rule;
    } catch (const std::logic_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.rule), std::string::npos) << error.what();
    }
  }
  // Natural order and no order drop the layout.
  TBrokenSelection selection;
  selection.SelectIndexLayout(3, layout);
  selection.SelectNaturalOrder();
  EXPECT_TRUE(selection.Layout().Segments.empty());
  EXPECT_EQ(selection.KeyLength(), 0);
  // Selected again because natural order has already dropped the layout, and ForgetSelection needs
  // one to drop.
  selection.SelectIndexLayout(3, layout);
  selection.ForgetSelection();
  EXPECT_EQ(selection.IndexSlot(), kNoIndexSelected);
  EXPECT_TRUE(selection.Layout().Segments.empty());
  selection.CheckInvariants();
}

}  // namespace
}  // namespace korvel::testing
