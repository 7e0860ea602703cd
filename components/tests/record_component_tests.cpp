// The one-record data set and the trigger and record-error events that see
// the core's record through it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "components/korvel_database.h"
#include "components/korvel_engine.h"
#include "components/korvel_record.h"
#include "components/korvel_session.h"
#include "components/tests/component_fixture.h"
#include "cursor/core/data_cursor.h"
#include "storage/engine/engine_error.h"
#include "storage/session/data_session.h"
#include "testing/engine_test_support.h"
#include "testing/temp_dir.h"

namespace korvel {
namespace {

using testing::ComponentsFixture;
using testing::MessageOf;

// Runs inserts, updates and deletes through a core cursor and checks what the engine's events see
// and change on the way. The fixture opens a session and a database on a temporary directory,
// creates table T and keeps cursor_ open on it. A write on the cursor makes the core call the
// event assigned on engine_, which receives the matching session and database components and a
// TKORVELRecord over the row being written. What a before-event changes in that record is what
// gets stored, and what it raises stops the write. Tests then read the table back with Stored.
class RecordComponent : public ComponentsFixture {
 protected:
  RecordComponent() {
    session_ = std::make_unique<TKORVELSession>(nullptr);
    session_->SetSessionName("Triggers");
    session_->SetLockRetryCount(2);
    session_->SetLockWaitTime(1);
    database_ = std::make_unique<TKORVELDatabase>(session_.get());
    database_->SetDatabaseName("TriggerDb");
    database_->SetDirectory(dir_.path());
    database_->Open();
    TTableDefinition definition;
    definition.Fields = {korvel::testing::MakeField(1, "Id", field_type::kInteger),
                         korvel::testing::MakeField(2, "Name", field_type::kString, 20),
                         korvel::testing::MakeField(3, "Serial", field_type::kInteger, 0, field_subtype::kAutoInc)};
    // Both Id and Serial are marked required, so the auto-increment test can show that the data
    // set drops the flag for Serial alone. Fields is counted from 0 while field numbers start at
    // 1, so Fields[2] is field 3.
    definition.Fields[0].Required = true;
    definition.Fields[2].Required = true;
    // This index on Id is what makes a second row with the same Id fail; the insert-error tests
    // depend on it.
    definition.SecondaryIndexes = {korvel::testing::MakeFieldIndex(definition.Fields, "ById", {1}, {false}, true)};
    TDataTable& table = database_->Handle()->CreateTable("T", false, definition);
    // CreateTable hands the table back open. It is closed here so that the cursor below opens it
    // by name in the normal way.
    database_->Handle()->CloseTable(&table, false, false, false, false);
    cursor_ = std::make_unique<TDataCursor>(*database_->Handle());
    cursor_->SetTableName("T");
    cursor_->OpenCursor();
    cursor_->SelectIndexNumber(kNaturalOrderSlot);
  }
  ~RecordComponent() override {
    engine_->SetEngineDefaults();
    // The cursor works on the database's handle and the database on the session, so they are let
    // go in the reverse of the order in which they were made.
    cursor_->CloseCursor();
    cursor_.reset();
    database_.reset();
    session_.reset();
  }

  // Builds a row from a zeroed buffer with only Id and Name filled in. Serial is left unset, and
  // the inserts succeed all the same. The buffer is sized from cursor_, so it suits another cursor
  // only if that one is open on T too.
  std::vector<std::uint8_t> Row(std::int32_t id, const char* name) const {
    std::vector<std::uint8_t> buffer(cursor_->RecordSize(), 0);
    cursor_->SetFieldValue(1, buffer.data(), false, true, &id);
    cursor_->SetFieldValue(2, buffer.data(), false, true, name);
    return buffer;
  }

  // Inserts a row from a local buffer, so what a trigger changed can be seen only by reading the
  // table back. A failed insert leaves here as an exception.
  void Append(std::int32_t id, const char* name) {
    auto buffer = Row(id, name);
    cursor_->AppendRecord(buffer.data(), true, false, false, false, true);
  }

