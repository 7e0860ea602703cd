// The cursor data set's key buffers, ranges and index switch, its import,
// export and stream operations with their progress events, and its update
// object.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "components/tests/data_set_fixture.h"
#include "framework/db_errors.h"

namespace korvel {
namespace {

using testing::DataSetFixture;
using testing::MessageOf;
using testing::TModel;
using testing::TTestDataSet;

// The ids are the even numbers 2 to 120, so a key or range end can fall into a gap between rows.
// Names run from k100 to k139, and 60 rows over 40 names make repeats certain. All names have
// three digits, so their string order is also their numeric order.
class DataSetKeys : public DataSetFixture {
 protected:
  DataSetKeys() {
    std::mt19937 random(5);
    for (int i = 1; i <= 60; ++i) {
      model_[i * 2] = {"k" + std::to_string(100 + random() % 40), static_cast<std::int32_t>(random() % 100)};
    }
    Seed(model_);
  }
  TModel model_;
};

TEST_F(DataSetKeys, SetKeyFieldsFillsTheBufferAndRefusesTooManyValues) {
  TTestDataSet& dataSet = Open();
  ASSERT_EQ(dataSet.IndexInfo().KeyFieldCount, 1u);
  EXPECT_EQ(dataSet.GetIndexField(0)->FieldName(), "Id");
  EXPECT_TRUE(dataSet.FieldByName("Id")->IsIndexField());
  EXPECT_FALSE(dataSet.FieldByName("Name")->IsIndexField());
  // The primary index has one key field, so 0 is the only valid position and 1 is already past the
  // end.
  EXPECT_EQ(MessageOf([&] { (void)dataSet.GetIndexField(1); }), "Field index out of range");

  // Filling a key buffer this way returns the data set to browsing by itself, with no Post. The
  // field count records how many values were given.
  dataSet.SetKeyFields(TKeyIndex::Key, {TVariant(std::int32_t{42})});
  EXPECT_EQ(dataSet.State(), TDataSetState::dsBrowse);
  EXPECT_TRUE(dataSet.KeyBuffers().Modified(TKeyIndex::Key));
  EXPECT_EQ(dataSet.KeyBuffers().FieldCount(TKeyIndex::Key), 1);
  // Copies the raw bytes, because KeyBuffer returns a pointer to memory that the next call may
  // change.
  const std::vector<std::uint8_t> before(dataSet.KeyBuffer(TKeyIndex::Key),
                                         dataSet.KeyBuffer(TKeyIndex::Key) + dataSet.KeyBuffers().BufferSize());

  EXPECT_EQ(MessageOf([&] {
              // The first of the two values fits the index and could be written before the second
              // is refused. Comparing the bytes afterwards shows that the buffer still holds 42
              // and not 1.
              dataSet.SetKeyFields(TKeyIndex::Key, {TVariant(std::int32_t{1}), TVariant(std::int32_t{2})});
            }),
            "Field index out of range");
  EXPECT_EQ(dataSet.State(), TDataSetState::dsBrowse);
  const std::vector<std::uint8_t> after(dataSet.KeyBuffer(TKeyIndex::Key),
                                        dataSet.KeyBuffer(TKeyIndex::Key) + dataSet.KeyBuffers().BufferSize());
  EXPECT_EQ(before, after);
  // Browsing still works.
  EXPECT_EQ(ShownModel(dataSet), model_);
  dataSet.CheckInvariants();

  // Natural order has no key fields at all, so even a single value is refused, with a different
  // message.
  TTestDataSet& natural = Open("", true);
  EXPECT_EQ(MessageOf([&] { natural.SetKeyFields(TKeyIndex::Key, {TVariant(std::int32_t{1})}); }),
            "No fields defined for the current index");
  EXPECT_EQ(natural.State(), TDataSetState::dsBrowse);
}

TEST_F(DataSetKeys, PseudoKeyFieldsHaveNoFieldObject) {
  // A table without a primary index is ordered by a pseudo field for the record id. That field
  // counts as a key field but has no field object, so reading it and filling it must both fail
  // with the same message.
  CreateTable("Plain", false);
  TTestDataSet& dataSet = Open("", false, "Plain");
  ASSERT_EQ(dataSet.IndexInfo().KeyFieldCount, 1u);
  EXPECT_EQ(dataSet.IndexInfo().KeyFields[0], kRecordIdKeyField);
  EXPECT_EQ(MessageOf([&] { (void)dataSet.GetIndexField(0); }), "Cannot access index field 'RecordID'");
  EXPECT_EQ(MessageOf([&] { dataSet.SetKeyFields(TKeyIndex::Key, {TVariant(std::int32_t{1})}); }),
            "Cannot access index field 'RecordID'");
  EXPECT_EQ(dataSet.State(), TDataSetState::dsBrowse);
  dataSet.CheckInvariants();
}

TEST_F(DataSetKeys, SetKeyStateWritesOnlyIndexFieldsAndPostOrCancelEndsIt) {
  TTestDataSet& dataSet = Open();
  // From here until Post or Cancel, field assignments go to the key buffer and not to a table
  // record.
  dataSet.SetKeyBuffer(TKeyIndex::Key, true);
  EXPECT_EQ(dataSet.State(), TDataSetState::dsSetKey);
  dataSet.FieldByName("Id")->SetAsInteger(7);
  // Name belongs to no key field of the primary index, so it cannot be set in this state. The
  // refusal must not disturb the 7 already in the buffer.
  EXPECT_EQ(MessageOf([&] { dataSet.FieldByName("Name")->SetAsString("x"); }),
            "Field 'Name' is not in the current index");
  EXPECT_EQ(dataSet.FieldByName("Id")->AsInteger(), 7);
  dataSet.Post();
  EXPECT_EQ(dataSet.State(), TDataSetState::dsBrowse);
  EXPECT_TRUE(dataSet.KeyBuffers().Modified(TKeyIndex::Key));

  // Cancel puts the buffer back as it was.
  const std::vector<std::uint8_t> kept(dataSet.KeyBuffer(TKeyIndex::Key),
                                       dataSet.KeyBuffer(TKeyIndex::Key) + dataSet.KeyBuffers().BufferSize());
  dataSet.SetKeyBuffer(TKeyIndex::Key, true);
  // The buffer held the posted 7 before this edit. After Cancel its bytes must match the earlier
  // copy, with no trace of the 99.
  dataSet.FieldByName("Id")->SetAsInteger(99);
  dataSet.Cancel();
  EXPECT_EQ(dataSet.State(), TDataSetState::dsBrowse);
  const std::vector<std::uint8_t> now(dataSet.KeyBuffer(TKeyIndex::Key),
                                      dataSet.KeyBuffer(TKeyIndex::Key) + dataSet.KeyBuffers().BufferSize());
  EXPECT_EQ(kept, now);
  // Navigation in the set-key state ends it keeping the changes.
  dataSet.SetKeyBuffer(TKeyIndex::Key, false);
  dataSet.FieldByName("Id")->SetAsInteger(5);
  dataSet.First();
  EXPECT_EQ(dataSet.State(), TDataSetState::dsBrowse);
  // Closing in the set-key state cancels it.
  dataSet.SetKeyBuffer(TKeyIndex::Key, false);
  dataSet.Close();
  // The data set is closed at this point, so the invariants are checked without a cursor.
  dataSet.CheckInvariants();
}

TEST_F(DataSetKeys, RangesShowTheModelsSubRange) {
  TTestDataSet& dataSet = Open();
  std::mt19937 random(17);
  for (int round = 0; round < 25; ++round) {
    // Both ends fall in -5..124 while the ids span 2..120. Ranges can therefore start before the
    // first row, end after the last, hit a missing odd id, or have low above high, in which case
    // no row is expected.
    std::int32_t low = static_cast<std::int32_t>(random() % 130) - 5;
    std::int32_t high = static_cast<std::int32_t>(random() % 130) - 5;
    // Each end is left open in about one round out of five, independently of the other.
    const bool openLow = random() % 5 == 0;
    const bool openHigh = random() % 5 == 0;
    SCOPED_TRACE(std::to_string(low) + ".." + std::to_string(high));
    // An open end gets no SetKeyFields call below, so without clearing it would keep the value of
    // an earlier round.
    dataSet.KeyBuffers().Clear(TKeyIndex::RangeStart);
    dataSet.KeyBuffers().Clear(TKeyIndex::RangeEnd);
    if (!openLow) dataSet.SetKeyFields(TKeyIndex::RangeStart, {TVariant(low)});
    if (!openHigh) dataSet.SetKeyFields(TKeyIndex::RangeEnd, {TVariant(high)});
    // A true result means the range has changed, and First then moves the data set into the new
    // range.
    if (dataSet.ApplyRangeBuffers()) dataSet.First();
    TModel expected;
    for (const auto& [id, row] : model_) {
      // Both ends are inclusive. A range of 7..12 keeps 8, 10 and 12.
      if ((openLow || id >= low) && (openHigh || id <= high)) expected[id] = row;
    }
    const TModel shown = ShownModel(dataSet);
    // With both ends open the expected rows are the whole model too. When no range is active, only
    // the shown rows are compared, not RecordCount.
    if (openLow && openHigh && !dataSet.Cursor()->RangeActive()) {
      EXPECT_EQ(shown, model_);
    } else {
      EXPECT_EQ(shown, expected);
      EXPECT_EQ(dataSet.RecordCount(), static_cast<int>(expected.size()));
    }
    dataSet.CheckInvariants();
    // Applying the same buffers again changes nothing.
    EXPECT_FALSE(dataSet.ApplyRangeBuffers());
  }
  // The first call has a range to remove and returns true. The second finds none and returns
  // false.
  EXPECT_TRUE(dataSet.ResetRange());
  dataSet.First();
  EXPECT_EQ(ShownModel(dataSet), model_);
  EXPECT_FALSE(dataSet.ResetRange());
  dataSet.CheckInvariants();
}

TEST_F(DataSetKeys, RangesOnANonUniqueIndexTakeEveryEqualKey) {
  TTestDataSet& dataSet = Open("ByName");
  std::mt19937 random(23);
  for (int round = 0; round < 20; ++round) {
    // The numbers run from 98 to 141 but are compared as text. k98 and k99 sort after k139, so as
    // the low end they give an empty range and as the high end they cut nothing off.
    std::string low = "k" + std::to_string(98 + random() % 44);
    std::string high = "k" + std::to_string(98 + random() % 44);
    SCOPED_TRACE(low + ".." + high);
    // Both ends are set in every round, so the buffers need no clearing in between.
    dataSet.SetKeyFields(TKeyIndex::RangeStart, {TVariant(low)});
    dataSet.SetKeyFields(TKeyIndex::RangeEnd, {TVariant(high)});
    if (dataSet.ApplyRangeBuffers()) dataSet.First();
    TModel expected;
    for (const auto& [id, row] : model_) {
      // Rows sharing a boundary name all belong to the range, so a search that stopped at the
      // first equal key would lose some of them.
      if (row.first >= low && row.first <= high) expected[id] = row;
    }
    EXPECT_EQ(ShownModel(dataSet), expected);
    EXPECT_EQ(dataSet.RecordCount(), static_cast<int>(expected.size()));
    dataSet.CheckInvariants();
  }
  EXPECT_TRUE(dataSet.ResetRange());
  dataSet.First();
  EXPECT_EQ(ShownModel(dataSet), model_);
}

TEST_F(DataSetKeys, KeyFieldsFromListFillBothRangeEnds) {
  TTestDataSet& dataSet = Open();
  TTestDataSet& source = Open();
  ASSERT_TRUE(source.Locate("Id", TVariant(std::int32_t{20}), 0));
  // The value is read from the current record of another data set, here row 20. It fills both
  // range ends, so the range 20..20 holds one row.
  dataSet.SetKeyFieldsFromList({source.FieldByName("Id")});
  EXPECT_TRUE(dataSet.KeyBuffers().Equal(TKeyIndex::RangeStart, TKeyIndex::RangeEnd));
  ASSERT_TRUE(dataSet.ApplyRangeBuffers());
  dataSet.First();
  EXPECT_EQ(ShownModel(dataSet), (TModel{{20, model_.at(20)}}));
}

TEST_F(DataSetKeys, SwitchIndexChangesOrderBookmarksAndKeyFields) {
  TTestDataSet& dataSet = Open();
  const int idBookmark = dataSet.BookmarkSize();
  // A range is made active before the switch because its values are keys of the old index and
  // would mean nothing in the new one. The switch has to drop it.
  dataSet.SetKeyFields(TKeyIndex::RangeStart, {TVariant(std::int32_t{10})});
  ASSERT_TRUE(dataSet.ApplyRangeBuffers());
  dataSet.SwitchIndex("ByName");
  dataSet.First();
  dataSet.CheckInvariants();
  EXPECT_FALSE(dataSet.Cursor()->RangeActive());
  // A bookmark depends on the current index, so its size changes with the order and must return to
  // the old value after switching back.
  EXPECT_NE(dataSet.BookmarkSize(), idBookmark);
  EXPECT_EQ(dataSet.GetIndexField(0)->FieldName(), "Name");
  // Shown is used instead of ShownModel because the order of the rows is what is being checked.
  const auto rows = Shown(dataSet);
  ASSERT_EQ(rows.size(), model_.size());
  // Only names are compared, so rows with equal names may follow each other in any order.
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(),
                             [](const auto& a, const auto& b) { return a.second.first < b.second.first; }));
  // Bookmarks of the new order round-trip.
  dataSet.First();
  dataSet.Next();
  const TBookmark mark = dataSet.Bookmark();
  const std::int32_t id = dataSet.FieldByName("Id")->AsInteger();
  dataSet.Last();
  dataSet.GotoBookmark(mark);
  EXPECT_EQ(dataSet.FieldByName("Id")->AsInteger(), id);
  // An unknown index changes nothing.
  EXPECT_EQ(testing::CodeOf([&] { dataSet.SwitchIndex("Nope"); }), KORVEL_INVALIDINDEXNAME);
  // The failed switch must leave the data set open and still on ByName, with its rows readable.
  EXPECT_TRUE(dataSet.Active());
  EXPECT_EQ(dataSet.GetIndexField(0)->FieldName(), "Name");
  EXPECT_EQ(Shown(dataSet).size(), model_.size());
  dataSet.CheckInvariants();
  // And back.
  dataSet.SwitchIndex("");
  dataSet.First();
  EXPECT_EQ(dataSet.BookmarkSize(), idBookmark);
  EXPECT_EQ(ShownModel(dataSet), model_);
  dataSet.CheckInvariants();
}

