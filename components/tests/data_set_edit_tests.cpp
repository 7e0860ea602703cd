// The cursor data set editing: random inserts, edits, posts, cancels and
// deletes against a std::map model, key violations, write-state checks and
// calculated fields.

#include <gtest/gtest.h>

#include <random>

#include "components/tests/data_set_fixture.h"
#include "storage/engine/engine_error.h"

namespace korvel {
namespace {

using testing::CodeOf;
using testing::DataSetFixture;
using testing::MessageOf;
using testing::TModel;
using testing::TTestDataSet;

// Edits a table through the data set and compares the outcome with a map from id to name and
// amount. A test usually seeds rows, opens a data set, moves to a record, enters insert or edit
// state, sets fields, and then posts or cancels. The result is checked from two sides: the rows
// the data set shows and the rows stored in the table. A refused post leaves the data set in its
// edit state with the pending values, so it has to be mended or cancelled before going on. Memo
// tests also count the BLOBs left open in the cursor.
class DataSetEdit : public DataSetFixture {};

// Needs a data set in insert or edit state, since field writes are refused in browse state.
void SetRow(TDataSet& dataSet, std::int32_t id, const std::string& name, std::int32_t amount) {
  dataSet.FieldByName("Id")->SetAsInteger(id);
  dataSet.FieldByName("Name")->SetAsString(name);
  dataSet.FieldByName("Amount")->SetAsInteger(amount);
}

// Of ten actions four insert, four edit and two delete; with an empty model the last two kinds do
// nothing. Ids come from 1 to 40, so key clashes are frequent, and about one edit in five is
// cancelled.
TEST_F(DataSetEdit, RandomEditsFollowTheModel) {
  TModel model = {{10, {"seed", 1}}};
  Seed(model);
  TTestDataSet& dataSet = Open();
  std::mt19937 random(20261213);
  for (int step = 0; step < 300; ++step) {
    SCOPED_TRACE(step);
    const int action = static_cast<int>(random() % 10);
    const std::int32_t id = static_cast<std::int32_t>(random() % 40) + 1;
    const std::string name = "n" + std::to_string(random() % 500);
    const std::int32_t amount = static_cast<std::int32_t>(random() % 1000) - 500;
    const bool post = random() % 5 != 0;
    if (action < 4) {
      if (random() % 2 == 0) {
        dataSet.Append();
      } else {
        dataSet.Insert();
      }
      ASSERT_EQ(dataSet.State(), TDataSetState::dsInsert);
      SetRow(dataSet, id, name, amount);
      if (!post) {
        dataSet.Cancel();
      } else if (model.count(id) != 0) {
        EXPECT_EQ(CodeOf([&] { dataSet.Post(); }), KORVEL_KEYVIOL);
        EXPECT_EQ(dataSet.State(), TDataSetState::dsInsert);
        dataSet.Cancel();
      } else {
        dataSet.Post();
        model[id] = {name, amount};
        // The data set stands on the new record.
        EXPECT_EQ(dataSet.FieldByName("Id")->AsInteger(), id);
      }
    } else if (action < 8 && !model.empty()) {
      auto it = model.begin();
      std::advance(it, static_cast<long>(random() % model.size()));
      const std::int32_t oldId = it->first;
      // Asserted, because after a failed search Edit would change some other record than the one
      // the model is about to update.
      ASSERT_TRUE(dataSet.Locate("Id", TVariant(oldId), 0));
      dataSet.Edit();
      ASSERT_EQ(dataSet.State(), TDataSetState::dsEdit);
      // About one edit in four takes the random id as its new key, which may happen to equal the
      // old one.
      const std::int32_t newId = random() % 4 == 0 ? id : oldId;
      SetRow(dataSet, newId, name, amount);
      if (!post) {
        dataSet.Cancel();
      } else if (newId != oldId && model.count(newId) != 0) {
        EXPECT_EQ(CodeOf([&] { dataSet.Post(); }), KORVEL_KEYVIOL);
        EXPECT_EQ(dataSet.State(), TDataSetState::dsEdit);
        // Compared while the refused edit is still pending: the failed post must not have removed
        // the old row or written part of the new one.
        EXPECT_EQ(Stored(), model);
        dataSet.Cancel();
      } else {
        dataSet.Post();
        // Erased before the new entry is set. With an unchanged key the other order would delete
        // the row just written.
        model.erase(oldId);
        model[newId] = {name, amount};
      }
    } else if (!model.empty()) {
      auto it = model.begin();
      std::advance(it, static_cast<long>(random() % model.size()));
      ASSERT_TRUE(dataSet.Locate("Id", TVariant(it->first), 0));
      dataSet.Delete();
      model.erase(it);
    }
    // Whichever branch ran, the step must end outside insert and edit state.
    ASSERT_EQ(dataSet.State(), TDataSetState::dsBrowse);
    // Checked here right after the edit, and again below once the rows have been read and counted.
    dataSet.CheckInvariants();
    ASSERT_EQ(ShownModel(dataSet), model);
    EXPECT_EQ(dataSet.RecordCount(), static_cast<int>(model.size()));
    dataSet.CheckInvariants();
  }
  EXPECT_EQ(Stored(), model);
  // Nothing the edits opened stays open in the cursor.
  EXPECT_EQ(dataSet.Cursor()->OpenBlobCount(), 0u);
}

// A post refused for its key must lose neither the stored rows nor what was entered.
TEST_F(DataSetEdit, DuplicateKeyKeepsTheEditStateAndTheTable) {
  const TModel model = {{1, {"one", 1}}, {2, {"two", 2}}, {3, {"three", 3}}};
  Seed(model);
  TTestDataSet& dataSet = Open();
  ASSERT_TRUE(dataSet.Locate("Id", TVariant(std::int32_t{3}), 0));
  dataSet.Edit();
  dataSet.FieldByName("Id")->SetAsInteger(1);
  dataSet.FieldByName("Name")->SetAsString("clash");
  try {
    dataSet.Post();
    FAIL() << "a duplicate key was posted";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_KEYVIOL);
  }
  EXPECT_EQ(dataSet.State(), TDataSetState::dsEdit);
  EXPECT_EQ(dataSet.FieldByName("Name")->AsString(), "clash");
  EXPECT_EQ(Stored(), model);
  // The edit can be mended and posted.
  dataSet.FieldByName("Id")->SetAsInteger(4);
  dataSet.Post();
  // Row 3 moves to key 4 with its new name. Its amount stays 3, as the edit did not touch that
  // field.
  TModel expected = model;
  expected.erase(3);
  expected[4] = {"clash", 3};
  EXPECT_EQ(Stored(), expected);
  EXPECT_EQ(ShownModel(dataSet), expected);
}

TEST_F(DataSetEdit, WritesOutsideEditingAreRefused) {
  Seed({{1, {"one", 1}}});
  TTestDataSet& dataSet = Open();
  EXPECT_EQ(MessageOf([&] { dataSet.FieldByName("Name")->SetAsString("x"); }), "Table is not in edit or insert mode");
  EXPECT_EQ(dataSet.FieldByName("Name")->AsString(), "one");
  // Set outside the edit, so the refusal below comes from the field and not from the data set's
  // state.
  dataSet.FieldByName("Amount")->SetReadOnly(true);
  dataSet.Edit();
  EXPECT_EQ(MessageOf([&] { dataSet.FieldByName("Amount")->SetAsInteger(9); }), "Field 'Amount' cannot be modified");
  dataSet.Cancel();
  EXPECT_EQ(Stored(), (TModel{{1, {"one", 1}}}));
  // The old-value state shows the record as read and is read-only.
  dataSet.FieldByName("Amount")->SetReadOnly(false);
  dataSet.Edit();
  dataSet.FieldByName("Amount")->SetAsInteger(5);
  dataSet.CheckInvariants();
  // The pending amount is 5, while the old value is still the 1 that was read.
  EXPECT_EQ(dataSet.GetStateFieldValue(TDataSetState::dsOldValue, dataSet.FieldByName("Amount")).ToInt32(), 1);
  // The data set is in edit state and the field is writable again, so the refusal comes from the
  // old-value state alone. The pending 5 must survive the attempt.
  EXPECT_EQ(MessageOf([&] {
              dataSet.SetStateFieldValueForTest(TDataSetState::dsOldValue, dataSet.FieldByName("Amount"), TVariant(2));
            }),
            "Field 'Amount' cannot be modified");
  EXPECT_EQ(dataSet.FieldByName("Amount")->AsInteger(), 5);
  dataSet.Post();
  EXPECT_EQ(Stored(), (TModel{{1, {"one", 5}}}));
}

// The name is filled in and the id is not, so the post fails on the missing id. The insert stays
// open until it is cancelled, and the table stays empty.
TEST_F(DataSetEdit, RequiredFieldsAreCheckedBeforeWriting) {
  TTestDataSet& dataSet = Open();
  dataSet.Append();
  dataSet.FieldByName("Name")->SetAsString("nameless");
  EXPECT_EQ(MessageOf([&] { dataSet.Post(); }), "Field 'Id' must have a value");
  EXPECT_EQ(dataSet.State(), TDataSetState::dsInsert);
  dataSet.Cancel();
  EXPECT_TRUE(Stored().empty());
}

TEST_F(DataSetEdit, CloseCancelsAPendingEdit) {
  Seed({{1, {"one", 1}}});
  TTestDataSet& dataSet = Open();
  dataSet.Edit();
  dataSet.FieldByName("Name")->SetAsString("changed");
  // Closed in the middle of an edit without Post or Cancel; the changed name must be dropped.
  dataSet.Close();
  EXPECT_EQ(Stored(), (TModel{{1, {"one", 1}}}));
  dataSet.CheckInvariants();
  // The record lock went with the cancel: another data set can edit it.
  TTestDataSet& other = Open();
  other.Edit();
  other.FieldByName("Name")->SetAsString("other");
  other.Post();
  EXPECT_EQ(Stored(), (TModel{{1, {"other", 1}}}));
}

TEST_F(DataSetEdit, CopyOnAppendClonesTheCurrentRecord) {
  Seed({{1, {"one", 11}}, {2, {"two", 22}}});
  TTestDataSet& dataSet = Open();
  dataSet.SetCopyOnAppend(true);
  ASSERT_TRUE(dataSet.Locate("Id", TVariant(std::int32_t{2}), 0));
  dataSet.Insert();
  EXPECT_EQ(dataSet.FieldByName("Name")->AsString(), "two");
  EXPECT_EQ(dataSet.FieldByName("Amount")->AsInteger(), 22);
  // Key 2 is taken by the record the copy was made from, so the copy needs a new one before it can
  // be posted.
  dataSet.FieldByName("Id")->SetAsInteger(3);
  dataSet.Post();
  EXPECT_EQ(Stored(), (TModel{{1, {"one", 11}}, {2, {"two", 22}}, {3, {"two", 22}}}));
  // The data set must stand on the new record, because the edit below gives that one its memo.
  ASSERT_EQ(dataSet.FieldByName("Id")->AsInteger(), 3);
  // A copy with a memo: posting stores the memo, cancelling lets go of it.
  dataSet.Edit();
  const std::string text(700, 'q');
  // Field 5 is the memo read as "Notes" below. OpenBlob returns the current length, 0 for a memo
  // not yet written.
  ASSERT_EQ(dataSet.Cursor()->OpenBlob(5, dataSet.ActiveBuffer(), false, false, false, TDataCursor::kBlobModeWrite),
            0);
  dataSet.Cursor()->PutBlob(5, dataSet.ActiveBuffer(), false, static_cast<std::int32_t>(text.size()), text.data(), 0);
  dataSet.Post();
  // The copy takes the memo along as well, so its 700 characters can be read before anything is
  // posted.
  dataSet.Insert();
  EXPECT_EQ(dataSet.FieldByName("Notes")->AsString(), text);
  dataSet.Cancel();
  EXPECT_EQ(dataSet.Cursor()->OpenBlobCount(), 0u);
  // After the cancel the data set is back on record 3, so this second copy has the same source and
  // is posted as 4.
  dataSet.Insert();
  dataSet.FieldByName("Id")->SetAsInteger(4);
  dataSet.Post();
  EXPECT_EQ(dataSet.FieldByName("Notes")->AsString(), text);
  EXPECT_EQ(dataSet.Cursor()->OpenBlobCount(), 0u);
  dataSet.SetCopyOnAppend(false);
  dataSet.Insert();
  // With copying switched off again, an inserted record starts with null fields.
  EXPECT_TRUE(dataSet.FieldByName("Name")->IsNull());
  dataSet.Cancel();
}

TEST_F(DataSetEdit, MemoValuesAreReadWholeAndPostOrCancelLetGoOfTheirBlobs) {
  Seed({{1, {"one", 1}}});
  TTestDataSet& dataSet = Open();
  // The reference is used to the end of the test, so the data set must not be closed in between.
  TDataCursor& cursor = *dataSet.Cursor();
  const std::string text(3000, 'm');
  dataSet.Edit();
  ASSERT_EQ(cursor.OpenBlob(5, dataSet.ActiveBuffer(), false, false, false, TDataCursor::kBlobModeWrite), 0);
  cursor.PutBlob(5, dataSet.ActiveBuffer(), false, static_cast<std::int32_t>(text.size()), text.data(), 0);
  dataSet.Post();
  EXPECT_EQ(cursor.OpenBlobCount(), 0u);
  EXPECT_EQ(dataSet.FieldByName("Notes")->AsString(), text);
  // Reading the memo as a string must not leave its BLOB open either.
  EXPECT_EQ(cursor.OpenBlobCount(), 0u);
  // A BLOB changed in a cancelled edit is let go, and the value stays.
  dataSet.Edit();
  ASSERT_EQ(cursor.OpenBlob(5, dataSet.ActiveBuffer(), false, false, false, TDataCursor::kBlobModeWrite),
            static_cast<std::int32_t>(text.size()));
  // Overwrites the first three bytes, in the pending edit alone; the cancel must leave all 3000
  // stored characters as they were.
  cursor.PutBlob(5, dataSet.ActiveBuffer(), false, 3, "new", 0);
  dataSet.Cancel();
  EXPECT_EQ(cursor.OpenBlobCount(), 0u);
  EXPECT_EQ(dataSet.FieldByName("Notes")->AsString(), text);
  // A post refused for a duplicate key keeps the changed BLOB for the next
  // try.
  Seed({{9, {"nine", 9}}});
  // Record 9 was added behind the open data set, which is refreshed and then positioned on record
  // 1 again.
  dataSet.Refresh();
  ASSERT_TRUE(dataSet.Locate("Id", TVariant(std::int32_t{1}), 0));
  dataSet.Edit();
  ASSERT_EQ(cursor.OpenBlob(5, dataSet.ActiveBuffer(), false, false, false, TDataCursor::kBlobModeWrite),
            static_cast<std::int32_t>(text.size()));
  cursor.PutBlob(5, dataSet.ActiveBuffer(), false, 3, "new", 0);
  dataSet.FieldByName("Id")->SetAsInteger(9);
  EXPECT_EQ(CodeOf([&] { dataSet.Post(); }), KORVEL_KEYVIOL);
  EXPECT_EQ(dataSet.State(), TDataSetState::dsEdit);
  // Returning to the record's own key removes the clash, and the same pending edit can be posted.
  dataSet.FieldByName("Id")->SetAsInteger(1);
  dataSet.Post();
  EXPECT_EQ(cursor.OpenBlobCount(), 0u);
  // The write at offset 0 replaced three characters and kept the other 2997, so the length is
  // unchanged after the second post.
  EXPECT_EQ(dataSet.FieldByName("Notes")->AsString(), "new" + text.substr(3));
  // The same for a cancelled insert.
  dataSet.Append();
  dataSet.FieldByName("Id")->SetAsInteger(2);
  ASSERT_EQ(cursor.OpenBlob(5, dataSet.ActiveBuffer(), false, false, false, TDataCursor::kBlobModeWrite), 0);
  cursor.PutBlob(5, dataSet.ActiveBuffer(), false, 3, "new", 0);
  dataSet.Cancel();
  EXPECT_EQ(cursor.OpenBlobCount(), 0u);
  EXPECT_EQ(Stored(), (TModel{{1, {"one", 1}}, {9, {"nine", 9}}}));
}

TEST_F(DataSetEdit, CalculatedFieldsLiveBesideTheRecord) {
  Seed({{1, {"one", 11}}, {2, {"two", 22}}, {3, {"three", 33}}});
  // Built here instead of through Open(), because the persistent fields have to be attached before
  // the data set is opened.
  TTestDataSet dataSet(&Directory(), "T");
  // Persistent fields: three data fields and one calculated.
  auto* id = new TIntegerField(&dataSet);
  id->SetFieldName("Id");
  id->SetDataSet(&dataSet);
  auto* name = new TStringField(&dataSet);
  name->SetFieldName("Name");
  name->SetSize(20);
  name->SetDataSet(&dataSet);
  auto* amount = new TIntegerField(&dataSet);
  amount->SetFieldName("Amount");
  amount->SetDataSet(&dataSet);
  auto* twice = new TIntegerField(&dataSet);
  twice->SetFieldName("Twice");
  // The kind is set before the field joins the data set; it has no column in the table.
  twice->SetFieldKind(TFieldKind::fkCalculated);
  twice->SetDataSet(&dataSet);
  // Runs while the records are merely browsed too, so writing the calculated field is allowed here
  // without an edit.
  dataSet.OnCalcFields = [&](TDataSet&) { twice->SetAsInteger(amount->AsInteger() * 2); };
  dataSet.Open();
  dataSet.CheckInvariants();
  EXPECT_GT(dataSet.CalcFieldsSize(), 0);
  // The calculated values lie directly behind the record's own bytes, and the record information
  // follows them. An offset that left them out would make the two overlap.
  EXPECT_EQ(dataSet.Layout().RecInfoOffset(), dataSet.RecordSize() + dataSet.CalcFieldsSize());
  dataSet.First();
  std::vector<std::int32_t> seen;
  while (!dataSet.Eof()) {
    seen.push_back(twice->AsInteger());
    dataSet.Next();
  }
  EXPECT_EQ(seen, (std::vector<std::int32_t>{22, 44, 66}));
  ASSERT_TRUE(dataSet.Locate("Id", TVariant(std::int32_t{2}), 0));
  dataSet.Edit();
  amount->SetAsInteger(100);
  // The calculated value follows the edit at once.
  EXPECT_EQ(twice->AsInteger(), 200);
  dataSet.Post();
  EXPECT_EQ(twice->AsInteger(), 200);
  // Gives the calculated value of record 3, twice 33, while the data set stays on record 2.
  EXPECT_EQ(dataSet.Lookup("Id", TVariant(std::int32_t{3}), "Twice").ToInt32(), 66);
  EXPECT_EQ(dataSet.FieldByName("Id")->AsInteger(), 2);
  dataSet.CheckInvariants();
  dataSet.Close();
}

}  // namespace
}  // namespace korvel