  // Id -> Name of every stored record.
  std::map<std::int32_t, std::string> Stored() { return Stored(*cursor_); }
  // Takes the cursor as a parameter so that a test can read through one of its own. The scan
  // starts at the beginning and runs until GetNextRecord returns something other than KORVEL_NONE.
  // That leaves the cursor past the last row, so a test must position it again before it updates
  // or deletes.
  static std::map<std::int32_t, std::string> Stored(TDataCursor& cursor) {
    std::map<std::int32_t, std::string> rows;
    cursor.SelectIndexNumber(kNaturalOrderSlot);
    cursor.SetToBegin();
    std::vector<std::uint8_t> buffer(cursor.RecordSize(), 0);
    while (cursor.GetNextRecord(buffer.data()) == KORVEL_NONE) {
      bool isNull = true;
      std::int32_t id = 0;
      char name[32] = {};
      cursor.GetFieldValue(1, buffer.data(), isNull, &id);
      cursor.GetFieldValue(2, buffer.data(), isNull, name);
      rows[id] = name;
    }
    return rows;
  }

  // Declared first and so destroyed last, after the cursor, database and session that use files in
  // this directory.
  korvel::testing::TempDir dir_;
  std::unique_ptr<TKORVELSession> session_;
  std::unique_ptr<TKORVELDatabase> database_;
  std::unique_ptr<TDataCursor> cursor_;
};

TEST_F(RecordComponent, RecordDataSetShowsOneRecordAndIgnoresBrowseWrites) {
  auto buffer = Row(41, "first");
  TKORVELRecord record;
  // The same buffer is passed twice, so edits below land in the row the test holds. The 7 is a
  // free choice: the table is empty, and RecNo simply gives back the number that was bound.
  record.Bind(cursor_.get(), 7, true, buffer.data(), buffer.data());
  TKORVELRecordDataSet& dataSet = record.DataSet();
  dataSet.CheckInvariants();
  EXPECT_EQ(dataSet.RecordCount(), 1);
  EXPECT_EQ(dataSet.RecNo(), 7);
  dataSet.First();
  EXPECT_FALSE(dataSet.Eof());
  EXPECT_EQ(record.FieldByName("Id")->AsInteger(), 41);
  EXPECT_EQ(record.FieldByName("Name")->AsString(), "first");
  dataSet.Next();
  EXPECT_TRUE(dataSet.Eof());
  dataSet.CheckInvariants();

  // Outside BeginEdit and EndEdit a write must not reach the buffer. MessageOf is there to absorb
  // an error if the write raises one; only the unchanged bytes count.
  const auto before = buffer;
  (void)MessageOf([&] { record.FieldByName("Name")->SetAsString("browse"); });
  EXPECT_EQ(buffer, before);

  record.BeginEdit();
  EXPECT_TRUE(record.IsEditing());
  record.FieldByName("Name")->SetAsString("edited");
  record.EndEdit();
  EXPECT_FALSE(record.IsEditing());
  char name[32] = {};
  bool isNull = true;
  // Reads the bound buffer through the cursor and not through the record, which proves that the
  // edit reached the row's own bytes.
  cursor_->GetStoredFieldValue(2, buffer.data(), isNull, name);
  EXPECT_FALSE(isNull);
  EXPECT_STREQ(name, "edited");
  dataSet.CheckInvariants();
}

TEST_F(RecordComponent, AutoIncrementDefinitionIsNeverRequired) {
  auto buffer = Row(1, "a");
  TKORVELRecord record;
  record.Bind(cursor_.get(), 1, true, buffer.data(), buffer.data());
  TFieldDefs& defs = record.DataSet().FieldDefs();
  ASSERT_EQ(defs.Count(), 3);
  EXPECT_TRUE(defs.Find("Id")->Required());
  EXPECT_EQ(defs.Find("Serial")->DataType(), ftAutoInc);
  EXPECT_FALSE(defs.Find("Serial")->Required());
}

TEST_F(RecordComponent, BeforeInsertTriggerChangeIsStored) {
  std::vector<std::string> seen;
  // The handler gets the component objects the fixture made, not core ones, and the record is
  // already in edit state. Its change is therefore stored without a BeginEdit: "one" goes in and
  // "one!" is found in the table.
  engine_->BeforeInsertTrigger = [&](TKORVELEngine&, TKORVELSession& session, TKORVELDatabase& database,
                                     const std::string& tableName, TKORVELRecord& record) {
    EXPECT_EQ(&session, session_.get());
    EXPECT_EQ(&database, database_.get());
    EXPECT_TRUE(record.IsEditing());
    seen.push_back("before " + tableName);
    record.FieldByName("Name")->SetAsString(record.FieldByName("Name")->AsString() + "!");
  };
  // By now the row is stored, so the record is outside the edit state.
  engine_->AfterInsertTrigger = [&](TKORVELEngine&, TKORVELSession&, TKORVELDatabase&, const std::string&,
                                    TKORVELRecord& record) {
    EXPECT_FALSE(record.IsEditing());
    seen.push_back("after");
  };
  Append(1, "one");
  Append(2, "two");
  EXPECT_EQ(Stored(), (std::map<std::int32_t, std::string>{{1, "one!"}, {2, "two!"}}));
  EXPECT_EQ(seen, (std::vector<std::string>{"before T", "after", "before T", "after"}));
}

TEST_F(RecordComponent, TriggerExceptionsBecomeTheTriggerError) {
  struct TCase {
    const char* Name;
    std::function<void()> Raise;
    ErrorCode Code;
    std::string Message;
  };
  const std::string longText(400, 'y');
  // A foreign exception is wrapped as the trigger error with its text at the end, while an engine
  // error keeps its own code. An empty Message means that the text is not compared.
  const std::vector<TCase> cases = {
      {"plain", [] { throw std::runtime_error("x"); }, KORVEL_TRIGGERERROR,
       "An error occurred during a trigger on the table 'T' - x"},
      {"long text cut", [&] { throw std::runtime_error(longText); }, KORVEL_TRIGGERERROR, ""},
      {"engine error passes", [] { throw EKORVELEngineError(KORVEL_KEYVIOL); }, KORVEL_KEYVIOL, ""},
  };
  std::int32_t id = 10;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    engine_->BeforeInsertTrigger = [&](TKORVELEngine&, TKORVELSession&, TKORVELDatabase&, const std::string&,
                                       TKORVELRecord&) { c.Raise(); };
    try {
      // Each case uses a new Id, 11 to 13, so a duplicate key cannot be the reason for the
      // failure.
      Append(++id, "never");
      ADD_FAILURE() << "no error";
    } catch (const EKORVELEngineError& error) {
      EXPECT_EQ(error.ErrorCode(), c.Code);
      const std::string all = error.what();
      // Of the 400 letters in the long text at most 255 may remain; the other cases meet this
      // limit with ease.
      EXPECT_LE(std::count(all.begin(), all.end(), 'y'), 255) << "the message is cut";
      if (!c.Message.empty()) {
        const std::string text = error.what();
        EXPECT_TRUE(text.ends_with(c.Message)) << text;
      }
    }
  }
  // The trigger is taken off before the final read, which finds no rows: none of the three failed
  // inserts left anything behind.
  engine_->BeforeInsertTrigger = nullptr;
  EXPECT_TRUE(Stored().empty());
}

TEST_F(RecordComponent, InsertErrorEventChoosesWhatFollows) {
  Append(1, "one");
  // No event: the write's own error.
  auto duplicate = Row(1, "dup");
  // Shows the plain behaviour first: without an event the duplicate's own error reaches the
  // caller. Only then is the event assigned, so the silence further down is its doing.
  EXPECT_NE(MessageOf([&] { cursor_->AppendRecord(duplicate.data(), true, false, false, false, true); }), "");

  int calls = 0;
  engine_->OnInsertError = [&](TKORVELEngine&, TKORVELSession& session, TKORVELDatabase&,
                               const std::string& tableName, TKORVELRecord& record, std::exception_ptr error,
                               TDataAction& action) {
    ++calls;
    EXPECT_EQ(&session, session_.get());
    EXPECT_EQ(tableName, "T");
    EXPECT_TRUE(error);
    EXPECT_TRUE(record.IsEditing());
    EXPECT_EQ(record.FieldByName("Name")->AsString(), "dup");
    // Abort drops the row and swallows the error, so the caller sees an empty message while the
    // table still holds only "one".
    action = TDataAction::daAbort;
  };
  auto again = Row(1, "dup");
  EXPECT_EQ(MessageOf([&] { cursor_->AppendRecord(again.data(), true, false, false, false, true); }), "");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Stored(), (std::map<std::int32_t, std::string>{{1, "one"}}));
}

