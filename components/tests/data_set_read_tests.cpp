// The cursor data set reading records: the cursor's answers mapped to the
// framework's, navigation, bookmarks, record counts and the buffer layout.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>

#include "components/datasets/buffer_layout.h"
#include "components/datasets/key_buffers.h"
#include "components/tests/data_set_fixture.h"
#include "framework/data_source_link.h"
#include "storage/engine/engine_error.h"

namespace korvel {
namespace {

using testing::CodeOf;
using testing::DataSetFixture;
using testing::MessageOf;
using testing::TModel;
using testing::TTestDataSet;

// The tests check a data set against a model of rows keyed by Id. A test that needs rows seeds the
// table first, then opens a data set on it and moves through it by navigation, bookmark, record
// number or raw read. After a move the current Id, record number or shown rows are compared with
// the model, and CheckInvariants tests the data set's own state. The last two tests leave the
// table out and check the buffer layout and the key buffers alone.
class DataSetRead : public DataSetFixture {};

// The Ids are listed out of order, so a test expecting 1 to 5 cannot pass on the listing order.
// Names rise with the Ids and Amount is ten times the Id, which gives each test known answers:
// "Amount > 20" keeps Ids 3, 4 and 5.
TModel SmallModel() {
  return {{3, {"cherry", 30}}, {1, {"apple", 10}}, {2, {"banana", 20}}, {5, {"elder", 50}}, {4, {"date", 40}}};
}

TEST_F(DataSetRead, OpensAndShowsTheRecordsInIndexOrder) {
  Seed(SmallModel());
  TTestDataSet& dataSet = Open();
  dataSet.CheckInvariants();
  EXPECT_EQ(dataSet.RecordCount(), 5);
  EXPECT_EQ(ShownModel(dataSet), SmallModel());
  const auto rows = Shown(dataSet);
  // Row 0 must hold Id 1 and row 4 must hold Id 5, so this checks the order as well as the
  // content.
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].first, static_cast<std::int32_t>(i + 1));
  // The 64-bit field reads back whole.
  dataSet.First();
  EXPECT_EQ(dataSet.FieldByName("Big")->AsLargeInt(), 1000000007LL);
  dataSet.CheckInvariants();

  TTestDataSet& byName = Open("ByName");
  const auto named = Shown(byName);
  ASSERT_EQ(named.size(), 5u);
  // Names sort the same way as the Ids here, so Id 1 comes first and Id 5 last.
  EXPECT_EQ(named.front().second.first, "apple");
  EXPECT_EQ(named.back().second.first, "elder");
}

TEST_F(DataSetRead, NextAtTheEndAnswersEofAndNeverRaises) {
  Seed(SmallModel());
  TTestDataSet& dataSet = Open();
  dataSet.Last();
  EXPECT_EQ(dataSet.FieldByName("Id")->AsInteger(), 5);
  // Three rounds check that the end is a stable state: each Next leaves Eof set and Id 5 current.
  for (int i = 0; i < 3; ++i) {
    EXPECT_NO_THROW(dataSet.Next());
    EXPECT_TRUE(dataSet.Eof());
    EXPECT_EQ(dataSet.FieldByName("Id")->AsInteger(), 5);
  }
  // The raw read at the end, with DoCheck, answers EOF without raising.
  dataSet.InternalLast();
  EXPECT_EQ(dataSet.Read(TGetMode::gmNext, true), TGetResult::grEOF);
  dataSet.InternalFirst();
  // BOF must not stick: the gmNext that follows succeeds, and gmCurrent then has a record to
  // answer with.
  EXPECT_EQ(dataSet.Read(TGetMode::gmPrior, true), TGetResult::grBOF);
  EXPECT_EQ(dataSet.Read(TGetMode::gmNext, true), TGetResult::grOK);
  EXPECT_EQ(dataSet.Read(TGetMode::gmCurrent, true), TGetResult::grOK);
  // The raw reads moved the cursor without going through the data set's navigation, so the data
  // set is told before First positions it again.
  dataSet.CursorPosChanged();
  dataSet.First();
  dataSet.CheckInvariants();
}

// With no rows both ends are true at once, and a move in either direction returns quietly because
// there is nothing to move to.
TEST_F(DataSetRead, EmptyTableIsBothBofAndEof) {
  TTestDataSet& dataSet = Open();
  EXPECT_TRUE(dataSet.Bof());
  EXPECT_TRUE(dataSet.Eof());
  EXPECT_TRUE(dataSet.IsEmpty());
  EXPECT_EQ(dataSet.RecordCount(), 0);
  EXPECT_NO_THROW(dataSet.Next());
  EXPECT_NO_THROW(dataSet.Prior());
  dataSet.CheckInvariants();
}

