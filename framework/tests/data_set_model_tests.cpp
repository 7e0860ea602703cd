// The data set's record-buffer window against a model: random navigation,
// resyncs, edits, inserts, appends, posts, cancels, deletes and bookmarks
// over a vector-backed data set with a window of several buffers, checked
// after every step against a plain vector of expected rows and an expected
// position.

#include <gtest/gtest.h>

#include <random>

#include "framework/data_source_link.h"
#include "framework/db_errors.h"
#include "framework/tests/vector_data_set.h"

namespace korvel {
namespace {

using testing_framework::TColumn;
using testing_framework::TVectorDataSet;
using testing_framework::TWindowLink;

// Random steps run against a TVectorDataSet while the test applies the expected effect of each
// step by hand to a TModel, which knows rows and a position but has no window. The DataSetModel
// fixture joins the data set through one data source to two links of different buffer counts, and
// its Check compares table, position, flags, fields and window buffers with the model. Since the
// model is updated separately, every step must change both sides before Check runs. The shorter
// tests reuse the fixture to pin down single rules on posting, states, bookmarks and events.
// TCountingDataSet counts cursor openings and closings, to show that a failed open gives back what
// it took.
struct TModelRow {
  std::int32_t id;
  std::int32_t num;
  std::string name;
};

class TModel {
 public:
  std::vector<TModelRow> rows;
  // Counts from zero while RecNo counts from one, so index 0 is compared with RecNo 1. It is -1
  // exactly when there are no rows.
  int current = -1;  // index of the expected active record
  // Both flags start true because a table without rows stands at its beginning and its end at
  // once.
  bool bof = true;
  bool eof = true;
  // Has to run in step with the ids the data set hands out. It advances on posted inserts and
  // appends but not on cancelled ones, so a cancel that used up an id would show as a mismatch at
  // the next post.
  std::int32_t nextId = 1;
  // The window row of the active record before a step that resyncs around
  // the cursor (-1: not checked); the record keeps its row where it can.
  int keepRow = -1;

  int Size() const { return static_cast<int>(rows.size()); }
  // A resync drops both end flags unless the table is empty. With rows present the caller has to
  // set current itself, since the model cannot tell where the step left the cursor.
  void AfterResync() {
    bof = eof = rows.empty();
    if (rows.empty()) current = -1;
  }
  // Returns -1 for an id whose row was deleted, which is how the test knows that a kept bookmark
  // has gone stale.
  int IndexOf(std::int32_t id) const {
    for (int i = 0; i < Size(); ++i) {
      if (rows[static_cast<std::size_t>(i)].id == id) return i;
    }
    return -1;
  }
};

class DataSetModel : public ::testing::Test {
 protected:
  // The order matters for the field list: the two data fields are created from the definitions
  // first, and the calculated field joins the data set after them. All of this happens while the
  // data set is closed, so the fields exist before the first Open.
  void SetUp() override {
    dataSet_ = std::make_unique<TVectorDataSet>(
        nullptr, std::vector<TColumn>{{"Num", ftInteger, 0, true}, {"Name", ftString, 12, false}});
    // A calculated field in the window's calculated area.
    auto* twice = new TIntegerField(dataSet_.get());
    twice->SetFieldName("Twice");
    twice->SetFieldKind(TFieldKind::fkCalculated);
    dataSet_->FieldDefs().Update();
    for (int i = 0; i < dataSet_->FieldDefs().Count(); ++i) dataSet_->FieldDefs()[i]->CreateField(dataSet_.get());
    twice->SetDataSet(dataSet_.get());
    // A null Num leaves Twice unset; otherwise a Num of 21 gives 42. Check relies on this rule
    // when it expects twice the model's num.
    dataSet_->OnCalcFields = [](TDataSet& ds) {
      TField* num = ds.FieldByName("Num");
      if (!num->IsNull()) ds.FieldByName("Twice")->SetAsInteger(num->AsInteger() * 2);
    };
    source_ = std::make_unique<TDataSource>(nullptr);
    source_->SetDataSet(dataSet_.get());
    // The data set sizes its window for the largest link, so counts of 5 and 2 give 5 buffers.
    link_.SetBufferCount(5);
    link_.SetDataSource(source_.get());
    // A second, smaller window over the same data set (a grid beside a
    // record view).
    smallLink_.SetBufferCount(2);
    smallLink_.SetDataSource(source_.get());
  }

