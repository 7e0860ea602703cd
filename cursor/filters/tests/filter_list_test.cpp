// The cursor's filter list: adding (limits, errors, list order), dropping,
// activating and deactivating filters, and the visible set that follows.

#include <gmock/gmock.h>
#include <random>
#include <gtest/gtest.h>

#include "cursor/filters/tests/filter_fixture.h"

namespace korvel {
namespace {

using ::testing::HasSubstr;
using testing::FilterRow;

// Builds up, changes and empties a cursor's filter list and checks after the changes which records
// stay visible. Each test starts with twenty rows, Ids 1 to 20, written in Id order through a
// cursor in natural order. Expected sets come from the mirrored rows and hold physical record
// numbers, which WithIds finds from an Id range. A filter goes from added to active and inactive
// until it is dropped; the list owns it, so its pointer must not be used after the drop.
class FilterListTest : public testing::FilterFixture {
 protected:
  void SetUp() override {
    CreateFilterTable("T");
    cursor_ = OpenWriter("T");
    for (std::int32_t i = 1; i <= 20; ++i)
      numbers_.push_back(AppendValues(*cursor_, {i, "n" + std::to_string(i), "c"}));
    cursor_->RebuildRangeAndFilters();
  }

  // Adds a text filter without user data, callback or tree. It is inactive until ActivateFilter;
  // afterOthers puts it among the filters narrowed by those ahead of them.
  TFilter* Add(std::string_view text, bool afterOthers = false) {
    return cursor_->AddFilter(nullptr, text, false, false, true, afterOthers, nullptr, false,
                              nullptr);
  }

  std::set<std::int32_t> Visible() const { return Bits(cursor_->VisibleBitmap()); }

  // Both bounds are included, so 4 to 14 gives 11 records. The set is read from rows_, so deleted
  // rows drop out by themselves.
  std::set<std::int32_t> WithIds(std::int32_t low, std::int32_t high) const {
    std::set<std::int32_t> set;
    for (const auto& [n, row] : rows_)
      if (row.Id && *row.Id >= low && *row.Id <= high) set.insert(n);
    return set;
  }

  std::unique_ptr<TDataCursor> cursor_;
  // Physical numbers of the twenty rows as first written. Numbers of rows deleted later stay in
  // it, so rows_ has to be asked whether one is still live.
  std::vector<std::int32_t> numbers_;
};

TEST_F(FilterListTest, SixtyFourFiltersAreAcceptedTheNextRaises9482) {
  for (std::size_t i = 0; i < kMaxFilters; ++i) ASSERT_NE(Add("Id > 0"), nullptr);
  const auto [code, text] = ErrorOf([&] { (void)Add("Id > 0"); });
  EXPECT_EQ(code, KORVEL_INTERNALLIMIT);
  EXPECT_THAT(text, HasSubstr("Too many filters defined for the table 'T'"));
  // The refused filter must not stay behind in the list.
  EXPECT_EQ(cursor_->FilterState().Filters.size(), kMaxFilters);
}

TEST_F(FilterListTest, CompileErrorsRaise10051WithTheirTexts) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The column counts from 1 and points at the expression: three spaces before "Code" give column
  // 4. Where a message ends early, only the part shown is checked.
  const Case cases[] = {
      {"Name", "Filter error for the table 'T' - filter expression must be a boolean "
               "expression at line 1, column 1"},
      {"Id + 1", "Filter error for the table 'T' - filter expression must be a boolean "
                 "expression at line 1, column 1"},
      {"   Code", "Filter error for the table 'T' - filter expression must be a boolean "
                  "expression at line 1, column 4"},
      {"(Id * 2)", "Filter error for the table 'T' - filter expression must be a boolean "
                   "expression at line 1, column "},
      {"Id =", "Filter error for the table 'T' - "},
      {"Id = 1 Id", "Filter error for the table 'T' - "},
      {"Nothing = 1", "Filter error for the table 'T' - "},
      {"Id = 'x' AND", "Filter error for the table 'T' - "},
  };
  // One valid filter stands in the list beforehand, so a size of 1 after each error shows that
  // nothing was added and nothing lost.
  Add("Id > 3");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto [code, text] = ErrorOf([&] { (void)Add(c.text); });
    EXPECT_EQ(code, KORVEL_INVALIDFILTER);
    EXPECT_THAT(text, HasSubstr(c.message));
    // The list is as it was.
    EXPECT_EQ(cursor_->FilterState().Filters.size(), 1u);
  }
  // Neither text, tree nor callback.
  const auto [code, text] = ErrorOf([&] { (void)Add(""); });
  EXPECT_EQ(code, KORVEL_INVALIDFILTER);
  EXPECT_THAT(text, HasSubstr("Filter error for the table 'T' - invalid filter specified"));
  EXPECT_EQ(cursor_->FilterState().Filters.size(), 1u);
}

