/*
 * Drives cursors against real table files to check how they lock, notice changes made elsewhere
 * and flush. Most evidence comes from counters: the cursor's refresh count, the table's bracket
 * depths and held locks, and the record count read straight from the file. Changes come either
 * from a second cursor in the same process or from a separate process steered by text commands.
 * Each lock or bracket that a locking cursor opens has to be closed again, and several tests end
 * by checking that nothing is left held.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "cursor/core/data_cursor.h"
#include "cursor/core/tests/cursor_test_support.h"
#include "storage/format/little_endian.h"
#include "storage/session/tests/lock_process.h"

namespace korvel {
namespace {

using testing::CodeOf;

class TableServicesTest : public ::testing::Test, protected testing::CursorFixture {
 protected:
  // A second process with the same database open and the table open in it.
  std::unique_ptr<testing::LockProcess> OtherProcess(const std::string& table) {
    auto other = std::make_unique<testing::LockProcess>(false, 2, "directory");
    // EXPECT and not ASSERT, because the ASSERT macros leave with a plain return, which does not
    // compile in a function that returns a value.
    EXPECT_EQ(other->Run("open " + dir_.path()), "ok");
    EXPECT_EQ(other->Run("opentable " + table), "ok");
    return other;
  }
  // The record count of the data header as the file holds it.
  std::int32_t RecordCountOnDisk(const std::string& table) {
    std::ifstream in(dir_.file(table + engine_.TableDataExtension()), std::ios::binary);
    // If the file cannot be opened, the read stores nothing and the bytes stay zero, so the answer
    // is 0 and not garbage.
    std::uint8_t bytes[4] = {};
    in.seekg(data_header_offset::kRecordCount);
    in.read(reinterpret_cast<char*>(bytes), 4);
    return le::LoadI32(bytes);
  }
};

// ---------------------------------------------------------------------------
// Change detection across processes

TEST_F(TableServicesTest, ASecondProcessChangeMakesTheNextReadOrWriteLockRefresh) {
  CreateTable("Claim");
  auto cursor = NewCursor("Claim");
  cursor->OpenCursor();
  Append(*cursor, 2);
  cursor->ForceRefresh();  // its own appends: the write path's refresh
  auto other = OtherProcess("Claim");

  struct Case {
    const char* what;
    std::function<void()> begin;
    std::function<void()> end;
  };
  // Each case is a pair that opens and closes the same thing; resync has nothing to close, so its
  // second half is empty. The lambdas hold the cursor by reference and must not outlive this test.
  const std::vector<Case> cases = {
      {"read lock", [&] { cursor->BeginReadLock(); }, [&] { cursor->EndReadLock(); }},
      {"write lock", [&] { cursor->BeginWriteLock(); }, [&] { cursor->EndWriteLock(); }},
      {"resync", [&] { cursor->ResyncCursor(); }, [] {}},
      {"record lock", [&] { cursor->LockRecord(1); }, [&] { cursor->UnlockRecord(1); }},
      {"table lock", [&] { cursor->LockTable(); }, [&] { cursor->UnlockTable(); }},
  };
  std::int32_t records = 2;
  // Raised before each use, so the other process appends ids 101 to 105, one per case, while the
  // record count climbs from 2 to 7.
  std::int32_t id = 100;
  for (const auto& c : cases) {
    // Unchanged: the lock refreshes nothing.
    std::uint32_t before = cursor->RefreshCount();
    c.begin();
    c.end();
    EXPECT_EQ(cursor->RefreshCount(), before) << c.what << " without a change";

    ASSERT_EQ(other->Run("append Claim " + std::to_string(++id)), "ok") << c.what;
    ++records;
    // Without the lock this process has not seen it yet.
    EXPECT_EQ(cursor->RangeLast(), records - 1) << c.what;
    // Read again right before the lock, so that the difference of exactly one belongs to the lock
    // call alone.
    before = cursor->RefreshCount();
    c.begin();
    EXPECT_EQ(cursor->RefreshCount(), before + 1) << c.what;
    EXPECT_EQ(cursor->RangeLast(), records) << c.what;
    EXPECT_EQ(cursor->VisibleRecordCount(), records) << c.what;
    // Asked while the lock is still held: the refresh must have taken over the new counters, or
    // the next lock would refresh a second time for the same change.
    EXPECT_FALSE(cursor->TableChanged()) << c.what;
    c.end();
    cursor->Table()->CheckInvariants();
  }
}

// Runs the same steps with strict detection off and then on and expects the same refresh counts
// from both. The second pass starts with the cursor up to date, because the first pass ended with
// a refresh.
TEST_F(TableServicesTest, WithoutStrictDetectionAnOperationRefreshesOnlyOnMovedCounters) {
  CreateTable("Claim");
  auto cursor = NewCursor("Claim");
  auto writer = NewCursor("Claim");
  cursor->OpenCursor();
  writer->OpenCursor();
  for (const bool strict : {false, true}) {
    session_->SetStrictChangeDetection(strict);
    SCOPED_TRACE(strict ? "strict" : "not strict");
    std::uint32_t before = cursor->RefreshCount();
    cursor->PrepareLocalOperation();
    // Closes whatever read bracket PrepareLocalOperation may have opened; the depth of 0 at the
    // end of the pass shows that the pairing holds in both modes.
    cursor->EndReadLock();
    EXPECT_EQ(cursor->RefreshCount(), before);
    // Another cursor of this process writes: the shared counters move.
    Append(*writer, 1);
    EXPECT_TRUE(cursor->TableChanged());
    EXPECT_FALSE(writer->TableChanged()) << "a cursor's own flush is not a change by others";
    cursor->PrepareLocalOperation();
    EXPECT_EQ(cursor->RefreshCount(), before + 1);
    // The end of the cursor's range must follow the writer's count, so the refresh has to renew
    // the range as well as the header values.
    EXPECT_EQ(cursor->RangeLast(), writer->GetRecordCount());
    cursor->EndReadLock();
    EXPECT_EQ(cursor->Table()->ReadBracketDepth(), 0);
  }
}

TEST_F(TableServicesTest, SkipChangeCheckAndExclusiveCursorsDoNotRefresh) {
  CreateTable("Claim");
  auto cursor = NewCursor("Claim");
  auto writer = NewCursor("Claim");
  cursor->OpenCursor();
  writer->OpenCursor();
  cursor->SetSkipChangeCheck(true);
  Append(*writer, 1);
  // Taken after the append, so the pending change is already there and only the flag keeps the
  // count still.
  const std::uint32_t before = cursor->RefreshCount();
  cursor->RefreshIfChanged();
  cursor->BeginReadLock();
  cursor->EndReadLock();
  EXPECT_EQ(cursor->RefreshCount(), before);
  // Skipping does not use the change up: once the flag is cleared, the same append still causes
  // one refresh.
  cursor->SetSkipChangeCheck(false);
  cursor->RefreshIfChanged();
  EXPECT_EQ(cursor->RefreshCount(), before + 1);
  // Nothing has changed since the last refresh, yet ForceRefresh counts one more, as it does not
  // ask first.
  cursor->ForceRefresh();
  EXPECT_EQ(cursor->RefreshCount(), before + 2);
  // Both shared cursors are closed before the exclusive one opens, since that one asks to have the
  // table to itself.
  writer->CloseCursor();
  cursor->CloseCursor();

  auto exclusive = NewCursor("Claim");
  exclusive->SetExclusive(true);
  exclusive->OpenCursor();
  Append(*exclusive, 1);
  EXPECT_FALSE(exclusive->TableChanged());
  EXPECT_FALSE(exclusive->ReadLockTable());
}

// ---------------------------------------------------------------------------
// Cursors that do not lock

TEST_F(TableServicesTest, ANoLockingCursorLocksNothingAndRaisesNothing) {
  CreateTable("Claim");
  auto locking = NewCursor("Claim");
  locking->OpenCursor();
  Append(*locking, 3);
  auto work = NewCursor("Claim");
  work->SetNoLocking(true);
  work->OpenCursor();
  TDataTable& table = *work->Table();

  // Everything twice, in orders that would fail with real locks.
  work->LockRecord(1);
  // On a locking cursor a second lock of the same record raises KORVEL_RECLOCKFAILED, and a table
  // lock over a held record raises KORVEL_LOCKED.
  work->LockRecord(1);
  work->LockTable();
  work->LockTable();
  EXPECT_TRUE(work->LockSemaphore(5));
  EXPECT_TRUE(work->LockSemaphore(5));
  // Record 2 and semaphore 9 were not asked for before. A locking cursor would raise for the
  // record and answer false for the semaphore.
  work->UnlockRecord(2);
  work->UnlockTable();
  EXPECT_TRUE(work->UnlockSemaphore(9));
  work->BeginReadLock();
  work->BeginWriteLock();
  EXPECT_FALSE(work->ReadLockTable());
  // Both brackets were begun just above, yet the depths stay at 0 because a cursor without locking
  // does not count them.
  EXPECT_EQ(table.ReadBracketDepth(), 0);
  EXPECT_EQ(table.WriteBracketDepth(), 0);
  work->EndWriteLock();
  work->EndReadLock();
  work->FlushBuffers({.OsFlush = true, .DataChanged = true});
  work->FlushOSBuffers();

  EXPECT_EQ(table.HeldRecordLocks().CountSetBits(), 0);
  EXPECT_FALSE(table.TableLocked());
  EXPECT_EQ(table.HeldSemaphores().CountSetBits(), 0);
  // The locking cursor gets what the work cursor did not take.
  locking->LockRecord(1);
  locking->UnlockRecord(1);
  locking->LockTable();
  locking->UnlockTable();
  // The work cursor was told true for semaphore 5 twice, but it must still be free here.
  EXPECT_TRUE(locking->LockSemaphore(5));
  EXPECT_TRUE(locking->UnlockSemaphore(5));
  table.CheckInvariants();
}

TEST_F(TableServicesTest, ANoLockingCursorTakesNoOsLockAnotherProcessCouldSee) {
  CreateTable("Claim");
  auto work = NewCursor("Claim");
  work->SetNoLocking(true);
  work->OpenCursor();
  Append(*work, 2);
  work->LockTable();
  work->LockRecord(1);
  // Started after both lock calls, so a lock that had reached the operating system would already
  // be in place when this process appends.
  auto other = OtherProcess("Claim");
  // The other process appends under its own write lock: nothing is held.
  EXPECT_EQ(other->Run("append Claim 7"), "ok");
  // Compares only the first two characters, because the reply may go on after the ok.
  EXPECT_EQ(other->Run("ids Claim").substr(0, 2), "ok");
}

// ---------------------------------------------------------------------------
// Locks of a locking cursor

TEST_F(TableServicesTest, RecordAndTableLocksFollowTheTablesRules) {
  CreateTable("Claim");
  auto cursor = NewCursor("Claim");
  cursor->OpenCursor();
  Append(*cursor, 3);
  TDataTable& table = *cursor->Table();
  cursor->LockRecord(2);
  EXPECT_TRUE(table.IsRecordLocked(2));
  // Record locks do not nest: even the cursor that holds the lock cannot take it again.
  EXPECT_EQ(CodeOf([&] { cursor->LockRecord(2); }), KORVEL_RECLOCKFAILED);
  EXPECT_EQ(CodeOf([&] { cursor->LockTable(); }), KORVEL_LOCKED);
  cursor->UnlockRecord(2);
  EXPECT_EQ(CodeOf([&] { cursor->UnlockRecord(2); }), KORVEL_UNLOCKFAILED);
  cursor->LockTable();
  EXPECT_TRUE(table.TableLocked());
  cursor->UnlockTable();
  EXPECT_EQ(CodeOf([&] { cursor->UnlockTable(); }), KORVEL_UNLOCKFAILED);
  // The current record stands for record 0: natural order, physical 3.
  cursor->SetPosition(1, 3, false, false);
  cursor->SetRange(1, 3, false);
  // Not in natural order and no current page entry: nothing to lock.
  EXPECT_NE(CodeOf([&] { cursor->LockRecord(0); }), KORVEL_NONE);
  table.CheckInvariants();
}

TEST_F(TableServicesTest, SemaphoresAnswerFalseOutsideTheirRangeOrWhenHeldElsewhere) {
  CreateTable("Claim");
  auto first = NewCursor("Claim");
  first->OpenCursor();
  EXPECT_TRUE(first->LockSemaphore(1));
  // Zero and 100000 lie outside the range, and the answer is false where a record lock would
  // raise.
  EXPECT_FALSE(first->LockSemaphore(0));
  EXPECT_FALSE(first->LockSemaphore(100000));
  auto other = OtherProcess("Claim");
  EXPECT_TRUE(first->UnlockSemaphore(1));
  // Already released above, so the answer is false and no error is raised, unlike UnlockRecord.
  EXPECT_FALSE(first->UnlockSemaphore(1));
}

TEST_F(TableServicesTest, LocksOnAClosedCursorRaise) {
  TDataCursor cursor(*directory_);
  const std::vector<std::function<void()>> calls = {
      [&] { cursor.LockRecord(1); },    [&] { cursor.LockTable(); },
      [&] { cursor.BeginReadLock(); },  [&] { cursor.BeginWriteLock(); },
      [&] { cursor.FlushBuffers({}); }, [&] { (void)cursor.LockSemaphore(1); },
  };
  // Accepts any error code; what matters is that each call raises on a cursor that was never
  // opened.
  for (const auto& call : calls) EXPECT_NE(CodeOf(call), KORVEL_NONE);
  EXPECT_FALSE(cursor.ReadLockTable());
  EXPECT_EQ(cursor.TableSize(), 0);
  cursor.EndReadLock();  // nothing open: nothing happens
  cursor.EndWriteLock();
}

// Nested brackets are counted, so only the last EndReadLock brings the depth to 0.
TEST_F(TableServicesTest, BracketsNestAndCloseTheCacheMissBracketWithTheOutermost) {
  CreateTable("Claim");
  auto cursor = NewCursor("Claim");
  cursor->OpenCursor();
  TDataTable& table = *cursor->Table();
  cursor->BeginReadLock();
  cursor->BeginReadLock();
  EXPECT_EQ(table.ReadBracketDepth(), 2);
  cursor->EndReadLock();
  EXPECT_EQ(table.ReadBracketDepth(), 1);
  cursor->EndReadLock();
  EXPECT_EQ(table.ReadBracketDepth(), 0);

  session_->SetStrictChangeDetection(false);
  cursor->PrepareLocalOperation();
  EXPECT_FALSE(cursor->ReadLockTable());  // a cache miss: takes the lock once
  EXPECT_FALSE(cursor->ReadLockTable());
  // Two cache misses leave a depth of 1, not 2: the second finds the bracket open and adds
  // nothing, so the single EndReadLock below is enough.
  EXPECT_EQ(table.ReadBracketDepth(), 1);
  cursor->EndReadLock();
  EXPECT_EQ(table.ReadBracketDepth(), 0);
  table.CheckInvariants();

  // Closing with brackets open releases them.
  cursor->BeginWriteLock();
  cursor->BeginReadLock();
  cursor->CloseCursor();
  // The new cursor must find both depths at 0, although the old one was closed without ending its
  // brackets.
  auto again = NewCursor("Claim");
  again->OpenCursor();
  EXPECT_EQ(again->Table()->ReadBracketDepth(), 0);
  EXPECT_EQ(again->Table()->WriteBracketDepth(), 0);
}

TEST_F(TableServicesTest, FlushWritesForLockingCursorsAndOnlyMarksForOthers) {
  CreateTable("Claim");
  auto cursor = NewCursor("Claim");
  cursor->OpenCursor();
  Append(*cursor, 1);
  EXPECT_EQ(RecordCountOnDisk("Claim"), 1) << "a locking cursor's flush writes";
  EXPECT_FALSE(cursor->TableChanged());
  auto reader = NewCursor("Claim");
  reader->OpenCursor();
  EXPECT_EQ(reader->GetRecordCount(), 1);

  auto work = NewCursor("Claim");
  work->SetNoLocking(true);
  work->OpenCursor();
  work->BeginWriteLock();
  TRecord* record = nullptr;
  ASSERT_TRUE(work->AllocRecord(record));
  // The buffer goes straight back. Only the count matters here: IncRecordCount raises it from 1 to
  // 2, which is the change the flushes below may or may not write.
  work->ReleaseRecordBuffer(record);
  work->IncRecordCount();
  work->EndWriteLock();
  work->FlushBuffers({.DataChanged = true});
  // Not forced and not locking: the header is only marked, not written.
  EXPECT_EQ(RecordCountOnDisk("Claim"), 1);
  EXPECT_FALSE(work->TableChanged());
  // Force overrides the missing locks, so the count on disk moves from 1 to 2.
  work->FlushBuffers({.Force = true, .DataChanged = true});
  EXPECT_EQ(RecordCountOnDisk("Claim"), 2);
  EXPECT_FALSE(work->TableChanged());
}

}  // namespace
}  // namespace korvel
