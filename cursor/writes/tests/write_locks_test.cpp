// The lock protocols of the record writes: the optimistic RecordHash
// check, the pessimistic record lock held by another session, cursors that
// do not lock, and a write begun inside a read bracket of the same process.

#include <gtest/gtest.h>

#include "cursor/writes/tests/write_fixture.h"
#include "cursor/writes/write_locks.h"
#include "storage/session/data_session.h"
#include "storage/table/table_locks.h"

namespace korvel::testing {
namespace {

class WriteLocksTest : public WriteFixture, public ::testing::Test {
 protected:
  void SetUp() override {
    CreateWriteTable();
    auto writer = Open();
    // Row i lands in physical record i with RecordID i, for i from 1 to 5. The tests address
    // records by these numbers.
    for (int i = 1; i <= 5; ++i) Append(*writer, {i, "n" + std::to_string(i), i});
  }

  // A second session on the same directory: its own table object and file
  // handles, so the OS locks of one are foreign to the other.
  TDataDirectory& SecondDirectory() {
    // Opened on first use, so tests with one session do without it; later calls return the same
    // directory.
    if (!other_) {
      other_ = std::make_unique<TDataSession>(engine_);
      // Few retries and a short wait keep the expected lock failures quick.
      other_->SetLockRetryCount(2);
      other_->SetLockWaitTime(1);
      // Its reads see the other session's writes at once.
      other_->SetStrictChangeDetection(true);
      otherDirectory_ = &other_->OpenDirectory("db2", dir_.path(), false, false, 0);
    }
    return *otherDirectory_;
  }

  void TearDown() override {
    // The cursors are locals of the test body and are gone by now, so none is still open on the
    // directory when it closes.
    if (other_) other_->CloseDirectory(otherDirectory_, true);
  }

  // Takes a physical record number, not a rank in an index. Throws if either read fails, which
  // lets callers use EXPECT_NO_THROW to test the lock.
  static std::vector<std::uint8_t> ReadLocked(TDataCursor& cursor, std::int32_t physical) {
    cursor.GotoPhysicalRecord(physical);
    return ReadForEdit(cursor);
  }