TEST_F(FilterListTest, UnknownFilterRaises10050AfterFilteredIsRecomputed) {
  TFilter* kept = Add("Id > 3");
  cursor_->ActivateFilter(kept);
  // A filter of another cursor is not in this list.
  auto other = OpenWriter("T");
  TFilter* foreign = other->AddFilter(nullptr, "Id > 1", false, false, true, false, nullptr,
                                      false, nullptr);
  for (int action = 0; action < 3; ++action) {
    SCOPED_TRACE(action);
    // Filtered is set wrong on purpose. As an active filter is in the list, finding it true after
    // the error shows that the call computed it again before raising.
    cursor_->FilterState().Filtered = false;
    const auto [code, text] = ErrorOf([&] {
      if (action == 0) cursor_->DropFilter(foreign);
      if (action == 1) cursor_->ActivateFilter(foreign);
      if (action == 2) cursor_->DeactivateFilter(foreign);
    });
    EXPECT_EQ(code, KORVEL_NOSUCHFILTER);
    EXPECT_THAT(text, HasSubstr("Invalid filter handle specified for the table 'T'"));
    EXPECT_TRUE(cursor_->FilterState().Filtered);
    EXPECT_EQ(cursor_->FilterState().Filters.size(), 1u);
  }
}

TEST_F(FilterListTest, ListOrderKeepsNarrowedFiltersBehind) {
  TFilter* a = Add("Id > 1");
  TFilter* b = Add("Id > 2", true);
  TFilter* c = Add("Id > 3");
  TFilter* d = Add("Id > 4", true);
  TFilter* e = Add("Id > 5");
  std::vector<TFilter*> order;
  for (const auto& f : cursor_->FilterState().Filters) order.push_back(f.get());
  // Filters without the flag go in ahead of all narrowed ones, and each group keeps the order of
  // adding: a, b, c, d, e become a, c, e and then b, d. A narrowed filter starts from the records
  // of those ahead of it, so they have to come first.
  EXPECT_EQ(order, (std::vector<TFilter*>{a, c, e, b, d}));
  EXPECT_FALSE(a->NarrowByPrior);
  EXPECT_TRUE(b->NarrowByPrior);
  for (TFilter* f : order) {
    EXPECT_FALSE(f->Active);
    f->CheckInvariants();
  }
}

TEST_F(FilterListTest, NilDropFreesAllNilDeactivateKeepsThem) {
  Add("Id > 3");
  Add("Id < 15", true);
  cursor_->ActivateFilter(nullptr);
  for (const auto& f : cursor_->FilterState().Filters) EXPECT_TRUE(f->Active);
  // "Id > 3" and "Id < 15" together leave Ids 4 to 14, which is 11 records.
  EXPECT_EQ(Visible(), WithIds(4, 14));
  EXPECT_EQ(cursor_->FilteredCount(), 11);

  cursor_->DeactivateFilter(nullptr);
  EXPECT_EQ(cursor_->FilterState().Filters.size(), 2u);
  for (const auto& f : cursor_->FilterState().Filters) EXPECT_FALSE(f->Active);
  EXPECT_EQ(Visible(), LiveSet());
  // Natural order alone keeps the cursor filtered.
  EXPECT_TRUE(cursor_->FilterState().Filtered);

  // Switched on again so that the null drop has active filters to remove, not idle ones.
  cursor_->ActivateFilter(nullptr);
  cursor_->DropFilter(nullptr);
  EXPECT_TRUE(cursor_->FilterState().Filters.empty());
  EXPECT_EQ(Visible(), LiveSet());
  cursor_->CheckFilterInvariants();
}

TEST_F(FilterListTest, ActivationTimeIsMeasured) {
  TFilter* f = Add("Code = 'c' AND Id > 2");
  // A negative start value, so that a result of 0 or more proves the activation wrote the field.
  cursor_->FilterState().LastActivationTime = -1;
  cursor_->ActivateFilter(f);
  EXPECT_GE(cursor_->FilterState().LastActivationTime, 0.0);
  EXPECT_LT(cursor_->FilterState().LastActivationTime, 60.0);
  EXPECT_EQ(Visible(), WithIds(3, 20));
}

