// The cursor data set's filters (expression and callback), FindFirst /
// FindNext, Locate and Lookup, against a model.

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "components/tests/data_set_fixture.h"
#include "framework/db_errors.h"

namespace korvel {
namespace {

using testing::DataSetFixture;
using testing::MessageOf;
using testing::TModel;
using testing::TTestDataSet;

// Keeps the expected rows in model_ and works out every expected result from it in plain C++, so a
// data set's answer is compared with one that did not come from the engine. The seed is fixed, and
// std::mt19937 gives the same sequence everywhere, so each run sees the same rows.
class DataSetFilter : public DataSetFixture {
 protected:
  DataSetFilter() {
    std::mt19937 random(7);
    // Ids run from 1 to 80 without gaps. With 80 rows and only 30 possible names some names must
    // repeat, which gives the ByName index equal keys. Amounts lie in 0..199.
    for (int i = 1; i <= 80; ++i) {
      model_[i] = {"name" + std::to_string(random() % 30), static_cast<std::int32_t>(random() % 200)};
    }
    Seed(model_);
  }
  // A test may install a handler that captures its own locals by reference. It is removed here so
  // that it cannot be called once those locals are gone.
  ~DataSetFilter() override { SetApplicationExceptionHandler(nullptr); }

  // The predicate sees the name and amount but not the id. Tests that choose rows by id therefore
  // build their expected map with a loop of their own.
  TModel Where(const std::function<bool(const std::pair<std::string, std::int32_t>&)>& keep) const {
    TModel rows;
    for (const auto& [id, row] : model_) {
      if (keep(row)) rows[id] = row;
    }
    return rows;
  }