TEST_F(DataSetKeys, StreamsAndTextFilesCarryTheRecords) {
  CreateTable("Copy");
  TTestDataSet& dataSet = Open();
  TTestDataSet& copy = Open("", false, "Copy");
  std::vector<std::uint16_t> saveProgress;
  std::vector<std::uint16_t> loadProgress;
  dataSet.OnSaveToStreamProgress = [&](TDataSet&, std::uint16_t percent) { saveProgress.push_back(percent); };
  copy.OnLoadFromStreamProgress = [&](TDataSet&, std::uint16_t percent) { loadProgress.push_back(percent); };
  TMemoryStream stream;
  // Old bytes in the stream are replaced, not added to.
  const std::vector<std::uint8_t> junk(5000, 0xAB);
  // Puts 5000 bytes in front and leaves the stream's position behind them. The first byte is
  // compared with 0xAB after saving, to show that the save began at the start.
  stream.WriteBuffer(junk.data(), static_cast<std::int64_t>(junk.size()));
  dataSet.SaveToStream(stream);
  EXPECT_GT(stream.Size(), 0);
  EXPECT_NE(stream.Memory()[0], 0xAB);
  // The test does not rewind the stream between saving and loading.
  copy.LoadFromStream(stream);
  EXPECT_EQ(Stored("Copy"), model_);
  // The copy was already open when the records arrived, so the rows it shows are checked as well
  // as the stored ones.
  EXPECT_EQ(ShownModel(copy), model_);
  // The percentages are unsigned, so only the upper limit needs a check. The loop also passes if
  // no progress was reported.
  for (std::uint16_t percent : saveProgress) EXPECT_LE(percent, 100);
  for (std::uint16_t percent : loadProgress) EXPECT_LE(percent, 100);

  CreateTable("Text");
  TTestDataSet& text = Open("", false, "Text");
  const std::string file = dir_.file("rows.txt");
  TTextTransferOptions options;
  // The same options go to the export and the import, so both agree on whether the file carries
  // field names.
  options.WithFieldNames = true;
  dataSet.ExportTable(file, {"Id", "Name", "Amount"}, options);
  // An unknown field name must raise an error. The good file uses another name, so this attempt
  // cannot touch it.
  EXPECT_EQ(MessageOf([&] { dataSet.ExportTable(dir_.file("bad.txt"), {"Id", "Nope"}, options); }).empty(), false);
  text.ImportTable(file, {"Id", "Name", "Amount"}, options);
  EXPECT_EQ(Stored("Text"), model_);
  EXPECT_EQ(ShownModel(text), model_);
  text.CheckInvariants();
}