// Random inserts, a third of them duplicates, against a std::map: the
// before-insert trigger's change is stored, and the insert-error event's
// answer decides: fail raises, abort drops the record quietly, retry after
// the event gave the record a free Id stores it under that Id.
TEST_F(RecordComponent, RandomInsertsWithTriggersMatchTheModel) {
  // The fixed seed makes each run take the same steps, so a failing step number can be reproduced.
  std::mt19937 random(20261213);
  std::map<std::int32_t, std::string> model;
  // Ids in the loop lie between 0 and 29, so 1000 and up cannot clash with them, and a retry
  // succeeds at its first new attempt.
  std::int32_t nextFree = 1000;
  // Set by the loop before each insert and read by the error handler through its reference
  // capture. It has no effect when the insert does not fail.
  TDataAction answer = TDataAction::daFail;
  int afterCalls = 0;
  engine_->BeforeInsertTrigger = [&](TKORVELEngine&, TKORVELSession&, TKORVELDatabase&, const std::string&,
                                     TKORVELRecord& record) {
    TField* name = record.FieldByName("Name");
    name->SetAsString("t" + name->AsString());
  };
  engine_->AfterInsertTrigger = [&](TKORVELEngine&, TKORVELSession&, TKORVELDatabase&, const std::string&,
                                    TKORVELRecord&) { ++afterCalls; };
  engine_->OnInsertError = [&](TKORVELEngine&, TKORVELSession&, TKORVELDatabase&, const std::string&,
                               TKORVELRecord& record, std::exception_ptr, TDataAction& action) {
    // The handler uses nextFree without advancing it; the loop does that once the row is in the
    // model. Changing the Id is what lets the retry through, as the same Id would fail again.
    if (answer == TDataAction::daRetry) record.FieldByName("Id")->SetAsInteger(nextFree);
    action = answer;
  };
  for (int step = 0; step < 60; ++step) {
    SCOPED_TRACE(step);
    const std::int32_t id = static_cast<std::int32_t>(random() % 30);
    const std::string name = "n" + std::to_string(step);
    const bool duplicate = model.count(id) != 0;
    // The cast relies on the enumerators being numbered 0, 1 and 2 in the order fail, abort,
    // retry.
    answer = static_cast<TDataAction>(random() % 3);  // fail, abort, retry
    const std::string message = MessageOf([&] { Append(id, name.c_str()); });
    if (!duplicate) {
      EXPECT_EQ(message, "");
      // The trigger ran once, so the name "n5" of step 5 is expected as "tn5". Had that step been
      // a duplicate answered with retry, the name would be "ttn5" under the Id 1000 or a later
      // one.
      model[id] = "t" + name;
    } else if (answer == TDataAction::daFail) {
      EXPECT_NE(message, "");
    } else if (answer == TDataAction::daAbort) {
      EXPECT_EQ(message, "");
    } else {
      EXPECT_EQ(message, "");
      // The retry ran the before-trigger again on the same record.
      model[nextFree++] = "tt" + name;
    }
    ASSERT_EQ(Stored(), model);
  }
  // Every stored row has a different Id, so the model's size equals the number of successful
  // inserts. Failed and aborted inserts must not call the after-trigger, and a retried one calls
  // it once.
  EXPECT_EQ(afterCalls, static_cast<int>(model.size()));
}

