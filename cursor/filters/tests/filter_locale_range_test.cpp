// Index answers under a table locale whose collation differs from byte
// order: a key range ending in a filled string part must enclose every
// string the collation puts below the fill, "Zed" above "yacht" and "\xFF"
// (y with diaeresis) among them.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cursor/filters/filter_state.h"
#include "cursor/navigation/tests/navigation_fixture.h"
#include "foundation/locale_collation.h"
#include "storage/engine/data_engine.h"

namespace korvel {
namespace {

class FilterLocaleRangeTest : public ::testing::Test, protected testing::NavigationFixture {
 protected:
  void SetUp() override {
    TTableDefinition definition;
    definition.LocaleId = 1033;
    definition.Fields = {testing::MakeField(1, "Id", field_type::kInteger),
                         testing::MakeField(2, "Name", field_type::kString, 20),
                         testing::MakeField(3, "Code", field_type::kString, 10)};
    // Id first, the name after it: "Id < 5" ends on Id 4 with the name
    // part filled with the highest character.
    definition.SecondaryIndexes = {
        Index(definition.Fields, "IdName", {1, 2}, {false, false}, false, false)};
    CreateTable("L", definition);
    indexed_ = true;
    cursor_ = OpenNatural("L");
  }

  std::set<std::int32_t> Visible(const std::string& text, int& level) {
    TFilter* filter =
        cursor_->AddFilter(nullptr, text, false, false, false, false, nullptr, false, nullptr);
    level = filter->OptimizeLevel;
    cursor_->ActivateFilter(filter);
    std::set<std::int32_t> set;
    cursor_->VisibleBitmap().ForEachSetRecord([&](std::int32_t n) { set.insert(n); });
    cursor_->DropFilter(filter);
    return set;
  }

  std::unique_ptr<TDataCursor> cursor_;
};

TEST_F(FilterLocaleRangeTest, RangesEndingInAFilledNameTakeEveryName) {
  const std::vector<std::string> names = {"alpha", "Zed", "zz", "yacht", "\xFF", "\xDE" "orn", ""};
  std::set<std::int32_t> four;
  for (const std::string& name : names) four.insert(AppendRow(*cursor_, 4, name));
  const std::int32_t five = AppendRow(*cursor_, 5, "Zed");
  const std::int32_t three = AppendRow(*cursor_, 3, "Zed");
  std::set<std::int32_t> upToFour = four;
  upToFour.insert(three);
  struct Case {
    std::string Text;
    std::set<std::int32_t> Expected;
  };
  const std::vector<Case> cases = {{"Id < 5", upToFour},
                                   {"Id <= 4", upToFour},
                                   {"Id = 4", four},
                                   {"Id BETWEEN 4 AND 4", four},
                                   {"Id > 3", [&] {
                                      std::set<std::int32_t> s = four;
                                      s.insert(five);
                                      return s;
                                    }()},
                                   {"Id IN (4)", four}};
  for (std::uint8_t slot : {kNaturalOrderSlot, std::uint8_t{1}}) {
    cursor_->SelectIndexNumber(slot);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Text + " in slot " + std::to_string(slot));
      int level = 0;
      EXPECT_EQ(Visible(c.Text, level), c.Expected);
      EXPECT_EQ(level, 2);
    }
  }
}

// The fills come from the locale's own character order, also when the
// engine's locale list was never loaded.
TEST_F(FilterLocaleRangeTest, TheLocaleOrderFollowsItsCollation) {
  const auto& order = engine_.GetLocaleSortOrder(1033);
  for (int k = 31; k < 255; ++k) {
    EXPECT_LE(LocaleCompareChar(1033, order[k], order[k + 1]), 0)
        << "entries " << k << " and " << k + 1;
  }
  // Every string of letters sorts below one filled with the top entry.
  const std::string top(20, static_cast<char>(order[255]));
  for (const char* text : {"Zed", "zz", "\xFF\xFF", "yacht", "\xDE" "orn"})
    EXPECT_LT(LocaleCompareText(1033, text, top, false), 0) << text;
  // Locale 0 is byte order.
  const auto& bytes = engine_.GetLocaleSortOrder(0);
  for (int k = 0; k < 256; ++k) EXPECT_EQ(bytes[k], k);
}

}  // namespace
}  // namespace korvel