  // Each object is let go before the one it refers to: the links drop the source, then the source
  // goes, then the data set.
  void TearDown() override {
    smallLink_.SetDataSource(nullptr);
    link_.SetDataSource(nullptr);
    source_.reset();
    dataSet_.reset();
  }

  // Lengths run from 0 to 12, the size of the Name column, so the longest name just fits. Length 0
  // exercises the null case in SetValues.
  static std::string RandomName(std::mt19937& random) {
    std::string name(random() % 13, 'a');
    for (char& c : name) c = static_cast<char>('a' + random() % 26);
    return name;
  }

  // An empty name is stored as null. The model need not tell the two apart, because RowFromImage
  // reads a null name back as an empty string. The data set must be in an edit or insert state
  // here.
  void SetValues(std::int32_t num, const std::string& name) {
    dataSet_->FieldByName("Num")->SetAsInteger(num);
    if (name.empty()) {
      dataSet_->FieldByName("Name")->Clear();
    } else {
      dataSet_->FieldByName("Name")->SetAsString(name);
    }
  }

  // Each field in a record image begins with a flag byte, nonzero when there is a value, and the
  // value follows from the next byte. Null fields come back as 0 or an empty string. The name is
  // read up to its terminating zero, and the id is passed in because it is not taken from the
  // image.
  TModelRow RowFromImage(std::int32_t id, const std::uint8_t* image) const {
    TModelRow row{id, 0, ""};
    const std::uint8_t* num = image + dataSet_->Offset(0);
    if (num[0] != 0) row.num = LoadNative<std::int32_t>(num + 1);
    const std::uint8_t* name = image + dataSet_->Offset(1);
    if (name[0] != 0) row.name = reinterpret_cast<const char*>(name + 1);
    return row;
  }

  // Uses EXPECT so that a mismatch reports all three columns; the last argument tells a wrong
  // table row from a wrong window buffer.
  static void ExpectSameRow(const TModelRow& expected, const TModelRow& actual, const char* where) {
    EXPECT_EQ(expected.id, actual.id) << where;
    EXPECT_EQ(expected.num, actual.num) << where;
    EXPECT_EQ(expected.name, actual.name) << where;
  }