TEST_F(DataSetRead, CursorAnswersMapToResultsAndRaiseOnlyWithDoCheck) {
  Seed(SmallModel());
  TTestDataSet& dataSet = Open();
  struct Case {
    ErrorCode code;
    TGetResult result;
  };
  // The first three codes have results of their own; the other three, 11047 among them, all become
  // grError.
  const Case cases[] = {{KORVEL_NONE, TGetResult::grOK},
                        {KORVEL_BOF, TGetResult::grBOF},
                        {KORVEL_EOF, TGetResult::grEOF},
                        {KORVEL_NOCURRREC, TGetResult::grError},
                        {KORVEL_KEYVIOL, TGetResult::grError},
                        {11047, TGetResult::grError}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(dataSet.Map(c.code, nullptr, false), c.result);
    // DoCheck changes only the error case: an error raises with the same code it was given, while
    // KORVEL_EOF, for example, is still returned as grEOF.
    if (c.result == TGetResult::grError) {
      EXPECT_EQ(CodeOf([&] { (void)dataSet.Map(c.code, nullptr, true); }), c.code);
    } else {
      EXPECT_EQ(dataSet.Map(c.code, nullptr, true), c.result);
    }
  }
  // A read that raised: the error answer, and with DoCheck the exception
  // itself goes on.
  auto raised = std::make_exception_ptr(EKORVELEngineError(KORVEL_NOCURRREC));
  EXPECT_EQ(dataSet.Map(KORVEL_NOCURRREC, raised, false), TGetResult::grError);
  EXPECT_EQ(CodeOf([&] { (void)dataSet.Map(KORVEL_NOCURRREC, raised, true); }), KORVEL_NOCURRREC);
  auto other = std::make_exception_ptr(std::runtime_error("disk on fire"));
  // A runtime_error carries no engine code, so the text is compared. It shows that the stored
  // exception itself is rethrown and not replaced by one built from 11047.
  EXPECT_EQ(MessageOf([&] { (void)dataSet.Map(11047, other, true); }), "disk on fire");
  dataSet.CheckInvariants();
}

TEST_F(DataSetRead, RecordDeletedUnderTheDataSetCannotBeEdited) {
  Seed(SmallModel());
  TTestDataSet& dataSet = Open();
  dataSet.First();
  dataSet.Next();
  ASSERT_EQ(dataSet.FieldByName("Id")->AsInteger(), 2);
  {
    // A second cursor on the same directory deletes Id 2 without the data set being told. The
    // block closes that cursor before the data set goes on.
    TDataCursor other(Directory());
    other.SetTableName("T");
    other.OpenCursor();
    other.SetIndexName("");
    std::int32_t key = 2;
    // The buffer is sized to a whole record and zeroed, then field 1 gets the key. The same buffer
    // goes into the search and on to DeleteRecord, so the search is asserted first.
    std::vector<std::uint8_t> record(other.RecordSize(), 0);
    other.SetFieldValue(1, record.data(), false, true, &key);
    ASSERT_TRUE(other.FindRecordByKey(record.data(), record.data()));
    other.DeleteRecord(record.data(), false);
    other.CloseCursor();
  }
  // The window still shows the record; editing it finds it gone.
  EXPECT_EQ(dataSet.FieldByName("Id")->AsInteger(), 2);
  // The refused Edit must not leave the data set half way into editing, hence the check for
  // dsBrowse after it.
  EXPECT_EQ(CodeOf([&] { dataSet.Edit(); }), KORVEL_KEYORRECDELETED);
  EXPECT_EQ(dataSet.State(), TDataSetState::dsBrowse);
  // A plain read of the current record moves on; it never hands back the
  // vanished one.
  dataSet.CursorPosChanged();
  EXPECT_EQ(dataSet.Read(TGetMode::gmCurrent, true), TGetResult::grOK);
  dataSet.Refresh();
  // After Refresh the window has to match what is stored, which is Ids 1, 3, 4 and 5.
  TModel expected = SmallModel();
  expected.erase(2);
  EXPECT_EQ(ShownModel(dataSet), expected);
}

