// Appends, modifies and deletes through the cursor: every index, the
// record count and the record slots stay in step with a model; checks come
// before any change; a modify keeps its RecordID and touches no index
// whose key it does not change.

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "cursor/writes/tests/write_fixture.h"
#include "storage/engine/data_engine.h"

namespace korvel::testing {
namespace {

// Holds no state of its own: the tables, cursors and session come from WriteFixture. It exists so
// that the two random tests can share one body.
class WriteStepsTest : public WriteFixture, public ::testing::Test {
 protected:
  // With false, no transaction is started in the loop; with true, starts, commits and rollbacks
  // are mixed in between the writes.
  void RandomWritesAgainstAModel(bool transactions);
};

TEST_F(WriteStepsTest, AppendedRecordsAreFoundInEveryIndex) {
  CreateWriteTable();
  auto cursor = Open();
  std::map<std::int32_t, TWriteRow> model;
  for (int i = 1; i <= 40; ++i) {
    // Codes fall from 999 to 960 while rows are appended, so ByCode order is the reverse of slot
    // order. The names take seven values, i % 7, so many rows share one and ByName has to hold
    // equal names side by side.
    const TWriteRow row{i, "name" + std::to_string(i % 7), 1000 - i};
    model[Append(*cursor, row)] = row;
    // Resync: the cursor stands on the new record.
    std::vector<std::uint8_t> out(cursor->RecordSize());
    ASSERT_EQ(cursor->GetCurRecord(out.data(), false), KORVEL_NONE);
    EXPECT_EQ(RowOf(*cursor, out.data()), row);
  }
  ExpectTableMatches(*cursor, model);
  EXPECT_EQ(cursor->VisibleRecordCount(), 40);
}

TEST_F(WriteStepsTest, AppendStoresTheSlotInTheCallersBuffer) {
  CreateWriteTable();
  auto cursor = Open();
  auto buffer = Buffer(*cursor, {1, "a", 1});
  // A link of 77 is planted first, so the 1 expected below can have come from nowhere but the
  // append, which writes the slot it took back into the caller's buffer. In a new table the first
  // slot is 1.
  TDataCursor::SetRecordLink(buffer.data(), 77);
  cursor->AppendRecord(buffer.data(), true, false, false, false, true);
  EXPECT_EQ(TDataCursor::GetRecordLink(buffer.data()), 1);
  EXPECT_EQ(cursor->PhysicalRecordNumber(), 1);
}

// Compares the bytes of the files, not just what a cursor reads back, so a change that no index
// walk would show still fails the test.
TEST_F(WriteStepsTest, UniqueViolationOnAppendLeavesEveryFileUnchanged) {
  CreateWriteTable("Claims", true);
  auto cursor = Open();
  for (int i = 1; i <= 5; ++i) Append(*cursor, {i, "n", i});
  // The five appends have to be on disk before the files are read; otherwise pages written out
  // later would look like changes made by the refused append.
  cursor->FlushBuffers({.Force = true, .BlobsChanged = true, .IndexChanged = true,
                        .DataChanged = true});
  const std::vector<std::string> files = {TablePath("Claims", ".dat"), TablePath("Claims", ".idx"),
                                          TablePath("Claims", ".blb")};
  std::vector<std::vector<char>> before;
  for (const auto& f : files) before.push_back(FileBytes(f));

  auto buffer = Buffer(*cursor, {6, "n", 3});  // Code 3 is taken
  EXPECT_EQ(CodeOf([&] { cursor->AppendRecord(buffer.data(), true, false, false, false, true); }),
            KORVEL_KEYVIOL);
  // Forces out whatever the refused append may have left in the buffers, so that a stray change
  // reaches the files and shows up in the comparison.
  cursor->FlushBuffers({.Force = true});
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(FileBytes(files[i]), before[i]) << files[i];
  }
  EXPECT_EQ(cursor->GetRecordCount(), 5);
  // The same row with its own code goes in.
  buffer = Buffer(*cursor, {6, "n", 6});
  // Shows that the refusal came from the code alone and that the cursor can still write after it.
  EXPECT_NO_THROW(cursor->AppendRecord(buffer.data(), true, false, false, false, true));
}

// The fifth argument of AppendRecord is true here, which passes over the check made ahead of the
// write. The duplicate is then met in the middle of the write, so this covers the undoing of a
// half-made append.
TEST_F(WriteStepsTest, SkippedUniqueChecksStillRefuseADuplicateWithNothingWritten) {
  CreateWriteTable();
  auto cursor = Open();
  std::map<std::int32_t, TWriteRow> model;
  for (int i = 1; i <= 5; ++i) model[Append(*cursor, {i, "n", i})] = {i, "n", i};
  auto buffer = Buffer(*cursor, {6, "n", 2});
  // The tree refuses the key after the slot and the RecordID key were
  // written: both are taken back.
  EXPECT_EQ(CodeOf([&] { cursor->AppendRecord(buffer.data(), true, false, false, true, true); }),
            KORVEL_KEYVIOL);
  ExpectTableMatches(*cursor, model);
  // A good append straight after the failed one: anything left over from the undone write, such as
  // a stray key or slot, would upset this row or the match that follows.
  model[Append(*cursor, {7, "m", 7})] = {7, "m", 7};
  ExpectTableMatches(*cursor, model);
  // The slot went back on the free chain and is used again.
  EXPECT_EQ(cursor->Table()->GetPhysicalRecordCount(), 6);
}

// Two measures are taken, the bytes of the index file and its update counter, so an index update
// that happened to leave equal bytes behind would still be noticed.
TEST_F(WriteStepsTest, ModifyWithoutKeyChangeWritesNoIndexPage) {
  CreateWriteTable();
  auto cursor = Open();
  for (int i = 1; i <= 30; ++i) Append(*cursor, {i, "name" + std::to_string(i), i});
  // Brings the index file up to date before it is copied, so that keys from the 30 appends are not
  // written later and mistaken for the work of the modify.
  cursor->FlushBuffers({.Force = true, .IndexChanged = true, .DataChanged = true});
  const auto indexBefore = FileBytes(TablePath("Claims", ".idx"));
  const std::int32_t indexCounter = cursor->Table()->GetIndexUpdateCount();

  cursor->GotoPhysicalRecord(10);
  std::vector<std::uint8_t> row = ReadForEdit(*cursor);
  // Starts from the row as stored, so Name and Code, the key fields of the two indexes, keep their
  // values and Id alone differs.
  TWriteRow changed = RowOf(*cursor, row.data());
  changed.Id = 5000;  // Id is in no index
  auto buffer = Buffer(*cursor, changed);
  cursor->ModifyRecord(buffer.data(), true, false, true);
  cursor->FlushBuffers({.Force = true, .DataChanged = true});
  EXPECT_EQ(FileBytes(TablePath("Claims", ".idx")), indexBefore);
  EXPECT_EQ(cursor->Table()->GetIndexUpdateCount(), indexCounter);
  ASSERT_EQ(cursor->GetCurRecord(row.data(), false), KORVEL_NONE);
  EXPECT_EQ(RowOf(*cursor, row.data()), changed);
}

// The RecordID belongs to the stored record. The index keys and the model refer to the row by it,
// so a value brought in by the caller's buffer must not replace it.
TEST_F(WriteStepsTest, ModifyKeepsTheRecordIDWhateverTheBufferSays) {
  CreateWriteTable();
  auto cursor = Open();
  for (int i = 1; i <= 3; ++i) Append(*cursor, {i, "n", i});
  cursor->GotoPhysicalRecord(2);
  std::vector<std::uint8_t> row = ReadForEdit(*cursor);
  const std::int32_t id = TDataCursor::GetRecordID(row.data());
  // That edit was opened just to learn the RecordID. It is ended here because each round of the
  // loop opens an edit of its own.
  cursor->CancelRecord();
  // Tries zero, the RecordIDs of the two neighbouring rows, one that no row has and a negative
  // one.
  for (const std::int32_t given : {0, 1, 3, 999, -5}) {
    SCOPED_TRACE(given);
    row = ReadForEdit(*cursor);
    // The codes become 50, 51, 53, 1049 and 45. None equals 1 or 3, the codes of the other rows,
    // so a unique violation cannot be what stops a round.
    auto buffer = Buffer(*cursor, {given, "changed", 50 + given});
    TDataCursor::SetRecordID(buffer.data(), given);
    cursor->ModifyRecord(buffer.data(), true, false, true);
    // Looks at the record as it lies in slot 2, not at the caller's buffer, which still may hold
    // the given value.
    EXPECT_EQ(TDataCursor::GetRecordID(SlotImage(*cursor, 2).data()), id);
  }
  std::map<std::int32_t, TWriteRow> model;
  model[1] = {1, "n", 1};
  // The last round wins: given is -5, so Id is -5 and Code is 50 - 5 = 45, still under the
  // RecordID read at the start.
  model[id] = {-5, "changed", 45};
  model[3] = {3, "n", 3};
  ExpectTableMatches(*cursor, model);
}

TEST_F(WriteStepsTest, ReadOnlyCursorRefusesEveryWrite) {
  CreateWriteTable();
  {
    auto writer = Open();
    Append(*writer, {1, "n", 1});
  }
  auto cursor = Open();
  // Set after opening, on a cursor whose table already holds a row, so that modify and delete have
  // a real record to be refused on.
  cursor->SetReadOnly(true);
  cursor->GoFirst();
  std::vector<std::uint8_t> row(cursor->RecordSize());
  ASSERT_EQ(cursor->GetCurRecord(row.data(), false), KORVEL_NONE);
  struct Case {
    const char* Name;
    std::function<void()> Write;
  };
  // All three cases pass the row just read, so a malformed buffer cannot be the cause of the
  // error.
  const std::vector<Case> cases = {
      {"append", [&] { cursor->AppendRecord(row.data(), true, false, false, false, true); }},
      {"modify", [&] { cursor->ModifyRecord(row.data(), true, false, true); }},
      {"delete", [&] { cursor->DeleteRecord(row.data(), true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(CodeOf(c.Write), KORVEL_OSEACCES);
  }
  EXPECT_EQ(cursor->GetRecordCount(), 1);
}

TEST_F(WriteStepsTest, DeleteRemovesEveryKeyAndFreesTheSlot) {
  CreateWriteTable();
  auto cursor = Open();
  std::map<std::int32_t, TWriteRow> model;
  for (int i = 1; i <= 10; ++i) model[Append(*cursor, {i, "n", i})] = {i, "n", i};
  // Rows went into a new table in order, so the fourth append stands in slot 4.
  cursor->GotoPhysicalRecord(4);
  std::vector<std::uint8_t> row(cursor->RecordSize());
  ASSERT_EQ(cursor->GetCurRecord(row.data(), false), KORVEL_NONE);
  cursor->DeleteRecord(row.data(), true);
  // Has to come before the next GetCurRecord, which reads another record into row and with it
  // another RecordID.
  model.erase(TDataCursor::GetRecordID(row.data()));
  ExpectTableMatches(*cursor, model);
  // The freed slot is now the head of the free chain.
  EXPECT_EQ(cursor->Table()->GetFreeRecord(), 4);
  // Settled on a neighbour.
  ASSERT_EQ(cursor->GetCurRecord(row.data(), false), KORVEL_NONE);
  EXPECT_NE(cursor->PhysicalRecordNumber(), 4);
  EXPECT_EQ(cursor->VisibleRecordCount(), 9);
}

// Callers hand in the cursor's own record buffers too.
TEST_F(WriteStepsTest, CursorsOwnBuffersServeAsTheCallersBuffer) {
  CreateWriteTable();
  auto cursor = Open();
  std::map<std::int32_t, TWriteRow> model;
  // Functions rather than pointers: the address is asked for again before each write, so the test
  // does not rely on a buffer staying in place across the one before.
  const std::vector<std::pair<const char*, std::function<std::uint8_t*()>>> buffers = {
      {"current", [&] { return cursor->CurrentRecord(); }},
      {"saved", [&] { return cursor->WorkRecord(0); }},
      {"work", [&] { return cursor->WorkRecord(1); }},
      {"spare", [&] { return cursor->WorkRecord(2); }},
  };
  std::int32_t next = 1;
  for (const auto& [name, which] : buffers) {
    SCOPED_TRACE(name);
    // Codes run from 1 to 4 and the modify below adds 500, giving 501 to 504, so the rounds never
    // clash on the unique code.
    const TWriteRow added{next, "own", next};
    ++next;
    std::uint8_t* buffer = which();
    auto image = Buffer(*cursor, added);
    std::memcpy(buffer, image.data(), image.size());
    cursor->AppendRecord(buffer, true, false, false, false, true);
    // The RecordID is taken from the cursor's current record, because the buffer passed in may be
    // one that the append itself works with.
    model[TDataCursor::GetRecordID(cursor->CurrentRecord())] = added;
    ExpectTableMatches(*cursor, model);

    const auto row = ReadForEdit(*cursor);
    const std::int32_t id = TDataCursor::GetRecordID(row.data());
    const TWriteRow changed{added.Id, "changed", added.Code + 500};
    buffer = which();
    image = Buffer(*cursor, changed);
    std::memcpy(buffer, image.data(), image.size());
    // The copy replaced the whole record, its hash included, so the hash of the row as it was read
    // is put back before the modify.
    TDataCursor::SetRecordHash(buffer, TDataCursor::GetRecordHash(row.data()));
    cursor->ModifyRecord(buffer, true, false, true);
    model[id] = changed;
    ExpectTableMatches(*cursor, model);
  }
  // The four rows added above are deleted one per buffer, so the last match is against an empty
  // table.
  for (const auto& [name, which] : buffers) {
    SCOPED_TRACE(name);
    cursor->GoFirst();
    // This copy lies outside the cursor, so the RecordID is still at hand after the delete,
    // whatever became of the cursor's own buffer.
    const auto row = ReadForEdit(*cursor);
    std::uint8_t* buffer = which();
    std::memcpy(buffer, row.data(), row.size());
    cursor->DeleteRecord(buffer, true);
    model.erase(TDataCursor::GetRecordID(row.data()));
    ExpectTableMatches(*cursor, model);
  }
}

// Random appends, modifies and deletes against a model keyed by RecordID,
// with duplicate codes now and then: every index walked equals the model
// after every step.
// Random appends, modifies and deletes (unique violations among them)
// against a map; with transactions, also random starts, commits and
// rollbacks (drawn from a random source of their own, so the writes are the
// same), a rollback taking the model back to the last commit.
void WriteStepsTest::RandomWritesAgainstAModel(bool transactions) {
  CreateWriteTable();
  auto cursor = Open();
  cursor->SetIndexName("ByName");
  // Both seeds are fixed, so a failure comes back at the same step on the next run.
  std::mt19937 random(20261213);
  std::mt19937 boundaries(36);
  std::map<std::int32_t, TWriteRow> model;
  // The model is keyed by RecordID but the cursor is positioned by slot, so the two are kept
  // together and change together.
  std::map<std::int32_t, std::int32_t> slotOf;  // RecordID -> slot
  std::map<std::int32_t, TWriteRow> committedModel;
  std::map<std::int32_t, std::int32_t> committedSlots;
  bool inTransaction = false;
  int violations = 0;
  int rollbacks = 0;
  for (int step = 0; step < 300; ++step) {
    if (transactions) {
      // Outside a transaction one starts with a chance of 3 in 12. Inside, 0 commits and 1 rolls
      // back, together 2 in 12, so a transaction spans about six steps on average.
      const int boundary = static_cast<int>(boundaries() % 12);
      if (!inTransaction && boundary < 3) {
        directory_->StartTransaction(false);
        inTransaction = true;
      } else if (inTransaction && boundary == 0) {
        directory_->CommitTransaction(false, true, false);
        inTransaction = false;
      } else if (inTransaction && boundary == 1) {
        directory_->RollbackTransaction(false);
        inTransaction = false;
        model = committedModel;
        // The slots go back with the model: a row whose delete was undone needs its entry again,
        // and a row whose append was undone must lose it.
        slotOf = committedSlots;
        ++rollbacks;
        ExpectTableMatches(*cursor, model);
        // Another cursor, opened now, sees the same.
        auto fresh = Open();
        ExpectTableMatches(*fresh, model);
      }
      if (!inTransaction) {
        committedModel = model;
        committedSlots = slotOf;
      }
    }
    const int op = static_cast<int>(random() % 10);
    // With 120 possible codes and a growing table, duplicates turn up often enough to exercise the
    // refusals.
    const TWriteRow row{static_cast<std::int32_t>(random() % 1000),
                        "n" + std::to_string(random() % 25),
                        static_cast<std::int32_t>(random() % 120)};
    bool duplicate = false;
    for (const auto& [id, r] : model) duplicate = duplicate || r.Code == row.Code;
    // Of ten values of op, 0 to 4 append, 5 to 7 modify and 8 and 9 delete. An empty table always
    // gets an append, since there is no row to pick and random() % model.size() would divide by
    // zero.
    if (op < 5 || model.empty()) {
      auto buffer = Buffer(*cursor, row);
      const ErrorCode code =
          CodeOf([&] { cursor->AppendRecord(buffer.data(), true, false, false, false, true); });
      // A refused append leaves the model alone, so the match at the end of the step also proves
      // that nothing of it stayed in the table.
      if (duplicate) {
        ASSERT_EQ(code, KORVEL_KEYVIOL);
        ++violations;
      } else {
        ASSERT_EQ(code, KORVEL_NONE);
        const std::int32_t id = TDataCursor::GetRecordID(cursor->CurrentRecord());
        model[id] = row;
        // Read from the caller's buffer, where the append stored the slot it took.
        slotOf[id] = TDataCursor::GetRecordLink(buffer.data());
      }
    } else {
      auto it = model.begin();
      std::advance(it, static_cast<long>(random() % model.size()));
      const std::int32_t id = it->first;
      cursor->SetIndexNumber(kNaturalOrderSlot);
      cursor->GotoPhysicalRecord(slotOf[id]);
      std::vector<std::uint8_t> current = ReadForEdit(*cursor);
      ASSERT_EQ(TDataCursor::GetRecordID(current.data()), id);
      // The index is switched after the edit has begun, so modifies and deletes run with either
      // index active, not in natural order.
      cursor->SetIndexName(random() % 2 ? "ByName" : "ByCode");
      if (op < 8) {
        bool clash = false;
        // The row itself is left out: drawing the code it already has is no clash, and such a
        // modify must succeed.
        for (const auto& [other, r] : model) clash = clash || (other != id && r.Code == row.Code);
        auto buffer = Buffer(*cursor, row);
        const ErrorCode code =
            CodeOf([&] { cursor->ModifyRecord(buffer.data(), true, false, true); });
        if (clash) {
          ASSERT_EQ(code, KORVEL_KEYVIOL);
          ++violations;
          // The refused modify did not finish the edit opened by ReadForEdit, so it is ended here
          // before the next step moves the cursor.
          cursor->CancelRecord();
        } else {
          ASSERT_EQ(code, KORVEL_NONE);
          model[id] = row;
        }
      } else {
        cursor->DeleteRecord(current.data(), true);
        model.erase(id);
        slotOf.erase(id);
      }
    }
    ExpectTableMatches(*cursor, model);
    // Stops at the first step that went wrong and names it; later steps would just report the same
    // damage again.
    if (HasFailure()) FAIL() << "step " << step;
    // Inside a transaction the copies stay as they were at its start, which is the state a
    // rollback must bring back.
    if (!inTransaction) {
      committedModel = model;
      committedSlots = slotOf;
    }
  }
  // The loop can end with a transaction open. It is committed so that the model, which includes
  // its writes, is what the fresh cursor should find.
  if (inTransaction) directory_->CommitTransaction(false, true, false);
  auto fresh = Open();
  ExpectTableMatches(*fresh, model);
  // Guards the test itself: if the draws ever stopped producing a violation, or a rollback below,
  // those paths would go untested without notice.
  EXPECT_GT(violations, 0);
  if (transactions) {
    EXPECT_GT(rollbacks, 0);
  }
}

TEST_F(WriteStepsTest, RandomWritesKeepEveryIndexEqualToTheModel) {
  RandomWritesAgainstAModel(false);
}

TEST_F(WriteStepsTest, RandomWritesInAndOutOfTransactionsKeepEveryIndexEqualToTheModel) {
  RandomWritesAgainstAModel(true);
}

}  // namespace
}  // namespace korvel::testing

namespace korvel::testing {
namespace {

class WriteTransactionTest : public WriteFixture, public ::testing::Test {};

// Writes inside a transaction: a rollback leaves the table as it was, a
// commit keeps every write; another session sees nothing before the commit.
TEST_F(WriteTransactionTest, RollbackDropsAndCommitKeepsTheWrites) {
  CreateWriteTable();
  auto cursor = Open();
  std::map<std::int32_t, TWriteRow> model;
  for (int i = 1; i <= 4; ++i) model[Append(*cursor, {i, "n", i})] = {i, "n", i};
  // Rollback must come first: it leaves rows 1 to 4 in place for the second round. After a commit,
  // code 50 would be taken and slot 2 would no longer hold its row.
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    auto expected = model;
    directory_->StartTransaction(false);
    const std::int32_t appended = Append(*cursor, {50, "tx", 50});
    expected[appended] = {50, "tx", 50};
    // A slot no other process can see yet takes no lock; an edited record's
    // lock is kept to the end.
    const std::int32_t slot = TDataCursor::GetRecordLink(cursor->CurrentRecord());
    EXPECT_FALSE(cursor->Table()->IsRecordLockKept(slot));
    EXPECT_FALSE(cursor->Table()->IsRecordLocked(slot));
    cursor->GotoPhysicalRecord(1);
    const auto row = ReadForEdit(*cursor);
    auto changed = Buffer(*cursor, {1, "tx", 51});
    cursor->ModifyRecord(changed.data(), true, false, true);
    EXPECT_TRUE(cursor->Table()->IsRecordLockKept(1));
    expected[TDataCursor::GetRecordID(row.data())] = {1, "tx", 51};
    cursor->GotoPhysicalRecord(2);
    const auto doomed = ReadForEdit(*cursor);
    cursor->DeleteRecord(doomed.data(), true);
    expected.erase(TDataCursor::GetRecordID(doomed.data()));
    // Checked with the transaction still open: the cursor that wrote must see its own append,
    // modify and delete before they are committed.
    ExpectTableMatches(*cursor, expected);
    if (commit) {
      directory_->CommitTransaction(true, true, false);
      model = expected;
    } else {
      directory_->RollbackTransaction(false);
    }
    // A cursor opened after the end holds no position or buffers from the transaction, so it shows
    // what the table itself kept. After the rollback, model is still the four rows from before.
    auto fresh = Open();
    ExpectTableMatches(*fresh, model);
  }
}

}  // namespace
}  // namespace korvel::testing
