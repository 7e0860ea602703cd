// Index order: positioning over the current index's B+tree.

#include <stdexcept>

#include "cursor/core/data_cursor.h"

namespace korvel {

namespace {

[[noreturn]] void RaiseNoTree(const TDataCursor& cursor) {
  cursor.RaiseTableError(KORVEL_INVALIDIDXDESC, "index order needs the index tree");
  throw std::logic_error("unreachable");
}

}  // namespace

void TDataCursor::ComputeIndexRangeBounds() { RaiseNoTree(*this); }
void TDataCursor::IndexGoFirst() { RaiseNoTree(*this); }
void TDataCursor::IndexGoLast() { RaiseNoTree(*this); }
void TDataCursor::IndexSkipRecords(std::int32_t) { RaiseNoTree(*this); }
void TDataCursor::IndexGotoLogicalRecord(std::int32_t) { RaiseNoTree(*this); }
bool TDataCursor::IndexCurrentKeyInRange() const { RaiseNoTree(*this); }
bool TDataCursor::IndexReseekCurrentRecord() { RaiseNoTree(*this); }
bool TDataCursor::IndexSeekRecordOf(const std::uint8_t*) { RaiseNoTree(*this); }
void TDataCursor::IndexSeekBookmark(const std::uint8_t*, bool) { RaiseNoTree(*this); }
std::int32_t TDataCursor::IndexReadAheadCount(std::int32_t, std::uint8_t) const { return 1; }

}  // namespace korvel
