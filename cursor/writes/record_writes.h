#pragma once

// The record writes of a local, open cursor (write_steps.cpp): append,
// modify and delete, each an attempt under the table's write lock (the
// triggers outside it) that runs every check before the first index or the
// data file changes and journals each change, inside the engine's
// record-error loop (raise, abort silently or retry). The cursor's
// AppendRecord / ModifyRecord / DeleteRecord check it and hand a remote one
// to its server.
//
// Each write's record lock and write bracket live for the attempt only
// (write_locks.h); its undo journal, key layouts and record images are the
// cursor's scratch, leased for the attempt (write_scratch.h, write_undo.h).
//
// Invariants (CheckInvariants):
//  1. The cursor is open on a local table.

#include <cstdint>

namespace korvel {

class TDataCursor;

class TRecordWrites {
 public:
  explicit TRecordWrites(TDataCursor& cursor) : cursor_(cursor) {}

  // Refuses a read-only cursor or table with 11013.
  static void RequireWritable(const TDataCursor& cursor);

  // The record in `buffer` appended; its slot number stored back into the
  // buffer. resync: the cursor stands on the new record afterwards.
  void Append(std::uint8_t* buffer, bool resync, bool keepRecordNumber, bool keepAutoInc,
              bool skipUniqueChecks, bool computeHash);
  // The current record replaced by `buffer` (the RecordID is kept).
  void Modify(std::uint8_t* buffer, bool releaseLock, bool skipUniqueChecks, bool resync);
  // The current record deleted; `record` is the image the caller last read
  // (null: none).
  void Delete(const std::uint8_t* record, bool resync);

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;

 private:
  TDataCursor& cursor_;
};

}  // namespace korvel
