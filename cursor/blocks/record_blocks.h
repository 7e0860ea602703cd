#pragma once

// Record blocks: many records per call on one cursor. A block read fills an
// array of record buffers and an array of bookmarks; a block write adds,
// updates or deletes one record given with its field values; a refresh
// reads a set of records again by their bookmarks. The server answers the
// block requests with these on its own cursor, and the remote cursor
// offers the same calls to its caller.
//
// Layouts (the caller's arrays):
//  - records: `count` buffers of the cursor's RecordSize() back to back;
//  - bookmarks: `count` bookmarks of GetBookmarkSize() back to back, entry i
//    belonging to record i.
// Outcome of the write and refresh entries, in the entry's own record
// buffer: byte 0 the state (0 done, 1 gone, 2 failed), bytes 1-4 (the
// record-number field) the engine error code (8708 for a record that is
// gone).
//
// Invariants (CheckBlock):
//  1. A read never reports more entries than were asked for, and every
//     entry past the count read is cleared.
//  2. A backward read leaves the entries it filled at the front, in
//     ascending order.

#include <cstdint>
#include <span>
#include <vector>

#include "foundation/error_codes.h"

namespace korvel {

class TDataCursor;

inline constexpr std::uint8_t kBlockEntryDone = 0;
inline constexpr std::uint8_t kBlockEntryGone = 1;
inline constexpr std::uint8_t kBlockEntryFailed = 2;

// One field's value of a block write, in the cursor's field order. A BLOB
// field's value is its whole content; any other field's is the field's data
// bytes (TFieldValues::DataSize).
struct TBlockFieldValue {
  bool HasValue = false;
  std::vector<std::uint8_t> Bytes;
};

struct TBlockRead {
  // 0, 8706 (a forward read reached the end) or 8705 (a backward read
  // reached the beginning).
  ErrorCode Result = KORVEL_NONE;
  std::int32_t Count = 0;
};

class TRecordBlocks {
 public:
  explicit TRecordBlocks(TDataCursor& cursor) : cursor_(cursor) {}

  // Each read asks for `count` entries; the arrays hold at least that many.
  TBlockRead ReadFirst(std::int32_t count, std::uint8_t* records, std::uint8_t* bookmarks);
  TBlockRead ReadNext(std::int32_t count, std::uint8_t* records, std::uint8_t* bookmarks);
  TBlockRead ReadPrior(std::int32_t count, std::uint8_t* records, std::uint8_t* bookmarks);
  TBlockRead ReadLast(std::int32_t count, std::uint8_t* records, std::uint8_t* bookmarks);
  // From logical record number `recordNumber` on (the fill starts after it).
  TBlockRead ReadAbsolute(std::int32_t recordNumber, std::int32_t count, std::uint8_t* records,
                          std::uint8_t* bookmarks);
  // offset - 1 records past the bookmark's record, then a forward fill;
  // returnToBookmark puts the cursor back on the bookmark afterwards. A
  // bookmark whose record is gone reads nothing (8706).
  TBlockRead ReadBookmark(std::int32_t offset, const std::uint8_t* bookmark, bool returnToBookmark,
                          std::int32_t count, std::uint8_t* records, std::uint8_t* bookmarks);
  // Each entry read again by its bookmark, with its outcome.
  void Refresh(std::int32_t count, std::uint8_t* records, std::uint8_t* bookmarks);
  // Appends `record` with the values applied; 1 when it was added, else 0
  // (the outcome is in the record buffer). The new record's bookmark goes
  // to bookmarkOut.
  std::int32_t Add(std::span<const TBlockFieldValue> values, std::uint8_t* bookmarkOut,
                   std::uint8_t* record);
  // The bookmark's record, which the caller read as `record`, with the
  // values applied. A lock the caller's cursor already holds on the record
  // is used and kept; otherwise the record is locked for the write and
  // released after it.
  std::int32_t Update(std::span<const TBlockFieldValue> values, const std::uint8_t* bookmark,
                      std::uint8_t* record);
  // Deletes each entry's record (as the caller read it); the number deleted.
  std::int32_t Delete(std::int32_t count, const std::uint8_t* bookmarks, std::uint8_t* records);

  // Entry outcome helpers.
  static void SetOutcome(std::uint8_t* record, std::uint8_t state, ErrorCode code);
  static std::uint8_t OutcomeState(const std::uint8_t* record) { return record[0]; }
  static ErrorCode OutcomeCode(const std::uint8_t* record);

  // Throws std::logic_error when a read's entries break invariant 1.
  void CheckBlock(const TBlockRead& read, std::int32_t asked, const std::uint8_t* records,
                  const std::uint8_t* bookmarks) const;

 private:
  TBlockRead ForwardFill(std::int32_t count, std::uint8_t* records, std::uint8_t* bookmarks);
  TBlockRead BackwardFill(std::int32_t count, std::uint8_t* records, std::uint8_t* bookmarks);
  void ApplyValues(std::span<const TBlockFieldValue> values, std::uint8_t* record);
  bool OnBookmark(const std::uint8_t* bookmark);
  std::size_t RecordSize() const;
  std::size_t BookmarkSize() const;

  TDataCursor& cursor_;
};

}  // namespace korvel