// A narrowed filter started from the records of the filters ahead of it;
// once one of those leaves, it must take the records it hid again.
TEST_F(FilterListTest, RemovingAFilterRebuildsTheFiltersItNarrowed) {
  // The first pass switches the leading filter off, the second drops it; the narrowed filter must
  // recover in the same way.
  for (int how = 0; how < 2; ++how) {
    SCOPED_TRACE(how);
    TFilter* first = Add("Id > 5");
    // LIKE is always scanned: the narrowed filter keeps level 0.
    TFilter* narrowed = Add("Name LIKE 'n%' AND Id < 15", true);
    // The leading filter goes on first, so the narrowed one is built while Ids 1 to 5 are already
    // hidden.
    cursor_->ActivateFilter(first);
    cursor_->ActivateFilter(narrowed);
    EXPECT_EQ(Visible(), WithIds(6, 14));
    if (how == 0) {
      cursor_->DeactivateFilter(first);
    } else {
      cursor_->DropFilter(first);
    }
    EXPECT_EQ(Visible(), WithIds(1, 14));
    EXPECT_EQ(cursor_->FilteredCount(), 14);
    // The filter's own bitmap is checked besides the visible set: Ids 1 to 5 have to be in it
    // again, now that nothing ahead hides them.
    EXPECT_EQ(Bits(*narrowed->Bitmap), WithIds(1, 14));
    cursor_->CheckFilterInvariants();
    cursor_->DropFilter(nullptr);
  }
}

// A cursor off an end stays there when a filter goes or is switched off,
// even where records it could not see before now lie between it and that
// end: its next move starts from the end and meets them.
TEST_F(FilterListTest, ACursorOffAnEndStaysThereWhenAFilterGoes) {
  // Both filters on leave Ids 6 to 14. From the beginning with "Id > 5" gone, the first visible Id
  // is 1, or 3 within the range; from the end with "Id < 15" gone, the last is 20, or 18 within
  // the range.
  const struct {
    bool AtEnd;         // off the end (else off the beginning)
    bool Drop;          // dropped (else switched off)
    bool Range;         // in Id order, within a key range on Id 3..18
    std::int32_t Next;  // the Id the next move away from the end reads
  } cases[] = {{false, true, false, 1}, {false, false, false, 1}, {true, true, false, 20},
               {true, false, false, 20}, {false, true, true, 3},  {false, false, true, 3},
               {true, true, true, 18},   {true, false, true, 18}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.AtEnd ? "end" : "begin") + (c.Drop ? " drop" : " off") +
                 (c.Range ? " range" : ""));
    if (c.Range) {
      std::vector<std::uint8_t> start(cursor_->RecordSize());
      std::vector<std::uint8_t> end(cursor_->RecordSize());
      const std::int32_t first = 3;
      const std::int32_t last = 18;
      cursor_->SetFieldValue(1, start.data(), false, false, &first);
      cursor_->SetFieldValue(1, end.data(), false, false, &last);
      // The Id index is selected before the range is set, since the two bounds are keys of that
      // index; each image has only Id filled in.
      cursor_->SetIndexName("Id");
      cursor_->SetKeyRange(false, start.data(), 1, end.data(), 1);
    }
    TFilter* low = Add("Id > 5");
    TFilter* high = Add("Id < 15");
    cursor_->ActivateFilter(nullptr);
    if (c.AtEnd) {
      cursor_->SetToEnd();
    } else {
      cursor_->SetToBegin();
    }
    // The filter removed is the one that hid the records next to the cursor's end: the upper limit
    // at the end, the lower one at the beginning.
    TFilter* gone = c.AtEnd ? high : low;
    if (c.Drop) {
      cursor_->DropFilter(gone);
    } else {
      cursor_->DeactivateFilter(gone);
    }
    std::vector<std::uint8_t> record(cursor_->RecordSize());
    const ErrorCode got = c.AtEnd ? cursor_->GetPriorRecord(record.data())
                                  : cursor_->GetNextRecord(record.data());
    ASSERT_EQ(got, KORVEL_NONE);
    bool isNull = false;
    std::int32_t id = 0;
    cursor_->GetFieldValue(1, record.data(), isNull, &id);
    EXPECT_EQ(id, c.Next);
    cursor_->CheckInvariants();
    cursor_->DropFilter(nullptr);
    // The range and the index order would carry over to the next case, which expects natural order
    // over all rows.
    if (c.Range) {
      cursor_->CancelKeyRange();
      cursor_->SelectIndexNumber(kNaturalOrderSlot);
    }
  }
}