TEST_F(DataSetRead, OpeningWithoutACursorRaises) {
  // Built directly and not by the fixture's Open, because here the opening itself is expected to
  // fail. The failure must leave no cursor behind, so that the same object can open once
  // refuseCursor is off.
  TTestDataSet dataSet(&Directory(), "T");
  dataSet.refuseCursor = true;
  EXPECT_EQ(MessageOf([&] { dataSet.Open(); }), "Error creating table handle");
  EXPECT_FALSE(dataSet.Active());
  EXPECT_EQ(dataSet.Cursor(), nullptr);
  dataSet.CheckInvariants();
  dataSet.refuseCursor = false;
  dataSet.Open();
  EXPECT_TRUE(dataSet.Active());
  dataSet.Close();
  dataSet.CheckInvariants();
}

TEST_F(DataSetRead, BookmarksRoundTripInEveryOrder) {
  TModel model;
  std::mt19937 random(11);
  // The names come from 1000 possible values for 60 records, so two records may share one. A
  // bookmark taken in ByName order must still lead back to its own record.
  for (int i = 1; i <= 60; ++i) model[i] = {"n" + std::to_string(random() % 1000), static_cast<std::int32_t>(i)};
  Seed(model);
  // The first and last passes use the same index name and differ only in the natural flag.
  for (auto [index, natural] : {std::pair<const char*, bool>{"", false}, {"ByName", false}, {"", true}}) {
    SCOPED_TRACE(index);
    TTestDataSet& dataSet = Open(index, natural);
    std::vector<std::pair<TBookmark, std::int32_t>> marks;
    dataSet.First();
    while (!dataSet.Eof()) {
      // About one record in three is marked, and its Id is stored with the mark so the later jump
      // can be checked.
      if (random() % 3 == 0) marks.push_back({dataSet.Bookmark(), dataSet.FieldByName("Id")->AsInteger()});
      dataSet.Next();
    }
    ASSERT_FALSE(marks.empty());
    // Shuffled marks make GotoBookmark jump backwards as well as forwards.
    std::shuffle(marks.begin(), marks.end(), random);
    for (const auto& [mark, id] : marks) {
      EXPECT_EQ(static_cast<int>(mark.size()), dataSet.BookmarkSize());
      EXPECT_TRUE(dataSet.BookmarkValid(mark));
      dataSet.GotoBookmark(mark);
      EXPECT_EQ(dataSet.FieldByName("Id")->AsInteger(), id);
      EXPECT_EQ(dataSet.CompareBookmarks(mark, dataSet.Bookmark()), 0);
    }
    // Order of bookmarks follows the order of the records.
    dataSet.First();
    TBookmark first = dataSet.Bookmark();
    dataSet.Next();
    TBookmark second = dataSet.Bookmark();
    EXPECT_LT(dataSet.CompareBookmarks(first, second), 0);
    EXPECT_GT(dataSet.CompareBookmarks(second, first), 0);
    // Two empty bookmarks are equal, and an empty one sorts after a real one. The exact values -1
    // and 1 are expected here, not just the sign.
    EXPECT_EQ(dataSet.CompareBookmarks({}, {}), 0);
    EXPECT_EQ(dataSet.CompareBookmarks(first, {}), -1);
    EXPECT_EQ(dataSet.CompareBookmarks({}, first), 1);
    // A bookmark of another size never reaches the cursor.
    TBookmark wrong(first);
    // One added byte is enough: the size no longer equals BookmarkSize, so the mark is invalid and
    // GotoBookmark raises.
    wrong.push_back(0);
    EXPECT_FALSE(dataSet.BookmarkValid(wrong));
    EXPECT_EQ(MessageOf([&] { dataSet.GotoBookmark(wrong); }), "Record not found");
    dataSet.CheckInvariants();
    dataSet.Close();
  }
}

TEST_F(DataSetRead, RecNoAndSetRecNoFollowTheLogicalNumbers) {
  Seed(SmallModel());
  TTestDataSet& dataSet = Open();
  dataSet.First();
  int expected = 1;
  while (!dataSet.Eof()) {
    EXPECT_EQ(dataSet.RecNo(), expected++);
    dataSet.Next();
  }
  int scrolls = 0;
  // The handler is set after the walk, so only the SetRecNo calls below are counted.
  dataSet.AfterScroll = [&](TDataSet&) { ++scrolls; };
  // The walk ended on record 5, so going to 4 is a real move and scrolls once. The second call
  // asks for the record already current and must not scroll.
  dataSet.SetRecNo(4);
  EXPECT_EQ(dataSet.FieldByName("Id")->AsInteger(), 4);
  EXPECT_EQ(scrolls, 1);
  dataSet.SetRecNo(4);
  EXPECT_EQ(scrolls, 1);
}