  TModel model_;
};

TEST_F(DataSetFilter, ExpressionFilterShowsTheModelsRows) {
  TTestDataSet& dataSet = Open();
  // Amounts lie in 0..199, so 0 keeps every row, 250 keeps none and 199 sits on the upper edge.
  // From the second pass on, the text is changed while the filter is already active.
  for (int limit : {0, 50, 120, 199, 250}) {
    SCOPED_TRACE(limit);
    dataSet.SetFilterText("Amount >= " + std::to_string(limit));
    dataSet.SetFiltered(true);
    const TModel expected = Where([&](const auto& row) { return row.second >= limit; });
    EXPECT_EQ(dataSet.RecordCount(), static_cast<int>(expected.size()));
    EXPECT_EQ(ShownModel(dataSet), expected);
    dataSet.CheckInvariants();
  }
  dataSet.SetFiltered(false);
  EXPECT_EQ(dataSet.RecordCount(), static_cast<int>(model_.size()));
  EXPECT_EQ(ShownModel(dataSet), model_);
  // Filter text and options changed while filtered take effect at once.
  dataSet.SetFilterText("Name = 'NAME3'");
  dataSet.SetFiltered(true);
  // The stored names are lower case, so 'NAME3' matches nothing until the case-insensitive option
  // is set.
  EXPECT_TRUE(ShownModel(dataSet).empty());
  dataSet.SetFilterOptions(foCaseInsensitive);
  EXPECT_EQ(ShownModel(dataSet), Where([](const auto& row) { return row.first == "name3"; }));
  EXPECT_GE(dataSet.FilterExecutionTime(), 0.0);
  dataSet.CheckInvariants();
}

TEST_F(DataSetFilter, BadFilterTextLeavesTheDataSetUnfiltered) {
  TTestDataSet& dataSet = Open();
  dataSet.SetFilterText("Amount >>> 3");
  // The bad text is accepted while filtering is off, and the error comes when it is switched on.
  // The failed switch has to leave Filtered false, or later reads would go through a filter that
  // was never built.
  EXPECT_NE(MessageOf([&] { dataSet.SetFiltered(true); }), "");
  EXPECT_FALSE(dataSet.Filtered());
  EXPECT_EQ(ShownModel(dataSet), model_);
  dataSet.CheckInvariants();
}

TEST_F(DataSetFilter, CallbackFilterAndExpressionFilterCombine) {
  TTestDataSet& dataSet = Open("ByName");
  // The handler reads the record under test through the data set's own fields. Ids 3, 6 and so on
  // up to 78 pass, which is 26 rows.
  dataSet.SetOnFilterRecord([](TDataSet& ds, bool& accept) { accept = ds.FieldByName("Id")->AsInteger() % 3 == 0; });
  dataSet.SetFiltered(true);
  TModel expected;
  for (const auto& [id, row] : model_) {
    if (id % 3 == 0) expected[id] = row;
  }
  EXPECT_EQ(ShownModel(dataSet), expected);
  EXPECT_EQ(dataSet.RecordCount(), static_cast<int>(expected.size()));
  // The text is added while the callback is active, so a row must now pass both tests. The
  // expected rows are drawn from those the callback let through, not from the whole model.
  dataSet.SetFilterText("Amount < 100");
  TModel both;
  for (const auto& [id, row] : expected) {
    if (row.second < 100) both[id] = row;
  }
  EXPECT_EQ(ShownModel(dataSet), both);
  // Clearing the event leaves the expression alone.
  dataSet.SetOnFilterRecord(nullptr);
  // The expected rows come from the whole model again, so rows whose id is not a multiple of three
  // must reappear without filtering being switched off and on.
  EXPECT_EQ(ShownModel(dataSet), Where([](const auto& row) { return row.second < 100; }));
  dataSet.CheckInvariants();
}

TEST_F(DataSetFilter, RaisingFilterHandlerStillAcceptsTheRecord) {
  int reported = 0;
  SetApplicationExceptionHandler([&](std::exception_ptr) { ++reported; });
  TTestDataSet& dataSet = Open();
  dataSet.SetOnFilterRecord([](TDataSet& ds, bool& accept) {
    const std::int32_t id = ds.FieldByName("Id")->AsInteger();
    // The throw comes before accept is assigned, so the outcome for these rows is the data set's
    // choice. Row 10 throws and is shown, row 11 is accepted, and row 12 is refused.
    if (id % 10 == 0) throw std::runtime_error("handler fails");
    accept = id % 2 == 1;
  });
  dataSet.SetFiltered(true);
  TModel expected;
  for (const auto& [id, row] : model_) {
    if (id % 2 == 1 || id % 10 == 0) expected[id] = row;
  }
  EXPECT_EQ(ShownModel(dataSet), expected);
  // Only a lower bound is checked, because the number of reports depends on how often the data set
  // runs the handler over the rows.
  EXPECT_GT(reported, 0);
  EXPECT_EQ(dataSet.State(), TDataSetState::dsBrowse);
}

TEST_F(DataSetFilter, FilterHandlerCannotWriteIntoTheCursorsRecord) {
  TTestDataSet& dataSet = Open();
  dataSet.SetOnFilterRecord([](TDataSet& ds, bool& accept) {
    ds.FieldByName("Amount")->SetAsInteger(-1);
    accept = true;
  });
  dataSet.SetFiltered(true);
  // The assignment could leak into two places, so both are checked: the rows the data set shows,
  // and the stored table read through a separate cursor.
  EXPECT_EQ(ShownModel(dataSet), model_);
  EXPECT_EQ(Stored(), model_);
}

TEST_F(DataSetFilter, FindNextHonoursTheFiltersWhenNotFiltered) {
  TTestDataSet& dataSet = Open();
  // The text is set but Filtered stays false. The Find methods use the text all the same, while
  // First and Next go on showing every row.
  dataSet.SetFilterText("Amount < 40");
  const TModel expected = Where([](const auto& row) { return row.second < 40; });
  ASSERT_FALSE(expected.empty());
  std::vector<std::int32_t> found;
  int scrolls = 0;
  dataSet.AfterScroll = [&](TDataSet&) { ++scrolls; };
  for (bool more = dataSet.FindFirst(); more; more = dataSet.FindNext()) {
    found.push_back(dataSet.FieldByName("Id")->AsInteger());
    EXPECT_TRUE(dataSet.Found());
    // Ends the loop if FindNext keeps succeeding, for example by returning the same row again. The
    // comparison of ids below then fails instead of the test hanging.
    if (found.size() > model_.size()) break;
  }
  std::vector<std::int32_t> ids;
  for (const auto& row : expected) ids.push_back(row.first);
  EXPECT_EQ(found, ids);
  // One scroll is expected for each successful find and none for the last FindNext, which returns
  // false. This must be checked before ShownModel navigates the data set again.
  EXPECT_EQ(scrolls, static_cast<int>(ids.size()));
  EXPECT_FALSE(dataSet.Found());
  // The search left the data set unfiltered.
  EXPECT_FALSE(dataSet.Filtered());
  EXPECT_EQ(dataSet.RecordCount(), static_cast<int>(model_.size()));
  EXPECT_EQ(ShownModel(dataSet), model_);
  ASSERT_TRUE(dataSet.FindLast());
  EXPECT_EQ(dataSet.FieldByName("Id")->AsInteger(), ids.back());
  ASSERT_TRUE(dataSet.FindPrior());
  // With a single matching row FindPrior should return false, and the assertion above would end
  // the test before size() - 2 could wrap around.
  EXPECT_EQ(dataSet.FieldByName("Id")->AsInteger(), ids[ids.size() - 2]);
  dataSet.CheckInvariants();
}

TEST_F(DataSetFilter, FindNextAndPriorFromARecordTheFilterRefuses) {
  // The three passes use the primary index, the ByName index and the natural order, since the
  // neighbours of a row differ with the order.
  for (auto [index, natural] : {std::pair<const char*, bool>{"", false}, {"ByName", false}, {"", true}}) {
    SCOPED_TRACE(std::string(index) + (natural ? " natural" : ""));
    TTestDataSet& dataSet = Open(index, natural);
    dataSet.SetFilterText("Amount < 60");
    // Filtered is still false, so this walk records every row in the data set's own order,
    // including how it arranges equal names.
    const auto rows = Shown(dataSet);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].second.second < 60) continue;
      // From a record the filter refuses, the next and the prior matching
      // records in the data set's order.
      std::int32_t next = 0;
      // Zero stands for "no such row" here and in next, which works because the ids start at 1.
      std::int32_t prior = 0;
      for (std::size_t j = i + 1; j < rows.size() && next == 0; ++j) {
        if (rows[j].second.second < 60) next = rows[j].first;
      }
      // The condition compares j before lowering it, so with i = 2 the body sees 1 and then 0, and
      // with i = 0 it does not run.
      for (std::size_t j = i; j-- > 0 && prior == 0;) {
        if (rows[j].second.second < 60) prior = rows[j].first;
      }
      ASSERT_TRUE(dataSet.Locate("Id", TVariant(rows[i].first), 0));
      EXPECT_EQ(dataSet.FindNext(), next != 0);
      if (next != 0) {
        EXPECT_EQ(dataSet.FieldByName("Id")->AsInteger(), next);
      }
      // FindNext may have moved the data set, so it is put back on the refused row before the
      // backward search.
      ASSERT_TRUE(dataSet.Locate("Id", TVariant(rows[i].first), 0));
      EXPECT_EQ(dataSet.FindPrior(), prior != 0);
      if (prior != 0) {
        EXPECT_EQ(dataSet.FieldByName("Id")->AsInteger(), prior);
      }
    }
    dataSet.CheckInvariants();
  }
}

