// Record blocks over one cursor: the fills, the refresh and the three block
// writes.

#include "cursor/blocks/record_blocks.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "cursor/core/data_cursor.h"
#include "cursor/fields/field_values.h"
#include "storage/engine/engine_error.h"
#include "storage/format/little_endian.h"
#include "storage/session/data_session.h"

namespace korvel {

namespace {

// Moves records between the caller's arrays and one cursor, whose single position is shared by all
// calls. The reads place the cursor, or leave it where the last call did, and then run ForwardFill
// or BackwardFill. Add and Update put the field values into the record through ApplyValues before
// the cursor stores it. Refresh and the writes turn an engine error into an outcome in the entry's
// own buffer, so that one bad entry does not end a batch, while the reads let errors through to
// the caller.
bool IsBlobField(const FieldDescriptor& field) {
  return field.DataType == field_type::kBlob && !field.Computed;
}

}  // namespace

std::size_t TRecordBlocks::RecordSize() const { return cursor_.RecordSize(); }

std::size_t TRecordBlocks::BookmarkSize() const {
  return static_cast<std::size_t>(cursor_.GetBookmarkSize());
}

// Overwrites the first five bytes of the record, so it has to run after the last step that reads
// or fills the buffer. A gone record with code 8708 (hex 2204) gives the bytes 01 04 22 00 00.
void TRecordBlocks::SetOutcome(std::uint8_t* record, std::uint8_t state, ErrorCode code) {
  record[0] = state;
  le::Store32(record + 1, code);
}

// Meaningful only after SetOutcome; before that these four bytes are the record's own number
// field.
ErrorCode TRecordBlocks::OutcomeCode(const std::uint8_t* record) {
  return static_cast<ErrorCode>(le::Load32(record + 1));
}

// Fills from the front, one step forward per entry. When exactly `count` records are left, the
// result is still KORVEL_NONE, and the end is reported only by the next call.
TBlockRead TRecordBlocks::ForwardFill(std::int32_t count, std::uint8_t* records,
                                      std::uint8_t* bookmarks) {
  TBlockRead read;
  const std::size_t size = RecordSize();
  const std::size_t markSize = BookmarkSize();
  for (std::int32_t i = 0; i < count; ++i) {
    std::uint8_t* record = records + static_cast<std::size_t>(i) * size;
    std::uint8_t* mark = bookmarks + static_cast<std::size_t>(i) * markSize;
    // GetNextRecord goes to the first record from BOF, else one forward,
    // and settles on a visible record.
    const ErrorCode code = cursor_.GetNextRecord(record);
    // Either sign ends the fill, and whatever the code was, the caller sees KORVEL_EOF. With count
    // 5 and two records read, i is 2, so three entries are cleared and Count stays 2.
    if (code != KORVEL_NONE || cursor_.IsEOF()) {
      // This entry and every one after it stay cleared.
      const auto rest = static_cast<std::size_t>(count - i);
      std::memset(record, 0, rest * size);
      std::memset(mark, 0, rest * markSize);
      read.Result = KORVEL_EOF;
      break;
    }
    // Taken while the cursor still stands on the record just read; the next pass moves it on.
    cursor_.GetBookmark(mark);
    ++read.Count;
  }
  return read;
}

// Records arrive in descending order, so filling from the last entry down leaves the array
// ascending.
TBlockRead TRecordBlocks::BackwardFill(std::int32_t count, std::uint8_t* records,
                                       std::uint8_t* bookmarks) {
  TBlockRead read;
  const std::size_t size = RecordSize();
  const std::size_t markSize = BookmarkSize();
  std::int32_t filled = 0;
  for (std::int32_t i = count - 1; i >= 0; --i) {
    std::uint8_t* record = records + static_cast<std::size_t>(i) * size;
    std::uint8_t* mark = bookmarks + static_cast<std::size_t>(i) * markSize;
    const ErrorCode code = cursor_.GetPriorRecord(record);
    if (code != KORVEL_NONE || cursor_.IsBOF()) {
      // Clears just this entry, which the failed read may have touched; the entries before it are
      // dealt with by the shift below.
      std::memset(record, 0, size);
      std::memset(mark, 0, markSize);
      read.Result = KORVEL_BOF;
      break;
    }
    cursor_.GetBookmark(mark);
    ++filled;
  }
  // Fewer than asked: the filled entries (at the back) move to the front,
  // in order, and the rest is cleared.
  if (filled < count) {
    // With count 5 and two filled, first is 3: entries 3 and 4 move to 0 and 1, then entries 2 to
    // 4 are cleared. With three filled, source and target share entry 2, which is why this is
    // memmove. With none filled, nothing moves and everything is cleared.
    const auto first = static_cast<std::size_t>(count - filled);
    std::memmove(records, records + first * size, static_cast<std::size_t>(filled) * size);
    std::memmove(bookmarks, bookmarks + first * markSize,
                 static_cast<std::size_t>(filled) * markSize);
    std::memset(records + static_cast<std::size_t>(filled) * size, 0, first * size);
    std::memset(bookmarks + static_cast<std::size_t>(filled) * markSize, 0, first * markSize);
  }
  read.Count = filled;
  return read;
}

TBlockRead TRecordBlocks::ReadFirst(std::int32_t count, std::uint8_t* records,
                                    std::uint8_t* bookmarks) {
  cursor_.SetToBegin();
  return ForwardFill(count, records, bookmarks);
}

// Continues from the cursor's present position, so any call in between that moves the cursor
// changes what is read.
TBlockRead TRecordBlocks::ReadNext(std::int32_t count, std::uint8_t* records,
                                   std::uint8_t* bookmarks) {
  return ForwardFill(count, records, bookmarks);
}

TBlockRead TRecordBlocks::ReadPrior(std::int32_t count, std::uint8_t* records,
                                    std::uint8_t* bookmarks) {
  return BackwardFill(count, records, bookmarks);
}

TBlockRead TRecordBlocks::ReadLast(std::int32_t count, std::uint8_t* records,
                                   std::uint8_t* bookmarks) {
  cursor_.SetToEnd();
  return BackwardFill(count, records, bookmarks);
}

TBlockRead TRecordBlocks::ReadAbsolute(std::int32_t recordNumber, std::int32_t count,
                                       std::uint8_t* records, std::uint8_t* bookmarks) {
  (void)cursor_.SetToRecNo(recordNumber);
  return ForwardFill(count, records, bookmarks);
}

bool TRecordBlocks::OnBookmark(const std::uint8_t* bookmark) {
  return cursor_.SetToBookmark(bookmark, false, false);
}

TBlockRead TRecordBlocks::ReadBookmark(std::int32_t offset, const std::uint8_t* bookmark,
                                       bool returnToBookmark, std::int32_t count,
                                       std::uint8_t* records, std::uint8_t* bookmarks) {
  // A negative count turned into size_t would become a huge length, so the clearing runs only for
  // a positive one.
  if (!OnBookmark(bookmark)) {
    if (count > 0) {
      std::memset(records, 0, RecordSize() * static_cast<std::size_t>(count));
      std::memset(bookmarks, 0, BookmarkSize() * static_cast<std::size_t>(count));
    }
    return TBlockRead{KORVEL_EOF, 0};
  }
  // The caller's bookmark may lie inside the `bookmarks` array, which the fill overwrites, so the
  // way back needs its own copy.
  const std::vector<std::uint8_t> mark(bookmark, bookmark + BookmarkSize());
  // The return sits in a destructor so that it runs both after a normal fill and when the skip or
  // the fill throws. An exception leaving the destructor would end the program, hence the catch of
  // everything.
  struct TReturn {
    TRecordBlocks& blocks;
    const std::vector<std::uint8_t>& mark;
    bool on;
    ~TReturn() {
      if (!on) return;
      try {
        (void)blocks.OnBookmark(mark.data());
      } catch (...) {
        // The read's own outcome is the one to report.
      }
    }
  } back{*this, mark, returnToBookmark};
  // The fill itself moves one record forward, so the skip is one short. Offset 1 skips nothing and
  // starts with the record after the bookmark, offset 0 steps back one to start with the
  // bookmark's own record, and offset 3 skips two.
  if (offset - 1 != 0) cursor_.SkipRecords(offset - 1);
  // Sets the same record numbers and BOF state again, with the last flag forced to false. Keeping
  // BOF matters when the skip went before the first record, as the fill then starts on that
  // record.
  cursor_.SetPosition(cursor_.LogicalRecordNumber(), cursor_.PhysicalRecordNumber(),
                      cursor_.IsBOF(), false);
  return ForwardFill(count, records, bookmarks);
}

void TRecordBlocks::Refresh(std::int32_t count, std::uint8_t* records, std::uint8_t* bookmarks) {
  // Done once before the loop, so that all entries are read against the same resynced state.
  if (!cursor_.GetSession().StrictChangeDetection()) cursor_.ResyncCursor();
  const std::size_t size = RecordSize();
  const std::size_t markSize = BookmarkSize();
  for (std::int32_t i = 0; i < count; ++i) {
    std::uint8_t* record = records + static_cast<std::size_t>(i) * size;
    std::uint8_t* mark = bookmarks + static_cast<std::size_t>(i) * markSize;
    if (!cursor_.SetToBookmark(mark, true, false)) {
      // The buffer is cleared before the outcome goes in, or the outcome would be wiped. The
      // bookmark is left as the caller gave it.
      std::memset(record, 0, size);
      SetOutcome(record, kBlockEntryGone, KORVEL_KEYORRECDELETED);
      continue;
    }
    try {
      (void)cursor_.GetCurRecord(record, false);
      SetOutcome(record, kBlockEntryDone, KORVEL_NONE);
      // The entry gets the bookmark of the position it was read at, replacing the one passed in.
      cursor_.GetBookmark(mark);
    } catch (const EKORVELEngineError& error) {
      SetOutcome(record, kBlockEntryFailed, error.ErrorCode());
    }
  }
}

// Sets every field that is not computed, so a field without a value is emptied and does not keep
// what the record held.
void TRecordBlocks::ApplyValues(std::span<const TBlockFieldValue> values, std::uint8_t* record) {
  // The span needs a slot for each field, computed ones included, because the loop indexes it by
  // field number.
  if (values.size() != cursor_.FieldCount()) {
    cursor_.RaiseTableError(KORVEL_REMOTEINVREQUEST, "field values do not match the fields");
  }
  // Fields are numbered from 1 and the span from 0, hence n - 1 below.
  for (std::int32_t n = 1; n <= cursor_.FieldCount(); ++n) {
    const FieldDescriptor& field = cursor_.FieldDefByNumber(n).Descriptor;
    const TBlockFieldValue& value = values[static_cast<std::size_t>(n - 1)];
    if (field.Computed) continue;
    if (IsBlobField(field)) {
      (void)cursor_.OpenBlob(n, record, false, false, false, TDataCursor::kBlobModeWrite);
      // Emptying first keeps the tail of a longer old value from surviving a shorter new one. A
      // missing value and an empty one both stop here, with size 0.
      cursor_.TruncateBlob(n, record, false, 0);
      if (value.HasValue && !value.Bytes.empty()) {
        cursor_.PutBlob(n, record, false, static_cast<std::int32_t>(value.Bytes.size()),
                        value.Bytes.data(), 0);
      }
      continue;
    }
    if (!value.HasValue) {
      cursor_.SetFieldValue(n, record, false, true, nullptr);
      continue;
    }
    // The value is copied into a buffer of the field's full data size, so
    // a short value never makes the field read past it.
    std::vector<std::uint8_t> data(TFieldValues::DataSize(field), 0);
    // In a field of 4 data bytes, a 2-byte value is followed by two zeros, and a 6-byte value is
    // cut to its first four.
    std::memcpy(data.data(), value.Bytes.data(), std::min(data.size(), value.Bytes.size()));
    cursor_.SetFieldValue(n, record, false, true, data.data());
  }
}

std::int32_t TRecordBlocks::Add(std::span<const TBlockFieldValue> values,
                                std::uint8_t* bookmarkOut, std::uint8_t* record) {
  try {
    ApplyValues(values, record);
    cursor_.AppendRecord(record, true, false, false, false, true);
    // The BLOB buffers are let go before the outcome is written, while the record is still as the
    // append left it.
    cursor_.FreeUnmodifiedBlobs(record);
    SetOutcome(record, kBlockEntryDone, KORVEL_NONE);
    cursor_.GetBookmark(bookmarkOut);
    return 1;
  } catch (const EKORVELEngineError& error) {
    // The clean-up has its own try so that a second error cannot replace the first, whose code
    // goes into the outcome afterwards.
    try {
      cursor_.CancelRecord();
      cursor_.FreeUnmodifiedBlobs(record);
      cursor_.FreeAllBlobs(true);
    } catch (...) {
      // The write's failure is the outcome to report.
    }
    SetOutcome(record, kBlockEntryFailed, error.ErrorCode());
    return 0;
  }
}

std::int32_t TRecordBlocks::Update(std::span<const TBlockFieldValue> values,
                                   const std::uint8_t* bookmark, std::uint8_t* record) {
  if (!cursor_.SetToBookmark(bookmark, true, false)) {
    std::memset(record, 0, RecordSize());
    SetOutcome(record, kBlockEntryGone, KORVEL_KEYORRECDELETED);
    return 0;
  }
  const std::int32_t physical = cursor_.CurrentPhysicalRecord();
  // A lock the caller's cursor holds already is the write's lock: locking
  // again would refuse the cursor its own record, and releasing it would
  // take the caller's lock away.
  const bool callerLock = physical > 0 && cursor_.HoldsRecordLock(physical);
  try {
    if (callerLock) {
      // Under the caller's lock the present record is read into a separate buffer first, because
      // `record` holds what the caller saw and is needed for the comparison. A different hash
      // means the record changed since, and this is raised inside the try, so it ends as a failed
      // entry with 8708 and not as a gone one.
      std::vector<std::uint8_t> now(RecordSize());
      (void)cursor_.GetCurRecord(now.data(), false);
      if (TDataCursor::GetRecordHash(now.data()) != TDataCursor::GetRecordHash(record)) {
        cursor_.RaiseTableError(KORVEL_KEYORRECDELETED);
      }
      // The values go onto the record as just read, not onto the caller's older copy.
      std::memcpy(record, now.data(), RecordSize());
    } else {
      (void)cursor_.GetCurRecord(record, true);
    }
    ApplyValues(values, record);
    // Passing !callerLock releases only a lock this call took itself.
    cursor_.ModifyRecord(record, !callerLock, false, true);
    cursor_.FreeUnmodifiedBlobs(record);
    SetOutcome(record, kBlockEntryDone, KORVEL_NONE);
    return 1;
  } catch (const EKORVELEngineError& error) {
    try {
      // The caller's lock must outlive a failed write, so this branch avoids CancelRecord and
      // drops the open BLOBs and the work record by hand.
      if (callerLock) {
        cursor_.FreeAllBlobs(true);
        cursor_.ClearRecordBuffer(cursor_.WorkRecord(0));
      } else {
        cursor_.CancelRecord();
        cursor_.FreeAllBlobs(true);
      }
    } catch (...) {
      // The write's failure is the outcome to report.
    }
    SetOutcome(record, kBlockEntryFailed, error.ErrorCode());
    return 0;
  }
}

// Each entry is found by its own bookmark and deleted on its own, so a failed one does not stop
// those after it and is not counted.
std::int32_t TRecordBlocks::Delete(std::int32_t count, const std::uint8_t* bookmarks,
                                   std::uint8_t* records) {
  const std::size_t size = RecordSize();
  const std::size_t markSize = BookmarkSize();
  std::int32_t deleted = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    std::uint8_t* record = records + static_cast<std::size_t>(i) * size;
    const std::uint8_t* mark = bookmarks + static_cast<std::size_t>(i) * markSize;
    if (!cursor_.SetToBookmark(mark, true, false)) {
      std::memset(record, 0, size);
      SetOutcome(record, kBlockEntryGone, KORVEL_KEYORRECDELETED);
      continue;
    }
    try {
      cursor_.DeleteRecord(record, true);
      // The next entry positions the cursor by its bookmark anyway, so this step back decides
      // where the cursor stands once the batch is over.
      cursor_.SkipRecords(-1);
      // Both kinds of gone entry have state 1; the code tells them apart, KORVEL_NONE for a record
      // deleted here and 8708 for one that could not be found.
      SetOutcome(record, kBlockEntryGone, KORVEL_NONE);
      ++deleted;
    } catch (const EKORVELEngineError& error) {
      SetOutcome(record, kBlockEntryFailed, error.ErrorCode());
    }
  }
  return deleted;
}

void TRecordBlocks::CheckBlock(const TBlockRead& read, std::int32_t asked,
                               const std::uint8_t* records, const std::uint8_t* bookmarks) const {
  // Tested first because the scan below starts at Count, and a negative value would index in front
  // of the arrays.
  if (read.Count < 0 || read.Count > asked) throw std::logic_error("block: count beyond the ask");
  const std::size_t size = RecordSize();
  const std::size_t markSize = BookmarkSize();
  for (std::int32_t i = read.Count; i < asked; ++i) {
    const std::uint8_t* record = records + static_cast<std::size_t>(i) * size;
    const std::uint8_t* mark = bookmarks + static_cast<std::size_t>(i) * markSize;
    for (std::size_t b = 0; b < size; ++b) {
      if (record[b] != 0) throw std::logic_error("block: entry past the count not cleared");
    }
    for (std::size_t b = 0; b < markSize; ++b) {
      if (mark[b] != 0) throw std::logic_error("block: bookmark past the count not cleared");
    }
  }
}

}  // namespace korvel