TEST_F(DataSetKeys, BridgesCarryTheCursorsReportsToTheEvents) {
  TTestDataSet& dataSet = Open();
  // The test makes the cursor report directly, so the bridges are checked without running a real
  // verification or index build.
  TDataCursor& cursor = *dataSet.Cursor();
  std::vector<std::pair<std::string, std::uint16_t>> steps;
  std::vector<std::string> lines;
  std::vector<std::uint16_t> percents;
  std::vector<TDataLossCause> causes;
  dataSet.OnVerifyProgress = [&](TDataSet& sender, const std::string& step, std::uint16_t percent) {
    EXPECT_EQ(&sender, &dataSet);
    steps.push_back({step, percent});
  };
  dataSet.OnVerifyLog = [&](TDataSet&, const std::string& line) { lines.push_back(line); };
  dataSet.OnIndexProgress = [&](TDataSet&, std::uint16_t percent) { percents.push_back(percent); };
  dataSet.OnDataLost = [&](TDataSet&, TDataLossCause cause, const std::string& context, bool& continueOn,
                           bool& stopAsking) {
    causes.push_back(cause);
    // The handler's answer depends on the context text, so both outcomes can be produced below:
    // "go" continues and "stop" does not.
    continueOn = context != "stop";
    stopAsking = true;
  };
  dataSet.InstallSteppedProgressBridge(cursor, &dataSet.OnVerifyProgress);
  dataSet.InstallLogBridge(cursor, &dataSet.OnVerifyLog);
  dataSet.InstallProgressBridge(cursor, &dataSet.OnIndexProgress);
  dataSet.InstallDataLossBridge(cursor, &dataSet.OnDataLost);
  cursor.ReportLogMessage("Checking", 40);
  // Percentages are limited to 0..100 before they reach an event. 150 arrives as 100, and the -5
  // reported below arrives as 0, where a plain conversion to an unsigned 16-bit value would give
  // 65531.
  cursor.ReportLogMessage("Done", 150);
  cursor.ReportStatusMessage("a line");
  cursor.ReportProgress(-5);
  cursor.ReportProgress(60);
  bool stopAsking = false;
  // Code 1 arrives as dlKeyViolation. The result is the handler's continueOn, and its stopAsking
  // is passed back through the last argument.
  EXPECT_TRUE(cursor.ReportDataLoss(1, "go", stopAsking));
  EXPECT_TRUE(stopAsking);
  // A code with no cause of its own, such as 99, arrives as dlUnknown.
  EXPECT_FALSE(cursor.ReportDataLoss(99, "stop", stopAsking));
  EXPECT_EQ(steps, (std::vector<std::pair<std::string, std::uint16_t>>{{"Checking", 40}, {"Done", 100}}));
  EXPECT_EQ(lines, (std::vector<std::string>{"a line"}));
  EXPECT_EQ(percents, (std::vector<std::uint16_t>{0, 60}));
  EXPECT_EQ(causes, (std::vector<TDataLossCause>{TDataLossCause::dlKeyViolation, TDataLossCause::dlUnknown}));
  // Removed bridges call nothing.
  dataSet.InstallProgressBridge(cursor, nullptr);
  dataSet.InstallLogBridge(cursor, nullptr);
  cursor.ReportProgress(70);
  cursor.ReportStatusMessage("unseen");
  EXPECT_EQ(percents.size(), 2u);
  EXPECT_EQ(lines.size(), 1u);
  // A bridge over an event nobody assigned lets the cursor's answer stand:
  // go on, and keep asking.
  const TDataLostEvent unassigned;
  // This bridge replaces the one over OnDataLost, whose handler must not run again, so causes
  // stays at two entries.
  dataSet.InstallDataLossBridge(cursor, &unassigned);
  bool keepAsking = false;
  EXPECT_TRUE(cursor.ReportDataLoss(1, "go", keepAsking));
  EXPECT_FALSE(keepAsking);
  EXPECT_EQ(causes.size(), 2u);
}