  // Goes from structure to content: invariants and link counts, then the table, then the position,
  // then the window. Its ASSERT lines leave just this function, so a caller has to test
  // HasFatalFailure before going on.
  void Check(const TModel& model, const std::string& step) {
    SCOPED_TRACE(step);
    dataSet_->CheckInvariants();
    link_.CheckInvariants();
    smallLink_.CheckInvariants();
    EXPECT_EQ(dataSet_->BufferCount(), std::max(link_.BufferCount(), smallLink_.BufferCount()));
    for (const TWindowLink* link : {&link_, &smallLink_}) {
      EXPECT_LE(link->RecordCount(), link->BufferCount());
      // With 3 rows and 5 buffers, the larger link sees 3 records and the link of two buffers sees
      // 2.
      EXPECT_EQ(link->RecordCount(), std::min(link->BufferCount(), dataSet_->WindowCount()));
    }
    // Fatal, because the loop below uses the model's indexes on the table's rows.
    ASSERT_EQ(dataSet_->rows.size(), model.rows.size());
    for (std::size_t i = 0; i < model.rows.size(); ++i) {
      ExpectSameRow(model.rows[i], RowFromImage(dataSet_->rows[i].id, dataSet_->rows[i].image.data()), "table");
    }
    ASSERT_EQ(dataSet_->State(), TDataSetState::dsBrowse);
    EXPECT_EQ(dataSet_->Bof(), model.bof);
    EXPECT_EQ(dataSet_->Eof(), model.eof);
    int n = model.Size();
    // The window must be as full as the table allows: 8 rows with 5 buffers need 5, while 3 rows
    // need 3.
    EXPECT_EQ(dataSet_->WindowCount(), std::min(dataSet_->BufferCount(), n)) << "window not full";
    // Returning here keeps the code below from indexing the model with -1.
    if (n == 0) {
      EXPECT_TRUE(dataSet_->IsEmpty());
      EXPECT_TRUE(dataSet_->FieldByName("Num")->IsNull());
      return;
    }
    ASSERT_GE(model.current, 0);
    const TModelRow& expected = model.rows[static_cast<std::size_t>(model.current)];
    EXPECT_EQ(dataSet_->WindowId(dataSet_->WindowActive()), expected.id);
    EXPECT_EQ(dataSet_->FieldByName("Num")->AsInteger(), expected.num);
    EXPECT_EQ(dataSet_->FieldByName("Name")->AsString(), expected.name);
    EXPECT_EQ(dataSet_->FieldByName("Twice")->AsInteger(), expected.num * 2);
    EXPECT_EQ(dataSet_->RecNo(), model.current + 1);
    if (model.keepRow >= 0) {
      int buffers = std::min(dataSet_->BufferCount(), n);
      // The active record keeps its window row unless too few rows lie before or after it. With 5
      // buffers, 8 rows, current 6 and a former row of 2, two rows remain from the active one on,
      // so it has to move to row 3 to fill the window: max(min(2, 6), 5 - 2) = 3.
      EXPECT_EQ(dataSet_->WindowActive(),
                std::max(std::min(model.keepRow, model.current), buffers - (n - model.current)))
          << "active record moved to another row";
    }
    // The window holds consecutive rows, the active one at its place.
    int first = model.current - dataSet_->WindowActive();
    // Both bounds are fatal because the loop indexes the model from here. With current 6 at window
    // row 3, the window should show rows 3 to 7.
    ASSERT_GE(first, 0);
    ASSERT_LE(first + dataSet_->WindowCount(), n);
    for (int i = 0; i < dataSet_->WindowCount(); ++i) {
      const TModelRow& row = model.rows[static_cast<std::size_t>(first + i)];
      // Reads the buffers directly, so rows other than the active one are compared too; field
      // access above covers just the active record.
      ExpectSameRow(row, RowFromImage(dataSet_->WindowId(i), dataSet_->WindowImage(i)), "window");
    }
  }