  std::unique_ptr<TDataSession> other_;
  TDataDirectory* otherDirectory_ = nullptr;
};

TEST_F(WriteLocksTest, OptimisticSecondWriterOfARecordGetsChanged) {
  session_->SetLockProtocol(kOptimisticLocking);
  auto a = Open();
  auto b = Open();
  auto rowA = ReadLocked(*a, 3);
  // Both cursors get through the locked read of record 3 under this protocol; the conflict comes
  // out at the write.
  auto rowB = ReadLocked(*b, 3);
  auto changedA = Buffer(*a, {30, "by a", 300});
  a->ModifyRecord(changedA.data(), true, false, true);
  auto changedB = Buffer(*b, {31, "by b", 301});
  EXPECT_EQ(CodeOf([&] { b->ModifyRecord(changedB.data(), true, false, true); }),
            KORVEL_KEYORRECDELETED);
  EXPECT_EQ(CodeOf([&] { b->DeleteRecord(rowB.data(), true); }), KORVEL_KEYORRECDELETED);
  // Read again, b's modify goes through.
  rowB = ReadLocked(*b, 3);
  // The buffer is the one refused above, unchanged. What differs is b's fresh read, so the check
  // depends on the record as the cursor last read it, not on the bytes passed in.
  EXPECT_NO_THROW(b->ModifyRecord(changedB.data(), true, false, true));
  std::vector<std::uint8_t> out(a->RecordSize());
  // Read through a, whose own write was {30, "by a", 300}, to show that b's row replaced it.
  a->GotoPhysicalRecord(3);
  ASSERT_EQ(a->GetCurRecord(out.data(), false), KORVEL_NONE);
  EXPECT_EQ(RowOf(*a, out.data()), (TWriteRow{31, "by b", 301}));
  (void)rowA;
}

TEST_F(WriteLocksTest, OptimisticWriteOfARecordAnotherDeletedGetsChanged) {
  session_->SetLockProtocol(kOptimisticLocking);
  auto a = Open();
  auto b = Open();
  auto rowA = ReadLocked(*a, 2);
  auto rowB = ReadLocked(*b, 2);
  a->DeleteRecord(rowA.data(), true);
  auto changedB = Buffer(*b, {9, "late", 900});
  EXPECT_EQ(CodeOf([&] { b->ModifyRecord(changedB.data(), true, false, true); }),
            KORVEL_KEYORRECDELETED);
  EXPECT_EQ(CodeOf([&] { b->DeleteRecord(rowB.data(), true); }), KORVEL_KEYORRECDELETED);
  // Five rows less a's one delete. Had b's refused delete counted as well, this would be 3.
  EXPECT_EQ(b->GetRecordCount(), 4);
  std::map<std::int32_t, TWriteRow> model;
  for (int i : {1, 3, 4, 5}) model[i] = {i, "n" + std::to_string(i), i};
  ExpectTableMatches(*a, model);
}

TEST_F(WriteLocksTest, CursorsThatDoNotLockSkipTheRecordHashCheck) {
  session_->SetLockProtocol(kOptimisticLocking);
  auto a = Open();
  auto b = Open();
  a->SetNoLocking(true);
  b->SetNoLocking(true);
  ReadLocked(*a, 3);
  ReadLocked(*b, 3);
  auto changedA = Buffer(*a, {30, "by a", 300});
  a->ModifyRecord(changedA.data(), true, false, true);
  auto changedB = Buffer(*b, {31, "by b", 301});
  // The same sequence is refused in the first test. Here b's write replaces a's, so the last
  // writer wins.
  EXPECT_EQ(CodeOf([&] { b->ModifyRecord(changedB.data(), true, false, true); }), KORVEL_NONE);
}

TEST_F(WriteLocksTest, PessimisticRecordLockedElsewhereCannotBeWritten) {
  session_->SetLockProtocol(kPessimisticLocking);
  auto a = Open();
  auto b = Open("Claims", false, &SecondDirectory());
  ReadLocked(*a, 4);
  b->GotoPhysicalRecord(4);
  std::vector<std::uint8_t> row(b->RecordSize());
  EXPECT_EQ(CodeOf([&] { (void)b->GetCurRecord(row.data(), true); }), KORVEL_RECLOCKFAILED);
  // A plain read gets past a's lock and gives b a current row, so the refusals below come from the
  // record lock and not from a missing read.
  ASSERT_EQ(b->GetCurRecord(row.data(), false), KORVEL_NONE);
  auto changed = Buffer(*b, {40, "by b", 400});
  EXPECT_EQ(CodeOf([&] { b->ModifyRecord(changed.data(), true, false, true); }),
            KORVEL_RECLOCKFAILED);
  EXPECT_EQ(CodeOf([&] { b->DeleteRecord(row.data(), true); }), KORVEL_RECLOCKFAILED);
  EXPECT_EQ(b->GetRecordCount(), 5);
  // a writes and lets go; then b may lock and write.
  auto byA = Buffer(*a, {41, "by a", 401});
  a->ModifyRecord(byA.data(), true, false, true);
  // The modify itself gave up the edit lock; no CancelRecord is needed after it.
  EXPECT_FALSE(a->Table()->IsRecordLocked(4));
  ASSERT_EQ(b->GetCurRecord(row.data(), false), KORVEL_NONE);
  ASSERT_EQ(b->GetCurRecord(row.data(), true), KORVEL_NONE);
  EXPECT_NO_THROW(b->ModifyRecord(changed.data(), true, false, true));
}

TEST_F(WriteLocksTest, PessimisticCancelReleasesTheEditLock) {
  session_->SetLockProtocol(kPessimisticLocking);
  auto a = Open();
  ReadLocked(*a, 1);
  EXPECT_TRUE(a->Table()->IsRecordLocked(1));
  a->CancelRecord();
  EXPECT_FALSE(a->Table()->IsRecordLocked(1));
  auto b = Open("Claims", false, &SecondDirectory());
  // Locking from the second session shows that the lock is gone for others too, not just in a's
  // own table object.
  EXPECT_NO_THROW(ReadLocked(*b, 1));
}

TEST_F(WriteLocksTest, WriteInsideAReadBracketOfThisProcessSucceeds) {
  // One short try, so a write that blocked on its own process's read lock would fail soon instead
  // of waiting.
  engine_.SetTableWriteLockRetryCount(1);
  engine_.SetTableWriteLockWaitTime(1);
  auto cursor = Open();
  TDataTable& table = *cursor->Table();
  cursor->BeginReadLock();
  ASSERT_NE(table.SlotLocks(), nullptr);
  // Without the read bit held here, the append below would prove nothing about writing inside a
  // bracket.
  ASSERT_NE(table.SlotLocks()->HeldFlags() & TDataTableLocks::kReadBit, 0);
  std::map<std::int32_t, TWriteRow> model;
  for (int i = 1; i <= 5; ++i) model[i] = {i, "n" + std::to_string(i), i};
  // Append returns the RecordID that keys the model. If it throws, the subscript is not reached
  // and the model gains no entry.
  EXPECT_NO_THROW(model[Append(*cursor, {6, "inside", 6})] = (TWriteRow{6, "inside", 6}));
  // The read bracket holds its byte again.
  EXPECT_NE(table.SlotLocks()->HeldFlags() & TDataTableLocks::kReadBit, 0);
  EXPECT_NO_THROW(table.CheckInvariants());
  cursor->EndReadLock();
  // One EndReadLock must clear the flags: the write may leave behind neither its own lock nor an
  // extra hold on the read byte.
  EXPECT_EQ(table.SlotLocks()->HeldFlags(), 0);
  EXPECT_NO_THROW(table.CheckInvariants());
  ExpectTableMatches(*cursor, model);
}

TEST_F(WriteLocksTest, ReadBracketHeldByAnotherSessionStillBlocksTheWrite) {
  engine_.SetTableWriteLockRetryCount(1);
  engine_.SetTableWriteLockWaitTime(1);
  // The reader must be in the second session; a bracket in the writer's own session would let the
  // append through, as the previous test shows.
  auto reader = Open("Claims", false, &SecondDirectory());
  auto writer = Open();
  reader->BeginReadLock();
  EXPECT_EQ(CodeOf([&] { Append(*writer, {6, "blocked", 6}); }), KORVEL_WRITELOCK);
  reader->EndReadLock();
  EXPECT_NO_THROW(Append(*writer, {6, "free", 6}));
  // Five rows and the one successful append. A row left by the blocked append would make it 7.
  EXPECT_EQ(writer->GetRecordCount(), 6);
}

}  // namespace
}  // namespace korvel::testing