TEST_F(DataSetRead, RecordCountsFollowFilterRecordCounts) {
  Seed(SmallModel());
  TTestDataSet& indexed = Open();
  TTestDataSet& natural = Open("", true);
  EXPECT_TRUE(indexed.IsSequenced());
  EXPECT_FALSE(natural.IsSequenced());
  // Amounts 30, 40 and 50 pass the filter, so an exact count is 3 out of 5.
  indexed.SetFilterText("Amount > 20");
  indexed.SetFiltered(true);
  natural.SetFilterText("Amount > 20");
  natural.SetFiltered(true);
  EXPECT_EQ(indexed.RecordCount(), 3);
  EXPECT_EQ(natural.RecordCount(), 3);
  // The switch belongs to the engine and reaches both open data sets at once. The indexed count
  // stays at 3, while the natural one changes and becomes sequenced.
  engine_->SetFilterRecordCounts(false);
  EXPECT_EQ(indexed.RecordCount(), 3);
  // Natural order then counts the whole table.
  EXPECT_EQ(natural.RecordCount(), 5);
  // ExactRecordCount does not depend on the switch and still applies the filter.
  EXPECT_EQ(natural.ExactRecordCount(), 3);
  EXPECT_TRUE(natural.IsSequenced());
  // Set back because the setting is the engine's and not that of either data set.
  engine_->SetFilterRecordCounts(true);
}

TEST_F(DataSetRead, BlockReadSizeKeepsItsLastValidValue) {
  Seed(SmallModel());
  TTestDataSet& dataSet = Open();
  EXPECT_EQ(dataSet.Cursor()->ReadBlockSize(), 1);
  dataSet.SetBlockReadSize(5);
  EXPECT_EQ(dataSet.Cursor()->ReadBlockSize(), 5);
  // Zero is not taken over and raises nothing; the cursor keeps reading blocks of 5.
  dataSet.SetBlockReadSize(0);
  EXPECT_EQ(dataSet.Cursor()->ReadBlockSize(), 5);
  EXPECT_EQ(ShownModel(dataSet), SmallModel());
}

TEST_F(DataSetRead, DefinitionsLabelsAndOrigins) {
  TTestDataSet dataSet(&Directory(), "T");
  // Definitions can be loaded while the data set is closed, and no cursor may stay behind
  // afterwards.
  dataSet.InitFieldDefs();
  EXPECT_EQ(dataSet.FieldDefs().Count(), 5);
  EXPECT_EQ(dataSet.Cursor(), nullptr);
  dataSet.CheckInvariants();
  dataSet.Open();
  EXPECT_EQ(dataSet.FieldByName("Name")->DisplayLabel(), "");
  // Cursor fields are numbered from 1: Id is field 1 and Name is field 2.
  EXPECT_EQ(dataSet.FieldByName("Name")->Origin(), dataSet.Cursor()->GetFieldDef(2).QualifiedName);
  // Switching labels on takes effect on the data set already open: Name gets its label, while Id
  // stays without one.
  dataSet.SetAutoDisplayLabels(true);
  EXPECT_EQ(dataSet.FieldByName("Name")->DisplayLabel(), "Customer name");
  EXPECT_EQ(dataSet.FieldByName("Id")->DisplayLabel(), "");
  EXPECT_TRUE(dataSet.FieldByName("Id")->Required());
  EXPECT_TRUE(dataSet.CanModify());
}

// A window of several rows, as a grid keeps.
class TGridLink : public TDataLink {};