TEST_F(FilterListTest, TreeAndCallbackFiltersFollowTheirFlags) {
  // A given tree is owned only when asked; ASan reports a tree freed twice
  // or never.
  auto tree = cursor_->ParseFilterExpression("Id <= 4");
  // A tree handed over ready-made skips the text path of AddFilter, so the test parses and
  // verifies it itself.
  cursor_->VerifyFilterExpression(*tree);
  TFilter* borrowed = cursor_->AddFilter(nullptr, {}, false, false, false, false, nullptr, false,
                                         tree.get());
  EXPECT_FALSE(borrowed->OwnsExpression);
  auto owned = cursor_->ParseFilterExpression("Id >= 2");
  cursor_->VerifyFilterExpression(*owned);
  // release() gives up the test's hold on the tree, so the filter alone frees it.
  TFilter* owning = cursor_->AddFilter(nullptr, {}, false, false, false, false, nullptr, true,
                                       owned.release());
  EXPECT_TRUE(owning->OwnsExpression);
  // Text filters own their compiled tree whatever the flag says.
  TFilter* text = cursor_->AddFilter(nullptr, "Id <> 3", false, false, false, false, nullptr,
                                     false, nullptr);
  EXPECT_TRUE(text->OwnsExpression);
  static int calls = 0;
  // A static keeps its value when the test is repeated in one process, so it is set back here.
  calls = 0;
  // The first argument comes back to the callback as its data pointer, through which it counts its
  // calls. It passes records with an even physical number, whatever their Id.
  TFilter* callback = cursor_->AddFilter(
      &calls, {}, false, false, false, true,
      [](void* data, std::int32_t, const std::uint8_t*, std::int32_t n) {
        ++*static_cast<int*>(data);
        return n % 2 == 0;
      },
      false, nullptr);
  EXPECT_TRUE(callback->IsCallback);
  cursor_->ActivateFilter(nullptr);
  std::set<std::int32_t> expected;
  // The tree and text filters leave Ids 2 and 4, and the callback then keeps those whose physical
  // number is even.
  for (const auto& [n, row] : rows_)
    if (*row.Id >= 2 && *row.Id <= 4 && *row.Id != 3 && n % 2 == 0) expected.insert(n);
  EXPECT_EQ(Visible(), expected);
  // Only that the callback ran is checked; how often depends on how many candidates the filters
  // ahead leave it.
  EXPECT_GT(calls, 0);
  for (const auto& f : cursor_->FilterState().Filters) f->CheckInvariants();
  // The borrowed tree is still held by the test at this point and outlives its filter; it is freed
  // when the test ends.
  cursor_->DropFilter(borrowed);
  cursor_->DropFilter(nullptr);
}