// Update and delete: the before-update event reads the old values through
// the old-value state and changes the new record; the after-update event
// sees the stored record outside the edit state; a before-delete event that
// raises keeps the record.
TEST_F(RecordComponent, UpdateAndDeleteTriggersSeeOldAndNewRecords) {
  Append(1, "one");
  std::string oldSeen, afterSeen;
  engine_->BeforeUpdateTrigger = [&](TKORVELEngine&, TKORVELSession&, TKORVELDatabase&, const std::string&,
                                     TKORVELRecord& record) {
    TField* name = record.FieldByName("Name");
    // Both values come from the same field: the old-value state gives "one", still in the table,
    // while AsString gives the new "two", which the handler turns into "two+".
    oldSeen = record.DataSet().GetStateFieldValue(TDataSetState::dsOldValue, name).ToString();
    name->SetAsString(name->AsString() + "+");
  };
  engine_->AfterUpdateTrigger = [&](TKORVELEngine&, TKORVELSession&, TKORVELDatabase&, const std::string&,
                                    TKORVELRecord& record) {
    EXPECT_FALSE(record.IsEditing());
    afterSeen = "called";
  };
  engine_->BeforeDeleteTrigger = [&](TKORVELEngine&, TKORVELSession&, TKORVELDatabase&, const std::string&,
                                     TKORVELRecord& record) {
    // A before-delete event also gets its record in edit state, although the row is about to go.
    EXPECT_TRUE(record.IsEditing());
    throw std::runtime_error("kept");
  };
  cursor_->GotoPhysicalRecord(1);
  std::vector<std::uint8_t> row(cursor_->RecordSize());
  ASSERT_EQ(cursor_->GetCurRecord(row.data(), false), KORVEL_NONE);
  ASSERT_EQ(cursor_->GetCurRecord(row.data(), true), KORVEL_NONE);
  // Changes only the local row. The table keeps "one" until ModifyRecord runs, which is what the
  // trigger can still read as the old value.
  cursor_->SetFieldValue(2, row.data(), false, true, "two");
  cursor_->ModifyRecord(row.data(), true, false, true);
  EXPECT_EQ(oldSeen, "one");
  EXPECT_EQ(afterSeen, "called");
  EXPECT_EQ(Stored(), (std::map<std::int32_t, std::string>{{1, "two+"}}));

  // Stored moved the cursor to the end of the table, so it has to be put back on the row before
  // the delete.
  cursor_->GotoPhysicalRecord(1);
  ASSERT_EQ(cursor_->GetCurRecord(row.data(), false), KORVEL_NONE);
  ASSERT_EQ(cursor_->GetCurRecord(row.data(), true), KORVEL_NONE);
  try {
    cursor_->DeleteRecord(row.data(), true);
    ADD_FAILURE() << "the delete went through";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_TRIGGERERROR);
    // Only the end is compared: it names the table and carries the text the handler raised.
    EXPECT_TRUE(std::string(error.what()).ends_with("on the table 'T' - kept")) << error.what();
  }
  EXPECT_EQ(Stored(), (std::map<std::int32_t, std::string>{{1, "two+"}}));
}