  std::unique_ptr<TVectorDataSet> dataSet_;
  std::unique_ptr<TDataSource> source_;
  TWindowLink link_;
  // Keeps its two buffers while the random steps resize the other link, so the data set's buffer
  // count does not fall below 2 even when the other link asks for 1.
  TWindowLink smallLink_;
};

// Seeds are fixed and numbers are drawn by plain modulo from the generator, so a failing seed and
// step can be replayed. The same data set serves every seed and is closed and emptied between
// them.
TEST_F(DataSetModel, RandomOperationsKeepTheWindowTrue) {
  for (unsigned seed = 1; seed <= 30; ++seed) {
    std::mt19937 random(seed);
    TModel model;
    // Read afresh for each seed, since the one data set has already handed out ids in earlier
    // rounds.
    model.nextId = dataSet_->NextId();
    // Start with a few rows already in the table.
    int initial = static_cast<int>(random() % 9);
    // There are 0 to 8 rows, so a seed may begin with an empty table, a partly filled window or
    // more rows than the window holds.
    for (int i = 0; i < initial; ++i) {
      testing_framework::TVectorRow row;
      // Ids count down from -1, which keeps them apart from ids counted upwards from a positive
      // start.
      row.id = -(i + 1);
      // A zeroed image has every flag byte clear and so means all fields null. Only Num gets its
      // flag and value below, which is why the model's name is empty.
      row.image.assign(static_cast<std::size_t>(dataSet_->RecordSize()), 0);
      std::int32_t num = static_cast<std::int32_t>(random() % 1000);
      row.image[dataSet_->Offset(0)] = 1;
      StoreNative<std::int32_t>(row.image.data() + dataSet_->Offset(0) + 1, num);
      dataSet_->rows.push_back(row);
      model.rows.push_back({row.id, num, ""});
    }
    dataSet_->Open();
    model.current = model.rows.empty() ? -1 : 0;
    model.bof = true;
    model.eof = model.rows.empty();
    // Bookmarks are kept when their records are deleted, so later steps also meet stale ones.
    std::vector<TBookmark> bookmarks;
    Check(model, "open");
    for (int step = 0; step < 400; ++step) {
      int n = model.Size();
      int op = static_cast<int>(random() % 17);
      std::string what;
      model.keepRow = -1;
      // Taken before the step runs. Steps that should leave the record on its window row copy it
      // to keepRow; the others leave keepRow at -1 and the row is not checked.
      int row = dataSet_->WindowActive();
      try {
      switch (op) {
        case 0:
          what = "First";
          dataSet_->First();
          model.current = n > 0 ? 0 : -1;
          model.bof = true;
          model.eof = n == 0;
          break;
        case 1:
          what = "Last";
          dataSet_->Last();
          // On an empty table this gives -1, the model's position for no record.
          model.current = n - 1;
          model.eof = true;
          model.bof = n == 0;
          break;
        case 2:
        case 3: {
          // Distances run from -7 to 7. Zero must change neither the position nor the flags.
          int distance = static_cast<int>(random() % 15) - 7;
          what = "MoveBy " + std::to_string(distance);
          int before = model.current;
          int moved = dataSet_->MoveBy(distance);
          // A move towards an end whose flag is already set does nothing and returns 0.
          if ((distance > 0 && !model.eof) || (distance < 0 && !model.bof)) {
            // A flag is set again just when the move overshoots. With 5 rows and current 3, moving
            // by 1 lands on row 4 with eof false, while moving by 4 stops on the same row with eof
            // true and returns 1.
            model.bof = model.eof = false;
            int target = model.current + distance;
            if (target > n - 1) {
              target = n - 1;
              model.eof = true;
            }
            if (target < 0) {
              target = 0;
              model.bof = true;
            }
            model.current = target;
          }
          EXPECT_EQ(moved, model.current - before) << what;
          break;
        }
        case 4:
          what = "Bookmark";
          if (!dataSet_->IsEmpty()) bookmarks.push_back(dataSet_->Bookmark());
          break;
        case 5: {
          what = "GotoBookmark";
          if (bookmarks.empty()) break;
          TBookmark bookmark = bookmarks[random() % bookmarks.size()];
          // The bookmark's bytes begin with the row id, so the model can look it up without asking
          // the data set.
          int index = model.IndexOf(LoadNative<std::int32_t>(bookmark.data()));
          EXPECT_EQ(dataSet_->BookmarkValid(bookmark), index >= 0);
          // A failed jump must leave the position alone. The model is not touched here, so the
          // Check after the step proves it.
          if (index < 0) {
            EXPECT_THROW(dataSet_->GotoBookmark(bookmark), EDatabaseError);
            break;
          }
          dataSet_->GotoBookmark(bookmark);
          model.current = index;
          model.AfterResync();
          // Centred: as many rows before as the window allows.
          int buffers = std::min(dataSet_->BufferCount(), n);
          // With 5 buffers the middle row is 2. Index 1 has one row before it and stays at row 1;
          // index 6 of 8 rows has too few after it and moves down to row 3.
          EXPECT_EQ(dataSet_->WindowActive(),
                    std::max(std::min(index, (dataSet_->BufferCount() - 1) / 2), buffers - (n - index)));
          break;
        }
        case 6: {
          what = "Resync";
          unsigned mode = random() % 2 == 0 ? 0 : (rmExact | rmCenter);
          // The exact mode needs a record to find, so it is left out on an empty table.
          if (n == 0 && mode != 0) break;
          // Resync reads the record the cursor stands on: put it there.
          dataSet_->UpdateCursorPos();
          dataSet_->DoResync(mode);
          model.AfterResync();
          // Centring may move the active record to another window row, so the row is checked for
          // the plain mode alone.
          if (mode == 0) model.keepRow = row;
          break;
        }
        case 7: {
          what = "RecNo";
          if (n == 0) break;
          int recNo = 1 + static_cast<int>(random() % static_cast<unsigned>(n));
          dataSet_->SetRecNo(recNo);
          model.current = recNo - 1;
          model.AfterResync();
          break;
        }
        case 8:
        case 9: {
          what = "Edit Post";
          if (n == 0) break;
          std::int32_t num = static_cast<std::int32_t>(random() % 1000);
          std::string name = RandomName(random);
          dataSet_->Edit();
          ASSERT_EQ(dataSet_->State(), TDataSetState::dsEdit);
          SetValues(num, name);
          EXPECT_TRUE(dataSet_->Modified());
          // The calculated field must follow the edit at once, before anything is posted.
          EXPECT_EQ(dataSet_->FieldByName("Twice")->AsInteger(), num * 2);
          // Both ways out must give the same result, so the model update below serves either one.
          if (random() % 2 == 0) {
            dataSet_->Post();
          } else {
            // Leaving the record posts it.
            what = "Edit Refresh";
            dataSet_->Refresh();
          }
          model.rows[static_cast<std::size_t>(model.current)].num = num;
          model.rows[static_cast<std::size_t>(model.current)].name = name;
          model.AfterResync();
          model.keepRow = row;
          break;
        }
        case 10:
          what = "Edit Cancel";
          if (n == 0) break;
          dataSet_->Edit();
          // Random numbers lie between 0 and 999, so a -5 left behind by Cancel cannot pass for a
          // real value.
          SetValues(-5, "gone");
          dataSet_->Cancel();
          model.AfterResync();
          model.keepRow = row;
          break;
        case 11:
        case 12: {
          what = "Insert Post";
          std::int32_t num = static_cast<std::int32_t>(random() % 1000);
          std::string name = RandomName(random);
          dataSet_->Insert();
          ASSERT_EQ(dataSet_->State(), TDataSetState::dsInsert);
          // Looks at the window while the new record is still unposted, a state Check itself does
          // not accept.
          dataSet_->CheckInvariants();
          EXPECT_TRUE(dataSet_->FieldByName("Num")->IsNull());
          SetValues(num, name);
          dataSet_->Post();
          // A new record goes in before the active one: with current 2 it takes index 2 and the
          // old record moves to 3. On an empty table current is -1, so the index has to be given
          // as 0.
          int at = n == 0 ? 0 : model.current;
          model.rows.insert(model.rows.begin() + at, TModelRow{model.nextId++, num, name});
          model.current = at;
          model.AfterResync();
          model.keepRow = row;
          break;
        }
        case 13: {
          what = "Insert Cancel";
          dataSet_->Insert();
          SetValues(7, "never");
          dataSet_->Cancel();
          model.AfterResync();
          model.keepRow = row;
          break;
        }
        case 14: {
          bool post = random() % 2 == 0;
          what = post ? "Append Post" : "Append Cancel";
          std::int32_t num = static_cast<std::int32_t>(random() % 1000);
          dataSet_->Append();
          dataSet_->CheckInvariants();
          SetValues(num, "end");
          if (post) {
            dataSet_->Post();
            model.rows.push_back(TModelRow{model.nextId++, num, "end"});
            // n was read before the row was added, so it is the index of the new last row.
            model.current = n;
          } else {
            dataSet_->Cancel();
            // Cancelling an append leaves the cursor on the last record, not on the one that was
            // active before. With no rows this gives -1.
            model.current = n - 1;
          }
          model.AfterResync();
          break;
        }
        case 15: {
          what = "Delete";
          if (n == 0) {
            EXPECT_THROW(dataSet_->Delete(), EDatabaseError);
            break;
          }
          dataSet_->Delete();
          model.rows.erase(model.rows.begin() + model.current);
          // The following record becomes active after a delete. When the last one goes, the
          // position steps back, and deleting the sole row leaves -1.
          if (model.current >= model.Size()) model.current = model.Size() - 1;
          model.AfterResync();
          model.keepRow = row;
          break;
        }
        case 16: {
          int count = 1 + static_cast<int>(random() % 9);
          what = "BufferCount " + std::to_string(count);
          // Resizing must keep the record and both flags, so the model stays as it is and Check
          // looks for a full window of the new size.
          link_.SetBufferCount(count);
          EXPECT_EQ(dataSet_->BufferCount(), std::max(count, smallLink_.BufferCount()));
          break;
        }
      }
      } catch (const std::exception& error) {
        FAIL() << "seed " << seed << " step " << step << " " << what << ": " << error.what();
      }
      Check(model, "seed " + std::to_string(seed) + " step " + std::to_string(step) + " " + what);
      // After a fatal mismatch the two sides no longer agree, and further steps would just repeat
      // the failure.
      if (HasFatalFailure()) return;
    }
    dataSet_->Close();
    // Puts rows and window size back so that the next seed does not depend on how this one ended.
    dataSet_->rows.clear();
    link_.SetBufferCount(5);
  }
}

TEST_F(DataSetModel, PostWithoutARequiredValueStaysInInsertState) {
  dataSet_->Open();
  dataSet_->Insert();
  dataSet_->FieldByName("Name")->SetAsString("no number");
  try {
    dataSet_->Post();
    // FAIL returns from the test instead of throwing, so the handler below does not catch it.
    FAIL() << "posted without a required value";
  } catch (const EDatabaseError& error) {
    EXPECT_STREQ(error.what(), "Field 'Num' must have a value");
  }
  // The refused record stays open for correction, and Cancel then has to remove it completely.
  EXPECT_EQ(dataSet_->State(), TDataSetState::dsInsert);
  dataSet_->Cancel();
  EXPECT_TRUE(dataSet_->IsEmpty());
  dataSet_->CheckInvariants();
}

TEST_F(DataSetModel, PostErrorEventCanRetry) {
  dataSet_->Open();
  int calls = 0;
  // The handler supplies the missing required value before asking for a retry. The second attempt
  // succeeds, hence exactly one call.
  dataSet_->OnPostError = [&](TDataSet& ds, const std::exception&, TDataAction& action) {
    ++calls;
    ds.FieldByName("Num")->SetAsInteger(42);
    action = TDataAction::daRetry;
  };
  dataSet_->Append();
  dataSet_->Post();
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(dataSet_->rows.size(), 1u);
  EXPECT_EQ(dataSet_->FieldByName("Num")->AsInteger(), 42);
}

TEST_F(DataSetModel, BrowseStateRefusesFieldWrites) {
  dataSet_->Open();
  dataSet_->Append();
  SetValues(1, "x");
  dataSet_->Post();
  EXPECT_THROW(dataSet_->FieldByName("Num")->SetAsInteger(3), EDatabaseError);
  // Posting without an open edit is an error too, not a silent no-op.
  EXPECT_THROW(dataSet_->Post(), EDatabaseError);
  EXPECT_EQ(dataSet_->FieldByName("Num")->AsInteger(), 1);
}

TEST_F(DataSetModel, ReadOnlyDataSetRefusesEdits) {
  dataSet_->SetReadOnlyData(true);
  dataSet_->Open();
  // The refusal must come before the state changes, so the data set is still browsing afterwards.
  EXPECT_THROW(dataSet_->Append(), EDatabaseError);
  EXPECT_EQ(dataSet_->State(), TDataSetState::dsBrowse);
}

TEST_F(DataSetModel, CompareBookmarksTreatsEmptyAsNil) {
  dataSet_->Open();
  for (int i = 0; i < 3; ++i) {
    dataSet_->Append();
    SetValues(i, "");
    dataSet_->Post();
  }
  dataSet_->First();
  TBookmark first = dataSet_->Bookmark();
  dataSet_->Last();
  TBookmark last = dataSet_->Bookmark();
  EXPECT_EQ(dataSet_->CompareBookmarks({}, {}), 0);
  // An existing bookmark sorts before an empty one, and two empty ones are equal.
  EXPECT_EQ(dataSet_->CompareBookmarks(first, {}), -1);
  EXPECT_EQ(dataSet_->CompareBookmarks({}, first), 1);
  EXPECT_EQ(dataSet_->CompareBookmarks(first, last), -1);
  EXPECT_EQ(dataSet_->CompareBookmarks(last, last), 0);
}

TEST_F(DataSetModel, EventsComeInOrderAndDisabledControlsHearOnceAfter) {
  std::vector<std::string> log;
  // Each handler copies the name pointer and refers to the shared log, so it stays usable after
  // note returns.
  auto note = [&](const char* name) { return [&log, name](TDataSet&) { log.push_back(name); }; };
  dataSet_->BeforeOpen = note("BeforeOpen");
  dataSet_->AfterOpen = note("AfterOpen");
  dataSet_->BeforeInsert = note("BeforeInsert");
  dataSet_->OnNewRecord = note("OnNewRecord");
  dataSet_->AfterInsert = note("AfterInsert");
  dataSet_->BeforePost = note("BeforePost");
  dataSet_->AfterPost = note("AfterPost");
  dataSet_->BeforeClose = note("BeforeClose");
  dataSet_->AfterClose = note("AfterClose");
  dataSet_->Open();
  dataSet_->Append();
  SetValues(1, "a");
  dataSet_->Post();
  std::vector<std::string> expected = {"BeforeOpen", "AfterOpen",  "BeforeInsert", "OnNewRecord",
                                       "AfterInsert", "BeforePost", "AfterPost"};
  EXPECT_EQ(log, expected);
  // Counted from here because opening and the first append may already have notified the link. The
  // five posts below must add nothing until the controls are enabled, and then a single change.
  int before = link_.changes;
  dataSet_->DisableControls();
  for (int i = 0; i < 5; ++i) {
    dataSet_->Append();
    SetValues(i, "");
    dataSet_->Post();
  }
  EXPECT_EQ(link_.changes, before);
  dataSet_->EnableControls();
  EXPECT_EQ(link_.changes, before + 1);
  dataSet_->Close();
  EXPECT_EQ(log.back(), "AfterClose");
}

// A descendant that owns something for the time it is open (a cursor).
class TCountingDataSet : public TVectorDataSet {
 public:
  using TVectorDataSet::TVectorDataSet;
  // Closing has to happen here: once this destructor has finished, a virtual call no longer
  // reaches the CloseCursor of this class and the closing would not be counted.
  ~TCountingDataSet() override { Close(); }
  int opens = 0;
  int closes = 0;

