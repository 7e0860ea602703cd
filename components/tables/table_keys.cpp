// TKORVELTable: FindKey, GotoKey and key ranges.

#include <array>
#include <span>

#include "components/tables/korvel_table.h"
#include "cursor/core/data_cursor.h"
#include "cursor/keys/index_key_builder.h"
#include "framework/db_errors.h"
#include "storage/engine/engine_error.h"

namespace korvel {

bool TKORVELTable::FindKey(const std::vector<TVariant>& keyValues) {
  CheckBrowseMode();
  // Raises "No fields defined for the current index" and "Field index out
  // of range" before the key buffer changes.
  SetKeyFields(TKeyIndex::Key, keyValues);
  return GotoKey();
}

bool TKORVELTable::GotoKey() {
  CheckBrowseMode();
  DoBeforeScroll();
  CursorPosChanged();
  TDataCursor* cursor = Cursor();
  if (cursor == nullptr) return false;
  // Sized by the cursor's one key-buffer constant: the largest key of any
  // index with the suffix of a non-unique one. Not cleared: the builder
  // clears the key's own length and nothing reads beyond it.
  std::array<std::uint8_t, kKeyBufferSize> key;
  const TDataSetKeyBuffers& buffers = KeyBuffers();
  BuildIndexKey(cursor->KeyLayout(), std::span<const TCursorFieldDef>(cursor->FieldDefs()),
                std::span<const std::uint8_t>(buffers.Record(TKeyIndex::Key),
                                              static_cast<std::size_t>(buffers.RecordSize())),
                std::span<std::uint8_t>(key));
  const bool found =
      cursor->FindKey(true, key.data(), nullptr, 0, false, buffers.FieldCount(TKeyIndex::Key));
  if (!found) return false;
  bool result = true;
  try {
    Resync(rmExact | rmCenter);
  } catch (const std::exception& error) {
    if (GetExceptionErrorCode(error) != KORVEL_NOCURRREC) throw;
    result = false;
  }
  DoAfterScroll();
  return result;
}

void TKORVELTable::SetRangeStart() { SetKeyBuffer(TKeyIndex::RangeStart, true); }

void TKORVELTable::SetRangeEnd() { SetKeyBuffer(TKeyIndex::RangeEnd, true); }

void TKORVELTable::ApplyRange() {
  CheckBrowseMode();
  if (ApplyRangeBuffers()) First();
}

void TKORVELTable::CancelRange() {
  CheckBrowseMode();
  UpdateCursorPos();
  if (ResetRange()) Resync(0);
}

}  // namespace korvel