// Each step makes one random move and applies the same move to expected, a position counted from 0
// in the sorted Ids. The data set must agree after each of the 400 steps, and so must the grid's
// rows.
TEST_F(DataSetRead, RandomMovesInAWideWindowFollowTheModel) {
  TModel model;
  // Ids run 3, 6, 9 up to 135, so an Id never equals its record number and a mix-up of the two
  // shows at once.
  for (int i = 1; i <= 45; ++i) model[i * 3] = {"r" + std::to_string(i), i};
  Seed(model);
  TTestDataSet& dataSet = Open();
  TDataSource source(nullptr);
  source.SetDataSet(&dataSet);
  TGridLink grid;
  grid.SetDataSource(&source);
  // Seven rows over 45 records means the window has to scroll to follow the longer moves.
  grid.SetBufferCount(7);
  std::vector<std::int32_t> ids;
  for (const auto& row : model) ids.push_back(row.first);
  auto position = [&] {
    const auto it = std::find(ids.begin(), ids.end(), dataSet.FieldByName("Id")->AsInteger());
    // An Id that is not in the list gives 45, one past the highest position, which can never equal
    // expected.
    return static_cast<int>(it - ids.begin());
  };
  std::mt19937 random(99);
  dataSet.First();
  int expected = 0;
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    const int action = static_cast<int>(random() % 9);
    const int count = static_cast<int>(ids.size());
    if (action == 0) {
      dataSet.First();
      expected = 0;
    } else if (action == 1) {
      dataSet.Last();
      expected = count - 1;
    } else if (action <= 4) {
      // The remainder 0 to 20 less 10 gives a distance from -10 to 10.
      const int distance = static_cast<int>(random() % 21) - 10;
      dataSet.MoveBy(distance);
      // MoveBy stops at the ends: from position 3, a distance of -10 leaves position 0.
      expected = std::clamp(expected + distance, 0, count - 1);
    } else if (action == 5) {
      const int target = static_cast<int>(random() % count);
      // Record numbers start at 1 and positions at 0.
      dataSet.SetRecNo(target + 1);
      expected = target;
    } else if (action == 6) {
      const int target = static_cast<int>(random() % count);
      ASSERT_TRUE(dataSet.Locate("Id", TVariant(ids[static_cast<std::size_t>(target)]), 0));
      expected = target;
    } else if (action == 7) {
      // Moving away and returning by bookmark must end on the same record, so expected stays as it
      // is.
      TBookmark mark = dataSet.Bookmark();
      dataSet.MoveBy(static_cast<int>(random() % 15) - 7);
      dataSet.GotoBookmark(mark);
    } else {
      dataSet.Edit();
      // Amount does not decide the order shown, so the posted record keeps its place.
      dataSet.FieldByName("Amount")->SetAsInteger(step);
      dataSet.Post();
    }
    // Asserted, because later steps build on expected and would all fail after one wrong position.
    ASSERT_EQ(position(), expected);
    EXPECT_EQ(dataSet.RecNo(), expected + 1);
    dataSet.CheckInvariants();
    // The link's rows are consecutive records of the index order.
    const int active = grid.ActiveRecord();
    // With position 20 and active row 4 the window starts at 16, so row 0 must show ids[16].
    const int first = position() - active;
    for (int row = 0; row < grid.RecordCount(); ++row) {
      grid.SetActiveRecord(row);
      EXPECT_EQ(dataSet.FieldByName("Id")->AsInteger(), ids[static_cast<std::size_t>(first + row)]);
    }
    // Reading the rows moved the active record; without this the next step would start from the
    // wrong row.
    grid.SetActiveRecord(active);
  }
  // The link is taken off the source while both objects still exist.
  grid.SetDataSource(nullptr);
}

// ---- the buffer layout and key buffers alone ----------------------------------------

TEST(DataSetBufferLayout, PartsFollowEachOther) {
  struct Case {
    int record, calc, bookmark;
  };
  for (const Case& c : {Case{0, 0, 4}, Case{37, 0, 4}, Case{120, 9, 30}, Case{4106, 513, 4110}}) {
    TDataSetBufferLayout layout;
    layout.Compute(c.record, c.calc, c.bookmark);
    layout.CheckInvariants();
    // For record 120, calc 9 and bookmark 30, the record information starts at 129, the bookmark
    // at 137, and the whole buffer is 167 bytes.
    EXPECT_EQ(layout.RecInfoOffset(), c.record + c.calc);
    EXPECT_EQ(layout.BookmarkOffset(), c.record + c.calc + 8);
    EXPECT_EQ(layout.TotalSize(), c.record + c.calc + 8 + c.bookmark);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(layout.TotalSize()), 0);
    layout.SetRecordNumber(buffer.data(), -123456);
    layout.SetBookmarkFlag(buffer.data(), TBookmarkFlag::bfEOF);
    EXPECT_EQ(layout.RecordNumber(buffer.data()), -123456);
    EXPECT_EQ(layout.BookmarkFlag(buffer.data()), TBookmarkFlag::bfEOF);
    layout.CheckBuffer(buffer.data());
    // Nothing outside the record information was touched.
    for (int i = 0; i < layout.TotalSize(); ++i) {
      // Of the 8 bytes of record information only the first 5 may change: the record number and
      // then the flag at offset 4.
      if (i < layout.RecInfoOffset() || i >= layout.RecInfoOffset() + 5) {
        EXPECT_EQ(buffer[static_cast<std::size_t>(i)], 0);
      }
    }
    // 7 is not an accepted bookmark flag. The byte is reset before the next check, so that the
    // second exception can come only from offset 6, which has to stay zero.
    buffer[static_cast<std::size_t>(layout.RecInfoOffset() + 4)] = 7;
    EXPECT_THROW(layout.CheckBuffer(buffer.data()), std::logic_error);
    buffer[static_cast<std::size_t>(layout.RecInfoOffset() + 4)] = 0;
    buffer[static_cast<std::size_t>(layout.RecInfoOffset() + 6)] = 1;
    EXPECT_THROW(layout.CheckBuffer(buffer.data()), std::logic_error);
  }
  // A layout that was never computed has size 0 and is already consistent.
  TDataSetBufferLayout layout;
  EXPECT_EQ(layout.TotalSize(), 0);
  layout.CheckInvariants();
  EXPECT_THROW(layout.Compute(-1, 0, 0), std::invalid_argument);
}