TEST_F(DataSetFilter, LocateLeavesTheBookmarkOfTheCurrentOrder) {
  TTestDataSet& dataSet = Open("ByName");
  dataSet.First();
  while (!dataSet.Eof()) {
    const std::int32_t id = dataSet.FieldByName("Id")->AsInteger();
    // Names repeat, so the bookmark has to tell rows with the same name apart. Locate searches by
    // Id here while the data set stays in name order.
    const TBookmark walked = dataSet.Bookmark();
    ASSERT_TRUE(dataSet.Locate("Id", TVariant(id), 0));
    EXPECT_EQ(dataSet.Bookmark(), walked) << id;
    EXPECT_EQ(dataSet.FieldByName("Id")->AsInteger(), id);
    // Through no index at all (a filter on the cursor) too.
    const std::int64_t big = dataSet.FieldByName("Big")->AsLargeInt();
    // Big is the id times a constant and so is unique, which means the search can only land on the
    // row the walk is on.
    ASSERT_TRUE(dataSet.Locate("Big", TVariant(big), 0));
    EXPECT_EQ(dataSet.FieldByName("Id")->AsInteger(), id);
    EXPECT_EQ(dataSet.Bookmark(), walked) << id;
    // Returns to the walked row explicitly, so Next advances the walk by one row even if an
    // expectation above has failed.
    dataSet.GotoBookmark(walked);
    dataSet.Next();
  }
}