// A core session that no component stands for gets one, made at its first
// trigger and found again at the next; the engine frees it at shut-down.
TEST_F(RecordComponent, TriggerOnABareCoreSessionMakesItsComponentsOnce) {
  // The session is made directly on the core, so no component knows of it until a trigger needs
  // one to pass to its handler.
  auto* core = dynamic_cast<TDataSession*>(engine_->Core().CreateSession());
  ASSERT_NE(core, nullptr);
  // Opens the fixture's own directory a second time, so this cursor reaches the same table T and
  // rows built by Row fit it.
  TDataDirectory& directory = core->OpenDirectory("Bare", dir_.path(), false, false, 0);
  TDataCursor cursor(directory);
  cursor.SetTableName("T");
  cursor.OpenCursor();
  std::vector<TKORVELSession*> sessions;
  std::vector<TKORVELDatabase*> databases;
  engine_->BeforeInsertTrigger = [&](TKORVELEngine&, TKORVELSession& session, TKORVELDatabase& database,
                                     const std::string&, TKORVELRecord& record) {
    sessions.push_back(&session);
    databases.push_back(&database);
    // The new components must stand for exactly this core session and directory, not for those of
    // the fixture, which has T open as well.
    EXPECT_EQ(session.Handle(), core);
    EXPECT_EQ(database.Handle(), &directory);
    record.FieldByName("Name")->SetAsString("bare");
  };
  // Taken before the first trigger, so the check for one more session at the end covers both
  // inserts. A component made anew for each trigger would give two.
  const int before = engine_->SessionCount();
  for (std::int32_t id = 1; id <= 2; ++id) {
    auto buffer = Row(id, "x");
    cursor.AppendRecord(buffer.data(), true, false, false, false, true);
  }
  EXPECT_EQ(Stored(cursor), (std::map<std::int32_t, std::string>{{1, "bare"}, {2, "bare"}}));
  cursor.CloseCursor();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_NE(sessions[0], session_.get());
  EXPECT_EQ(sessions[0], sessions[1]);
  EXPECT_EQ(databases[0], databases[1]);
  EXPECT_EQ(engine_->SessionCount(), before + 1);
}