TEST(DataSetKeyBuffers, HeadersCopiesAndTheSavedView) {
  TDataSetKeyBuffers keys;
  keys.CheckInvariants();
  EXPECT_FALSE(keys.Allocated());
  int clears = 0;
  // The callback fills the 16 record bytes only. Each buffer is 24 bytes because an 8-byte header
  // stands before the record.
  keys.Allocate(16, [&](std::uint8_t* record) {
    ++clears;
    std::fill(record, record + 16, std::uint8_t{0xEE});
  });
  keys.CheckInvariants();
  EXPECT_EQ(keys.BufferSize(), 24);
  EXPECT_EQ(keys.Record(TKeyIndex::Key)[0], 0xEE);
  EXPECT_GE(clears, kKeyBufferCount);
  keys.SetModified(TKeyIndex::RangeStart, true);
  keys.SetFieldCount(TKeyIndex::RangeStart, 3);
  keys.Record(TKeyIndex::RangeStart)[2] = 42;
  EXPECT_TRUE(keys.Modified(TKeyIndex::RangeStart));
  EXPECT_EQ(keys.FieldCount(TKeyIndex::RangeStart), 3);
  EXPECT_FALSE(keys.Equal(TKeyIndex::RangeStart, TKeyIndex::AppliedStart));
  keys.Copy(TKeyIndex::RangeStart, TKeyIndex::AppliedStart);
  EXPECT_TRUE(keys.Equal(TKeyIndex::RangeStart, TKeyIndex::AppliedStart));
  // A field count may run from 0 to 128; the values just outside raise, and 128 itself is accepted
  // below.
  EXPECT_THROW(keys.SetFieldCount(TKeyIndex::Key, 129), std::out_of_range);
  EXPECT_THROW(keys.SetFieldCount(TKeyIndex::Key, -1), std::out_of_range);
  keys.SetFieldCount(TKeyIndex::Key, 128);
  keys.CheckInvariants();

  // SaveAll sets the live buffers aside and clears them: the 42 becomes 0xEE again and the
  // modified mark goes, until RestoreAll brings both back.
  keys.SaveAll();
  EXPECT_FALSE(keys.Modified(TKeyIndex::RangeStart));
  EXPECT_EQ(keys.Record(TKeyIndex::RangeStart)[2], 0xEE);
  // The saved copy includes the header, so record byte 2 lies at offset 10.
  EXPECT_EQ(keys.SavedCopy(TKeyIndex::RangeStart)[8 + 2], 42);
  keys.RestoreAll();
  EXPECT_TRUE(keys.Modified(TKeyIndex::RangeStart));
  EXPECT_EQ(keys.Record(TKeyIndex::RangeStart)[2], 42);
  keys.CheckInvariants();
  // Clear resets the header too: the field count goes from 3 back to 0.
  keys.Clear(TKeyIndex::RangeStart);
  EXPECT_FALSE(keys.Modified(TKeyIndex::RangeStart));
  EXPECT_EQ(keys.FieldCount(TKeyIndex::RangeStart), 0);
  // After Free, asking for a buffer raises instead of handing out a pointer.
  keys.Free();
  keys.CheckInvariants();
  EXPECT_THROW(keys.Buffer(TKeyIndex::Key), std::logic_error);
}

}  // namespace
}  // namespace korvel