 protected:
  void OpenCursor(bool infoQuery) override {
    // Counts before calling the base, so an attempt that throws inside it is included.
    ++opens;
    TVectorDataSet::OpenCursor(infoQuery);
  }
  void CloseCursor() override {
    ++closes;
    TVectorDataSet::CloseCursor();
  }
};

TEST(DataSetOpening, AFailedOpenLetsGoOfTheCursor) {
  TCountingDataSet dataSet(nullptr, {{"A", ftInteger}});
  testing_framework::TVectorRow row;
  row.id = 1;
  row.image.assign(static_cast<std::size_t>(dataSet.RecordSize()), 0);
  dataSet.rows.push_back(row);
  // Calculation runs when Open reads the row added above, after the cursor was opened. That is the
  // point at which a cursor could be left behind.
  dataSet.OnCalcFields = [](TDataSet&) { throw EDatabaseError("calc failed"); };
  EXPECT_THROW(dataSet.Open(), EDatabaseError);
  EXPECT_EQ(dataSet.opens, 1);
  EXPECT_EQ(dataSet.closes, 1);
  EXPECT_FALSE(dataSet.Active());
  EXPECT_EQ(dataSet.Fields().Count(), 0);  // default fields went with it
  // The same object must open normally once the cause is gone, and this second round brings the
  // closings to 2.
  dataSet.OnCalcFields = nullptr;
  dataSet.Open();
  dataSet.Close();
  EXPECT_EQ(dataSet.closes, 2);
}

// The same failure with fields created beforehand and two links attached, whose state must also
// survive the failed open.
TEST_F(DataSetModel, OpenFailureLeavesTheDataSetClosed) {
  dataSet_->AfterOpen = [](TDataSet&) {};
  dataSet_->OnCalcFields = [](TDataSet&) { throw EDatabaseError("calc failed"); };
  testing_framework::TVectorRow row;
  row.id = 1;
  row.image.assign(static_cast<std::size_t>(dataSet_->RecordSize()), 0);
  dataSet_->rows.push_back(row);
  EXPECT_THROW(dataSet_->Open(), EDatabaseError);
  EXPECT_FALSE(dataSet_->Active());
  dataSet_->CheckInvariants();
  dataSet_->OnCalcFields = nullptr;
  dataSet_->Open();
  EXPECT_TRUE(dataSet_->Active());
}

}  // namespace
}  // namespace korvel
