// The face of the record writes: the writable check, then the cursor's
// table side (a local one runs the write unit, writes/record_writes.h; a
// remote one sends the write with the modified BLOB values). Cancel lets go
// of the edit's record lock.

#include "cursor/core/cursor_table_side.h"
#include "cursor/core/data_cursor.h"
#include "cursor/writes/record_writes.h"

namespace korvel {

void TDataCursor::AppendRecord(std::uint8_t* buffer, bool resync, bool keepRecordNumber,
                               bool keepAutoInc, bool skipUniqueChecks, bool computeHash) {
  TRecordWrites::RequireWritable(*this);
  side_->AppendRecord(buffer, resync, keepRecordNumber, keepAutoInc, skipUniqueChecks,
                      computeHash);
}

void TDataCursor::ModifyRecord(std::uint8_t* buffer, bool releaseLock, bool skipUniqueChecks,
                               bool resync) {
  TRecordWrites::RequireWritable(*this);
  side_->ModifyRecord(buffer, releaseLock, skipUniqueChecks, resync);
}

void TDataCursor::DeleteRecord(const std::uint8_t* record, bool resync) {
  TRecordWrites::RequireWritable(*this);
  side_->DeleteRecord(record, resync);
}

void TDataCursor::CancelRecord() {
  side_->CancelRecord();
}

}  // namespace korvel
