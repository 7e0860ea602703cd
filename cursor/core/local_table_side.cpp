// A local cursor's side, its records: the table's locks and flushing,
// positioning and reading, key search and ranges, record blocks and record
// writes. Every positioning operation runs inside the cursor's read
// bracket (InLocalOperation); the steps are the navigation unit's.

#include "cursor/core/local_table_side.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/fields/field_values.h"
#include "cursor/navigation/navigation_support.h"
#include "cursor/writes/record_writes.h"
#include "cursor/writes/write_locks.h"
#include "storage/format/little_endian.h"
#include "storage/session/data_session.h"

namespace korvel {

// The caller owns the returned side. The side keeps working on the cursor given here, so it must
// not be used once that cursor is gone.
std::unique_ptr<ICursorTableSide> MakeLocalTableSide(TDataCursor& cursor) {
  return std::make_unique<TLocalTableSide>(cursor);
}

ICursorTableSide& TableSideOf(const TDataCursor& cursor) { return TLocalTableSide::SideOf(cursor); }

// Dereferences side_ without a test, so the cursor must already have its side when this is called.
ICursorTableSide& TLocalTableSide::SideOf(const TDataCursor& cursor) { return *cursor.side_; }

bool TLocalTableSide::Remote() const { return false; }

// ---- Table services and locks.

void TLocalTableSide::Resync() {
  // Nothing is read between the two calls: whatever catching up takes place comes from taking and
  // releasing the read lock.
  cursor_.BeginReadLock();
  cursor_.EndReadLock();
}

void TLocalTableSide::FlushBuffers(const TFlushFlags& flags) {
  TDataTable& table = cursor_.OpenTable();
  // With Force or active locking the buffers are flushed now. Otherwise the headers are only
  // marked as changed and OsFlush has no effect. Mind the argument order: FlushBuffers takes the
  // blob flag before the index flag, MarkHeadersChanged the other way round.
  if (flags.Force || cursor_.LockingActive()) {
    table.FlushBuffers(false, flags.DataChanged, flags.OsFlush, flags.BlobsChanged,
                       flags.IndexChanged);
  } else {
    table.MarkHeadersChanged(flags.DataChanged, flags.IndexChanged, flags.BlobsChanged);
  }
  // The cursor's own writes must not look like another's.
  cursor_.SaveChangeCounters();
}

void TLocalTableSide::FlushOSBuffers() { cursor_.OpenTable().FlushFilesToDisk(); }

void TLocalTableSide::LockRecord(std::int32_t physicalRecord) {
  TDataTable& table = cursor_.OpenTable();
  // Without active locking there is neither a lock nor a refresh. The unlock methods make the same
  // test, so lock and unlock calls stay paired whatever the mode.
  if (!cursor_.LockingActive()) return;
  // Zero stands for the record the cursor is on. UnlockRecord does no such translation and passes
  // its number on as given.
  const std::int32_t n = physicalRecord == 0 ? cursor_.CurrentPhysicalRecord() : physicalRecord;
  // Each cursor owns its record locks: another cursor of this directory is
  // refused as another process would be.
  const bool changed = table.LockRecord(n, &cursor_);
  // Refreshing comes after locking because only then is it known whether the table changed, and
  // the cursor's view must be brought up to date before the caller relies on it.
  cursor_.RefreshAfterLock(changed);
}

void TLocalTableSide::UnlockRecord(std::int32_t physicalRecord, bool /*localOnly*/) {
  TDataTable& table = cursor_.OpenTable();
  if (!cursor_.LockingActive()) return;
  table.UnlockRecord(physicalRecord, &cursor_);
}

bool TLocalTableSide::HoldsRecordLock(std::int32_t physicalRecord) const {
  // Uses Table() and a null test where the locking methods use OpenTable(), so a cursor without a
  // table simply answers false. The cursor is passed as the owner: a lock held by another cursor
  // does not count.
  const TDataTable* table = cursor_.Table();
  return table != nullptr && table->IsRecordLockedBy(physicalRecord, &cursor_);
}

void TLocalTableSide::LockTable() {
  TDataTable& table = cursor_.OpenTable();
  if (!cursor_.LockingActive()) return;
  // Unlike a record lock, the table lock is requested without naming this cursor as the owner.
  const bool changed = table.LockTable();
  cursor_.RefreshAfterLock(changed);
}

void TLocalTableSide::UnlockTable() {
  TDataTable& table = cursor_.OpenTable();
  if (!cursor_.LockingActive()) return;
  table.UnlockTable();
}

bool TLocalTableSide::LockSemaphore(std::int32_t number) {
  TDataTable& table = cursor_.OpenTable();
  // Without active locking the semaphore is reported as taken though nothing was locked, so true
  // does not prove exclusive access in that mode.
  if (!cursor_.LockingActive()) return true;
  return table.LockSemaphore(number);
}

bool TLocalTableSide::UnlockSemaphore(std::int32_t number) {
  TDataTable& table = cursor_.OpenTable();
  if (!cursor_.LockingActive()) return true;
  return table.UnlockSemaphore(number);
}

std::int64_t TLocalTableSide::TableSize() {
  TDataTable* table = cursor_.Table();
  if (!cursor_.IsOpen() || table == nullptr) return 0;
  // The guard spans all three size calls, so the sum describes one state of the data, index and
  // blob files. A closed cursor has returned 0 before this point.
  TTableLockGuard guard(*table);
  return table->GetDataFileSize() + table->GetIndexFileSize() + table->GetBlobFileSize();
}

void TLocalTableSide::ReadTextIndexParams() { cursor_.ReadTextIndexParams(); }

// ---- Positioning and reading.

void TLocalTableSide::SetToBegin() {
  // Finds the first visible record, then steps back off it, leaving the cursor in front of the
  // first record so that GetNextRecord returns that one. The emptiness test sits between the two
  // halves because an empty set offers no record to step from.
  TDataCursor& c = cursor_;
  InLocalOperation(c, [&] {
    // When the cursor already stands on the range's first record, clearing the end marks replaces
    // the search done by GoFirst.
    if (StandsOnRangeFirst(c)) {
      c.navigation_.MarkEnds(false, false);
    } else {
      c.GoFirst();
    }
    c.FetchCurrentRecord(kReadDirectionForward);
    c.SettleOnVisible(kReadDirectionForward);
    if (c.Position().Empty()) return;
    c.SkipRecords(-1);
    c.FetchCurrentRecord(kReadDirectionBackward);
    c.SettleOnVisible(kReadDirectionBackward);
  });
}

void TLocalTableSide::SetToEnd() {
  TDataCursor& c = cursor_;
  InLocalOperation(c, [&] {
    // The mirror of SetToBegin: settle on the last visible record, then step past it, so that
    // GetPriorRecord returns the last record.
    c.GoLast();
    c.FetchCurrentRecord(kReadDirectionBackward);
    c.SettleOnVisible(kReadDirectionBackward);
    if (c.Position().Empty()) return;
    c.SkipRecords(1);
    c.FetchCurrentRecord(kReadDirectionForward);
    c.SettleOnVisible(kReadDirectionForward);
  });
}

bool TLocalTableSide::SetToRecNo(std::int32_t n) {
  TDataCursor& c = cursor_;
  return InLocalOperation(c, [&] {
    c.GotoLogicalRecord(n);
    // The end marks are saved before the fetch, since fetching and settling may move the cursor
    // and alter them. They are put back below once a record is found.
    const bool bof = c.Position().Bof;
    const bool eof = c.Position().Eof;
    c.FetchCurrentRecord(kReadDirectionForward);
    c.SettleOnVisible(kReadDirectionForward);
    if (c.Position().Empty()) return false;
    // Past either end the cursor rests on the nearest record with that end
    // marked.
    if (bof) c.navigation_.MarkBof(true);
    if (eof) c.navigation_.MarkEof(true);
    // True needs an exact hit inside the set. If record 5 is asked for and settling ends on 6, the
    // result is false and the cursor stays on 6.
    return !c.Position().Bof && !c.Position().Eof && c.CurrentRecordNumber() == n;
  });
}

ErrorCode TLocalTableSide::GetCurRecord(std::uint8_t* buffer, bool lock) {
  TDataCursor& c = cursor_;
  return InLocalOperation(c, [&] {
    // A plain read may move: if the current record is gone or not visible, the cursor settles
    // forward on another one. The locking path below does not settle elsewhere; it either confirms
    // this very record or raises.
    if (!lock) {
      c.FetchCurrentRecord(kReadDirectionNone);
      c.SettleOnVisible(kReadDirectionForward);
      return c.PositionResult(buffer);
    }
    const std::int32_t physical = c.CurrentPhysicalRecord();
    if (physical == 0) return c.PositionResult(buffer);
    // Only the pessimistic protocol takes a lock here. Under any other protocol, asking for a lock
    // comes down to comparing the caller's image with the table.
    const bool pessimistic = c.GetSession().LockProtocol() == kPessimisticLocking;
    if (pessimistic) c.LockRecord(physical);
    // The saved copy is the record as it stands in the table now, read
    // again under the lock: the caller's image must still be that record.
    std::uint8_t* saved = c.WorkRecord(0);
    try {
      int attempt = 0;
      // A fetch that fails is repeated. Up to kMaxNavigationRestarts failures are tolerated and
      // the next one raises, so a constantly changing record cannot hold the loop forever.
      while (!c.FetchRecordInto(physical, kReadDirectionNone, saved)) {
        if (++attempt > kMaxNavigationRestarts)
          c.RaiseTableError(KORVEL_FILECORRUPT, "the record kept changing while read");
      }
      // The comparison is skipped under the pessimistic protocol when locking is inactive, and
      // also when the caller passes no buffer. Otherwise a differing hash or a freed record raises
      // KORVEL_KEYORRECDELETED.
      const bool check = !pessimistic || c.LockingActive();
      if (check && buffer != nullptr &&
          (TDataCursor::GetRecordHash(buffer) != TDataCursor::GetRecordHash(saved) ||
           TDataCursor::GetRecordStatus(saved) == kRecordFree))
        c.RaiseTableError(KORVEL_KEYORRECDELETED);
    } catch (...) {
      // A failed call must not leave its lock behind. On success the lock stays held for the edit
      // that follows, until UnlockRecord or CancelRecord releases it.
      if (pessimistic) {
        try {
          c.UnlockRecord(physical, true);
        } catch (...) {
          // The change is the error to report.
        }
      }
      throw;
    }
    // The current record is overwritten only after the checks pass, so a refused image is not
    // copied into it. Computed fields are then evaluated on that copy.
    std::memcpy(c.CurrentRecord(), saved, c.RecordSize());
    c.EvaluateComputedFields(c.CurrentRecord());
    return c.PositionResult(buffer);
  });
}

ErrorCode TLocalTableSide::CloneCurRecord(std::uint8_t* buffer) {
  TDataCursor& c = cursor_;
  return InLocalOperation(c, [&] {
    c.FetchCurrentRecord(kReadDirectionNone);
    c.SettleOnVisible(kReadDirectionForward);
    if (c.Position().Empty()) return KORVEL_NOCURRREC;
    // A null buffer turns the call into a test for a current record.
    if (buffer == nullptr) return KORVEL_NONE;
    c.ClearRecordBuffer(buffer);
    std::uint8_t* current = c.CurrentRecord();
    std::vector<std::uint8_t> value;
    // Every own field: a user list shows only some of the record.
    for (std::int32_t n = 1; n <= c.OwnFieldCount(); ++n) {
      const FieldDescriptor& field = c.OwnFieldDef(n).Descriptor;
      // Sized and zeroed anew for each field, so a 4-byte value read after a 20-byte one carries
      // none of the earlier bytes.
      value.assign(TFieldValues::DataSize(field), 0);
      bool isNull = true;
      c.GetOwnFieldValue(n, current, isNull, value.data());
      // A null field is left as ClearRecordBuffer set it.
      if (isNull) continue;
      // A stored blob goes through CloneBlobField instead of having its field value copied. A
      // computed blob is excluded here and takes the ordinary value copy in the last branch.
      if (field.DataType == field_type::kBlob && !field.Computed) {
        c.CloneBlobField(n, current, buffer);
      } else if (field.DataType == field_type::kInteger &&
                 field.SubType == field_subtype::kAutoInc) {
        continue;  // the copy takes a new value when it is written
      } else {
        c.SetOwnFieldValue(n, buffer, true, value.data());
      }
    }
    return KORVEL_NONE;
  });
}

ErrorCode TLocalTableSide::GetNextRecord(std::uint8_t* buffer) {
  TDataCursor& c = cursor_;
  return InLocalOperation(c, [&] {
    // A re-seek that already landed after a vanished record is the step.
    if (c.Position().Bof) {
      if (StandsOnRangeFirst(c)) {
        c.navigation_.MarkEnds(false, false);
      } else {
        c.GoFirst();
      }
    } else if (!c.navigation_.ConsumeLanding(1)) {
      c.SkipRecords(1);
    }
    // Eof is tested twice: the step may run off the end, in which case nothing is fetched, and
    // settling forward may also run off when no later record is visible.
    if (!c.Position().Eof) {
      c.FetchCurrentRecord(kReadDirectionForward);
      c.SettleOnVisible(kReadDirectionForward);
    }
    if (c.Position().Eof) {
      // At the end the buffer is zeroed, so the caller does not mistake the previous record for a
      // new one.
      if (buffer != nullptr) std::memset(buffer, 0, c.RecordSize());
      return KORVEL_EOF;
    }
    return c.PositionResult(buffer);
  });
}

ErrorCode TLocalTableSide::GetPriorRecord(std::uint8_t* buffer) {
  TDataCursor& c = cursor_;
  return InLocalOperation(c, [&] {
    // The mirror of GetNextRecord: behind the last record, the prior one is the last itself, so
    // GoLast replaces the step. A landing already made backward likewise counts as the step.
    if (c.Position().Eof) {
      c.GoLast();
    } else if (!c.navigation_.ConsumeLanding(-1)) {
      c.SkipRecords(-1);
    }
    if (!c.Position().Bof) {
      c.FetchCurrentRecord(kReadDirectionBackward);
      c.SettleOnVisible(kReadDirectionBackward);
    }
    if (c.Position().Bof) {
      if (buffer != nullptr) std::memset(buffer, 0, c.RecordSize());
      return KORVEL_BOF;
    }
    return c.PositionResult(buffer);
  });
}

void TLocalTableSide::SetToCursor(TDataCursor& other) {
  TDataCursor& c = cursor_;
  InLocalOperation(c, [&] {
    bool found = false;
    // Both cursors must share the same table object, and the other must not be empty. Otherwise
    // found stays false and the call ends in KORVEL_RECNOTFOUND.
    if (&other.OpenTable() == &c.OpenTable() && !(other.IsBOF() && other.IsEOF())) {
      if (c.IsNaturalOrder()) {
        // Natural order: the other cursor's physical record.
        const std::int32_t target = other.CurrentPhysicalRecord();
        if (target > 0) {
          c.GotoPhysicalRecord(target);
          c.NearestVisiblePhysical();
          // The search for a visible record may leave the target. If record 7 is hidden and the
          // cursor lands on 8, the other cursor's record was not found.
          found = c.Position().Physical == target && !c.Position().Empty();
        }
      } else {
        found = c.IndexSeekRecordOf(other.CurrentRecord());
      }
    }
    // Done even when nothing was found, so the cursor has a settled position before the error is
    // raised.
    c.FetchCurrentRecord(kReadDirectionForward);
    c.SettleOnVisible(kReadDirectionForward);
    if (!found || c.Position().Empty()) c.RaiseTableError(KORVEL_RECNOTFOUND);
  });
}

bool TLocalTableSide::SetToBookmark(const std::uint8_t* bookmark, bool exact, bool keepLock) {
  TDataCursor& c = cursor_;
  auto position = [&] {
    if (c.IsNaturalOrder()) {
      // In natural order the bookmark begins with the physical record number as a 32-bit
      // little-endian integer. The exact flag matters only to the index seek.
      const std::int32_t target = le::LoadI32(bookmark);
      c.GotoPhysicalRecord(target);
      c.NearestVisiblePhysical();
    } else {
      c.IndexSeekBookmark(bookmark, !exact);
    }
    c.FetchCurrentRecord(kReadDirectionForward);
    c.SettleOnVisible(kReadDirectionForward);
    if (c.Position().Empty()) return false;
    // Success is judged from where the cursor finally settled: a fresh bookmark is compared with
    // the given one. A near landing returns false but leaves the cursor there.
    std::vector<std::uint8_t> now(static_cast<std::size_t>(c.GetBookmarkSize()));
    c.GetBookmark(now.data());
    return c.CompareBookmarks(now.data(), bookmark) == 0;
  };
  // With keep-lock the caller already holds the table: this call takes no
  // bracket and so releases none of the caller's.
  if (keepLock) return position();
  return InLocalOperation(c, position);
}

std::int32_t TLocalTableSide::BookmarkRecord() const { return cursor_.CurrentPhysicalRecord(); }

// ---- Key search and ranges.

bool TLocalTableSide::FindKey(bool keyGiven, const std::uint8_t* source, std::uint8_t* recordOut,
                              std::uint16_t partialLength, bool nearest, std::int32_t fieldCount) {
  return cursor_.FindLocalKey(keyGiven, source, recordOut, partialLength, nearest, fieldCount);
}

void TLocalTableSide::SetKeyRange(bool keyGiven, const std::uint8_t* start,
                                  std::int32_t startFieldCount, const std::uint8_t* end,
                                  std::int32_t endFieldCount) {
  // The final argument is the sole difference between this call and the one in SetKeyRangeAtBegin.
  cursor_.SetLocalKeyRange(keyGiven, start, startFieldCount, end, endFieldCount, false);
}

void TLocalTableSide::SetKeyRangeAtBegin(bool keyGiven, const std::uint8_t* start,
                                         std::int32_t startFieldCount, const std::uint8_t* end,
                                         std::int32_t endFieldCount) {
  cursor_.SetLocalKeyRange(keyGiven, start, startFieldCount, end, endFieldCount, true);
}

void TLocalTableSide::CancelKeyRange() {
  TDataCursor& c = cursor_;
  InLocalOperation(c, [&] {
    // The range must be cleared before the rebuild, which would otherwise still see it. The cursor
    // then keeps its place, except in an index order whose tree position is no longer valid, where
    // it goes to the first record.
    c.ClearRange();
    c.RebuildRangeAndFilters();
    if (!c.IsNaturalOrder() && !c.Position().Tree.Valid()) c.GoFirst();
    c.FetchCurrentRecord(kReadDirectionForward);
    c.SettleOnVisible(kReadDirectionForward);
  });
}

bool TLocalTableSide::LocateRecord(std::int16_t fieldCount, const std::int16_t* fieldNumbers,
                                   std::uint8_t* recordOut, std::uint16_t partialLength,
                                   bool caseInsensitive, const std::uint8_t* record) {
  TDataCursor& c = cursor_;
  // Returns before the bracket is entered, so missing arguments leave the cursor where it was.
  if (record == nullptr || fieldNumbers == nullptr) return false;
  // The user's field numbers as the indexes and filters number them.
  std::vector<std::int16_t> own(fieldNumbers,
                                fieldNumbers + std::max<std::int16_t>(fieldCount, 0));
  for (std::int16_t& n : own) n = static_cast<std::int16_t>(c.OwnFieldNumber(n));
  return InLocalOperation(c, [&] {
    std::uint8_t slot = 0;
    const bool indexed = c.FindIndexForFields(fieldCount, own.data(), caseInsensitive, slot);
    // With an active range, an index is used only if it is the cursor's own. For a range on slot 2
    // and a matching index in slot 0, the search goes by filter; without a range, slot 0 would
    // serve.
    if (indexed && (!c.range_.Active() || slot == c.IndexSlot()))
      return c.LocateByIndex(slot, fieldCount, recordOut, partialLength, record);
    return c.LocateByFilter(fieldCount, own.data(), recordOut, partialLength, caseInsensitive,
                            record);
  });
}

// ---- Record blocks (blocks/record_blocks.h).

TBlockRead TLocalTableSide::ReadFirstRecordBlock(std::int32_t count, std::uint8_t* records,
                                                 std::uint8_t* bookmarks) {
  // The helper object lives for this one call, so nothing can be carried from block to block
  // inside it. The other block methods work the same way.
  return TRecordBlocks(cursor_).ReadFirst(count, records, bookmarks);
}

TBlockRead TLocalTableSide::ReadNextRecordBlock(std::int32_t count, std::uint8_t* records,
                                                std::uint8_t* bookmarks) {
  return TRecordBlocks(cursor_).ReadNext(count, records, bookmarks);
}

TBlockRead TLocalTableSide::ReadPriorRecordBlock(std::int32_t count, std::uint8_t* records,
                                                 std::uint8_t* bookmarks) {
  return TRecordBlocks(cursor_).ReadPrior(count, records, bookmarks);
}

TBlockRead TLocalTableSide::ReadLastRecordBlock(std::int32_t count, std::uint8_t* records,
                                                std::uint8_t* bookmarks) {
  return TRecordBlocks(cursor_).ReadLast(count, records, bookmarks);
}

TBlockRead TLocalTableSide::ReadAbsoluteRecordBlock(std::int32_t recordNumber, std::int32_t count,
                                                    std::uint8_t* records,
                                                    std::uint8_t* bookmarks) {
  return TRecordBlocks(cursor_).ReadAbsolute(recordNumber, count, records, bookmarks);
}

TBlockRead TLocalTableSide::ReadBookmarkRecordBlock(std::int32_t offset,
                                                    const std::uint8_t* bookmark,
                                                    bool returnToBookmark, std::int32_t count,
                                                    std::uint8_t* records,
                                                    std::uint8_t* bookmarks) {
  return TRecordBlocks(cursor_).ReadBookmark(offset, bookmark, returnToBookmark, count, records,
                                             bookmarks);
}

void TLocalTableSide::RefreshRecordBlock(std::int32_t count, std::uint8_t* records,
                                         std::uint8_t* bookmarks) {
  TRecordBlocks(cursor_).Refresh(count, records, bookmarks);
}

std::int32_t TLocalTableSide::AddRecordBlock(std::span<const TBlockFieldValue> values,
                                             std::uint8_t* bookmarkOut, std::uint8_t* record) {
  return TRecordBlocks(cursor_).Add(values, bookmarkOut, record);
}

std::int32_t TLocalTableSide::UpdateRecordBlock(std::span<const TBlockFieldValue> values,
                                                const std::uint8_t* bookmark,
                                                std::uint8_t* record) {
  return TRecordBlocks(cursor_).Update(values, bookmark, record);
}

std::int32_t TLocalTableSide::DeleteRecordBlock(std::int32_t count, const std::uint8_t* bookmarks,
                                                std::uint8_t* records) {
  return TRecordBlocks(cursor_).Delete(count, bookmarks, records);
}

// ---- Record writes (writes/record_writes.h).

void TLocalTableSide::AppendRecord(std::uint8_t* buffer, bool resync, bool keepRecordNumber,
                                   bool keepAutoInc, bool skipUniqueChecks, bool computeHash) {
  // The result is unused: the call comes first so that, should opening the table raise, no write
  // has begun. Modify and delete do the same.
  cursor_.OpenTable();
  TRecordWrites(cursor_).Append(buffer, resync, keepRecordNumber, keepAutoInc, skipUniqueChecks,
                                computeHash);
}

void TLocalTableSide::ModifyRecord(std::uint8_t* buffer, bool releaseLock, bool skipUniqueChecks,
                                   bool resync) {
  cursor_.OpenTable();
  TRecordWrites(cursor_).Modify(buffer, releaseLock, skipUniqueChecks, resync);
}

void TLocalTableSide::DeleteRecord(const std::uint8_t* record, bool resync) {
  cursor_.OpenTable();
  TRecordWrites(cursor_).Delete(record, resync);
}

void TLocalTableSide::CancelRecord() {
  TDataCursor& c = cursor_;
  if (c.Table() == nullptr) return;
  const std::int32_t n = c.CurrentPhysicalRecord();
  // Releases the lock that a locking GetCurRecord may have left. The ownership test comes last and
  // keeps a cancel without a held lock from unlocking anything.
  if (c.GetSession().LockProtocol() == kPessimisticLocking && n > 0 && CursorLocks(c) &&
      c.HoldsRecordLock(n)) {
    c.UnlockRecord(n, true);
  }
  // Work record 0 is where the locking GetCurRecord read its saved copy. It is cleared under every
  // protocol, whether or not a lock was released.
  c.ClearRecordBuffer(c.WorkRecord(0));
}

}  // namespace korvel