TEST_F(FilterListTest, ColumnsResolveTableFieldsAndPseudoFields) {
  struct Case {
    const char* name;
    bool found;
    std::int16_t number;
    std::uint8_t type;
  };
  // Names are found whatever their case, and the two pseudo fields resolve beside the table's own
  // columns, with field numbers of their own.
  const Case cases[] = {{"Id", true, 1, field_type::kInteger},
                        {"name", true, 2, field_type::kString},
                        {"CODE", true, 3, field_type::kString},
                        {"RecordID", true, kRecordIdFieldNumber, field_type::kInteger},
                        {"recordhash", true, kRecordHashFieldNumber, field_type::kBytes},
                        {"Missing", false, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TExpToken node(nkColumnName, 0, c.name);
    node.ColumnName = c.name;
    node.TableQualifier = "T";
    ASSERT_EQ(TDataCursor::ResolveFilterColumn(cursor_.get(), node), c.found);
    // After a failed lookup only the return value is checked, not what the node holds.
    if (!c.found) continue;
    EXPECT_EQ(node.FieldNumber, c.number);
    EXPECT_EQ(node.DataType, c.type);
    // The qualifier "T" names the cursor's own table and must be gone from the node once the
    // column is found.
    EXPECT_TRUE(node.TableQualifier.empty());
  }
  TFilter* f = Add("RecordID > 5");
  cursor_->ActivateFilter(f);
  // The rows went into a new table in Id order, so RecordID and Id agree and "RecordID > 5" shows
  // Ids 6 to 20.
  EXPECT_EQ(Visible(), WithIds(6, 20));
}

// Adds, activates, deactivates and drops filters and deletes rows at random, sixty steps in all,
// and works out the visible set anew after each step from the rows and the filters marked active.
TEST_F(FilterListTest, RandomListOperationsKeepTheVisibleSet) {
  std::mt19937 random(7);
  struct TModelFilter {
    std::string text;
    // Follows the activate and deactivate calls; a filter just added is off.
    bool active = false;
  };
  std::vector<std::pair<TFilter*, TModelFilter>> model;
  for (int step = 0; step < 60; ++step) {
    const int action = static_cast<int>(random() % 5);
    // With no filter to pick, the step adds one, which also keeps the remainder by model.size()
    // below from dividing by zero.
    if (action == 0 || model.empty()) {
      const int low = static_cast<int>(random() % 21);
      // The number runs from 0 to 20. At 0 both texts pass every row, as Ids start at 1, so
      // filters that hide nothing are covered too.
      const std::string text = random() % 2 == 0 ? "Id >= " + std::to_string(low)
                                                 : "NOT (Id = " + std::to_string(low) + ")";
      TFilter* f = Add(text, random() % 2 == 0);
      model.push_back({f, {text, false}});
    } else {
      const std::size_t i = random() % model.size();
      if (action == 1) {
        cursor_->ActivateFilter(model[i].first);
        model[i].second.active = true;
      } else if (action == 2) {
        cursor_->DeactivateFilter(model[i].first);
        model[i].second.active = false;
      } else if (action == 3) {
        cursor_->DropFilter(model[i].first);
        // The entry goes together with the filter, because the loop below would otherwise evaluate
        // the tree of a freed one.
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        const std::int32_t n = numbers_[random() % numbers_.size()];
        if (rows_.count(n) != 0) {
          DeleteValues(*cursor_, n);
          // The visible set and the filters' bitmaps are brought up to date after the row is gone,
          // before they are compared with the model.
          cursor_->RebuildRangeAndFilters();
        }
      }
    }
    // Starts from all live rows and keeps what each active filter passes, so the list order plays
    // no part. With all twenty rows live, "Id >= 5" and "NOT (Id = 7)" leave 16 - 1 = 15 records.
    std::set<std::int32_t> expected = LiveSet();
    for (auto& [f, entry] : model) {
      if (!entry.active) continue;
      std::set<std::int32_t> passing = EvaluatorSet(*cursor_, *f->Expression);
      std::set<std::int32_t> both;
      for (std::int32_t n : expected)
        if (passing.count(n) != 0) both.insert(n);
      expected = both;
    }
    ASSERT_EQ(Visible(), expected) << "step " << step;
    ASSERT_EQ(cursor_->FilteredCount(), static_cast<std::int32_t>(expected.size()));
    cursor_->CheckFilterInvariants();
  }
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// Off the end in natural order, a filter that hides records renumbers the
// position: the number never counts records that are hidden now, and a
// step back lands on the last visible record.
TEST_F(FilterListTest, PositionOffTheEndFollowsTheVisibleSet) {
  cursor_->SelectIndexNumber(kNaturalOrderSlot);
  cursor_->SetToBegin();
  std::vector<std::uint8_t> buffer(cursor_->RecordSize(), 0);
  // The empty loop reads past all twenty rows, so the cursor is off the end before the filter
  // comes on.
  while (cursor_->GetNextRecord(buffer.data()) == KORVEL_NONE) {
  }
  ASSERT_TRUE(cursor_->IsEOF());
  TFilter* few = Add("Id <= 3");
  for (int round = 0; round < 2; ++round) {
    cursor_->ActivateFilter(few);
    // Three records are visible now, so the position may be 3 at most; a number kept from the walk
    // over twenty rows would fail here.
    EXPECT_LE(cursor_->LogicalRecordNumber(), cursor_->FilteredCount());
    EXPECT_NO_THROW(cursor_->CheckInvariants());
    ASSERT_EQ(cursor_->GetPriorRecord(buffer.data()), KORVEL_NONE);
    EXPECT_EQ(testing::NavigationFixture::IdOf(*cursor_, buffer.data()), 3);
    // Goes off the end again, this time of the filtered set, so that the filter is switched off
    // with the cursor there.
    while (cursor_->GetNextRecord(buffer.data()) == KORVEL_NONE) {
    }
    cursor_->DeactivateFilter(few);
    EXPECT_NO_THROW(cursor_->CheckInvariants());
    // Wherever the deactivation left the cursor, this walk ends off the end of the full set, where
    // the second round has to start.
    while (cursor_->GetNextRecord(buffer.data()) == KORVEL_NONE) {
    }
  }
}

}  // namespace
}  // namespace korvel