// The smallest concrete update object. It stores the data set it is bound to without owning it,
// and applying an update does nothing, because only the binding is tested.
class TestUpdateObject : public TKORVELDataSetUpdateObject {
 public:
  using TKORVELDataSetUpdateObject::TKORVELDataSetUpdateObject;
  TKORVELDataSet* GetDataSet() const override { return dataSet_; }
  void SetDataSet(TKORVELDataSet* dataSet) override { dataSet_ = dataSet; }
  void Apply(TUpdateKind) override {}

 private:
  TKORVELDataSet* dataSet_ = nullptr;
};

TEST_F(DataSetKeys, UpdateObjectBindsToOneDataSet) {
  // Declared before the data sets and so destroyed after them. They can still reach it while they
  // are being destroyed.
  TestUpdateObject object(nullptr);
  // These data sets are not taken from Open, because the test decides when each one is destroyed.
  // They are never opened, as binding needs no cursor.
  auto first = std::make_unique<TTestDataSet>(&Directory(), "T");
  auto second = std::make_unique<TTestDataSet>(&Directory(), "T");
  first->SetUpdateObject(&object);
  EXPECT_EQ(object.GetDataSet(), first.get());
  // Binding the object to a second data set has to update both sides: the object points to the
  // second, and the first lets go of it.
  second->SetUpdateObject(&object);
  EXPECT_EQ(object.GetDataSet(), second.get());
  EXPECT_EQ(first->UpdateObject(), nullptr);
  EXPECT_EQ(second->UpdateObject(), &object);
  // Destroying the bound data set must clear the object's pointer, which would otherwise refer to
  // freed memory.
  second.reset();
  EXPECT_EQ(object.GetDataSet(), nullptr);
  first->SetUpdateObject(&object);
  first->SetUpdateObject(nullptr);
  EXPECT_EQ(object.GetDataSet(), nullptr);
  // An update object that goes first is forgotten by its data set.
  auto passing = std::make_unique<TestUpdateObject>(nullptr);
  first->SetUpdateObject(passing.get());
  passing.reset();
  EXPECT_EQ(first->UpdateObject(), nullptr);
  // The update object is already gone here, so destroying the data set must not reach for it.
  first.reset();
}

}  // namespace
}  // namespace korvel