TEST_F(DataSetFilter, LocateAndLookupFindTheModelsRows) {
  TTestDataSet& dataSet = Open();
  std::mt19937 random(3);
  for (int i = 0; i < 40; ++i) {
    auto it = model_.begin();
    std::advance(it, static_cast<long>(random() % model_.size()));
    const auto& [id, row] = *it;
    // By name and amount: the first such row in the index's order.
    ASSERT_TRUE(dataSet.Locate("Name;Amount", TVariant::ArrayOf({TVariant(row.first), TVariant(row.second)}), 0));
    // The id is not compared, because two rows may share both name and amount and Locate may stop
    // at the other one.
    EXPECT_EQ(dataSet.FieldByName("Name")->AsString(), row.first);
    EXPECT_EQ(dataSet.FieldByName("Amount")->AsInteger(), row.second);
    ASSERT_TRUE(dataSet.Locate("Id", TVariant(id), 0));
    EXPECT_EQ(dataSet.FieldByName("Id")->AsInteger(), id);
    // Lookup answers without moving.
    auto other = model_.begin();
    std::advance(other, static_cast<long>(random() % model_.size()));
    // The key belongs to another randomly drawn row, while the data set stands on id. Two result
    // fields come back as an array in the order they were named.
    const TVariant values = dataSet.Lookup("Id", TVariant(other->first), "Name;Amount");
    ASSERT_TRUE(values.IsArray());
    EXPECT_EQ(values.Items()[0].ToString(), other->second.first);
    EXPECT_EQ(values.Items()[1].ToInt32(), other->second.second);
    EXPECT_EQ(dataSet.FieldByName("Id")->AsInteger(), id);
  }
  EXPECT_FALSE(dataSet.Locate("Id", TVariant(std::int32_t{999}), 0));
  EXPECT_TRUE(dataSet.Lookup("Id", TVariant(std::int32_t{999}), "Name").IsEmpty());
  // Partial and case-insensitive keys.
  ASSERT_TRUE(dataSet.Locate("Name", TVariant("NAME1"), loCaseInsensitive | loPartialKey));
  // rfind with position 0 can match only at the start, so this is a prefix test: name1 and name10
  // to name19 all pass.
  EXPECT_EQ(dataSet.FieldByName("Name")->AsString().rfind("name1", 0), 0u);
  EXPECT_FALSE(dataSet.Locate("Name", TVariant("NAME1"), loPartialKey));
  // A 64-bit key goes in whole.
  ASSERT_TRUE(dataSet.Locate("Big", TVariant(static_cast<std::int64_t>(17 * 1000000007LL)), 0));
  // 17 * 1000000007 is 17000000119, which does not fit in 32 bits, so a shortened key would not
  // equal the stored value.
  EXPECT_EQ(dataSet.FieldByName("Id")->AsInteger(), 17);
  dataSet.CheckInvariants();
}

TEST_F(DataSetFilter, LocateRefusesBadFieldLists) {
  TTestDataSet& dataSet = Open();
  std::string many = "Id";
  // Makes 129 field names, one above the limit. The value list below has the same length, so the
  // number of fields is the only thing to refuse.
  for (int i = 0; i < 128; ++i) many += ";Id";
  std::vector<TVariant> values(129, TVariant(std::int32_t{1}));
  struct Case {
    std::string fields;
    TVariant values;
    std::string message;
  };
  const Case cases[] = {
      {many, TVariant::ArrayOf(values), "Too many fields for locate"},
      {"", TVariant(1), "No fields specified for locate"},
      {"Notes", TVariant("x"), "Blob field 'Notes' not allowed in locate or lookup"},
      {"Missing", TVariant(1), "Field 'Missing' not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    EXPECT_EQ(MessageOf([&] { (void)dataSet.Locate(c.fields, c.values, 0); }), c.message);
    // The state is checked after each refusal, because an exception must not leave the data set in
    // the state it uses while searching.
    EXPECT_EQ(dataSet.State(), TDataSetState::dsBrowse);
    EXPECT_EQ(MessageOf([&] { (void)dataSet.Lookup(c.fields, c.values, "Name"); }), c.message);
    EXPECT_EQ(dataSet.State(), TDataSetState::dsBrowse);
  }
  // 128 fields are allowed.
  many = "Id";
  for (int i = 0; i < 127; ++i) many += ";Id";
  // Going from 129 to 128 elements only drops one, so the rest still hold 1 until std::fill sets
  // them to 5.
  values.resize(128, TVariant(std::int32_t{5}));
  std::fill(values.begin(), values.end(), TVariant(std::int32_t{5}));
  EXPECT_TRUE(dataSet.Locate(many, TVariant::ArrayOf(values), 0));
  EXPECT_EQ(dataSet.FieldByName("Id")->AsInteger(), 5);
  dataSet.CheckInvariants();
}

TEST_F(DataSetFilter, ViewStateSetsTheFiltersAsideAndBringsThemBack) {
  TTestDataSet& dataSet = Open();
  dataSet.SetFilterText("Amount < 100");
  dataSet.SetFiltered(true);
  const TModel filtered = Where([](const auto& row) { return row.second < 100; });
  EXPECT_EQ(ShownModel(dataSet), filtered);
  // The saved state covers both the filter text and the Filtered flag. ClearView empties them, so
  // all 80 rows show, and RestoreViewState brings both back without a call to SetFiltered.
  dataSet.SaveViewState();
  dataSet.ClearView();
  dataSet.CursorPosChanged();
  EXPECT_FALSE(dataSet.Filtered());
  EXPECT_EQ(dataSet.Filter(), "");
  EXPECT_EQ(ShownModel(dataSet), model_);
  dataSet.RestoreViewState();
  EXPECT_TRUE(dataSet.Filtered());
  EXPECT_EQ(dataSet.Filter(), "Amount < 100");
  EXPECT_EQ(ShownModel(dataSet), filtered);
  dataSet.CheckInvariants();
}

}  // namespace
}  // namespace korvel