// A before-update event reads a BLOB of the record being changed (the
// bridge opened the record's BLOBs for it) and the BLOB survives the update.
TEST_F(RecordComponent, BeforeUpdateTriggerReadsTheRecordsBlob) {
  TTableDefinition definition;
  definition.Fields = {korvel::testing::MakeField(1, "Id", field_type::kInteger),
                       korvel::testing::MakeField(2, "Notes", field_type::kBlob, 0, field_subtype::kMemo)};
  TDataTable& table = database_->Handle()->CreateTable("M", false, definition);
  database_->Handle()->CloseTable(&table, false, false, false, false);
  TDataCursor memos(*database_->Handle());
  memos.SetTableName("M");
  memos.OpenCursor();
  memos.SelectIndexNumber(kNaturalOrderSlot);
  const std::string text(3000, 'm');
  std::vector<std::uint8_t> row(memos.RecordSize(), 0);
  std::int32_t id = 1;
  memos.SetFieldValue(1, row.data(), false, true, &id);
  (void)memos.OpenBlob(2, row.data(), false, false, false, 2);
  // The BLOB is opened and filled in the row's buffer before the append, so the record and its
  // text are inserted together.
  memos.PutBlob(2, row.data(), false, static_cast<std::int32_t>(text.size()), text.data(), 0);
  memos.AppendRecord(row.data(), true, false, false, false, true);

  std::vector<std::string> seen;
  engine_->BeforeUpdateTrigger = [&](TKORVELEngine&, TKORVELSession&, TKORVELDatabase&,
                                     const std::string& tableName, TKORVELRecord& record) {
    // The handler reads Notes without opening anything itself; the 3000 characters in seen show
    // that the whole BLOB was available.
    seen.push_back(tableName + ":" + record.FieldByName("Notes")->AsString());
  };
  memos.GotoPhysicalRecord(1);
  ASSERT_EQ(memos.GetCurRecord(row.data(), false), KORVEL_NONE);
  ASSERT_EQ(memos.GetCurRecord(row.data(), true), KORVEL_NONE);
  // Only the Id changes, from 1 to 2. Notes is not touched, so its text must come through the
  // update as it was.
  id = 2;
  memos.SetFieldValue(1, row.data(), false, true, &id);
  memos.ModifyRecord(row.data(), true, false, true);
  EXPECT_EQ(seen, (std::vector<std::string>{"M:" + text}));

  // Without the handler the text below is read straight from storage by a newly opened BLOB.
  engine_->BeforeUpdateTrigger = nullptr;
  memos.GotoPhysicalRecord(1);
  ASSERT_EQ(memos.GetCurRecord(row.data(), false), KORVEL_NONE);
  (void)memos.OpenBlob(2, row.data(), false, true, false, 1);
  // The buffer is ten bytes longer than the text and is then cut to the length GetBlob returns, so
  // a BLOB that had grown would be noticed as well as one cut short.
  std::string stored(text.size() + 10, '\0');
  stored.resize(static_cast<std::size_t>(
      memos.GetBlob(2, row.data(), false, static_cast<std::int32_t>(stored.size()), stored.data(), 0)));
  // Closes the BLOB opened for this read before the cursor itself is closed.
  memos.FreeBlob(2, row.data(), false, false);
  EXPECT_EQ(stored, text);
  memos.CloseCursor();
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// A record data set before it is bound to a cursor has no record to size.
class UnboundRecordDataSet : public TKORVELRecordDataSet {
 public:
  using TKORVELRecordDataSet::GetRecordSize;
  using TKORVELRecordDataSet::TKORVELRecordDataSet;
};

TEST(RecordDataSetUnbound, HasNoRecordSize) {
  // Bind is not called, so GetRecordSize has no cursor to ask and must answer 0 by itself.
  UnboundRecordDataSet dataSet(nullptr);
  EXPECT_EQ(dataSet.GetRecordSize(), 0);
}

}  // namespace
}  // namespace korvel
