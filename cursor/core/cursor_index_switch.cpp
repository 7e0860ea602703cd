// Choosing the current index by name or number and finding the current
// record again in the new order; what the cursor shows after its table's
// indexes changed; the record-change hooks of the write path.

#include <array>

#include "cursor/core/cursor_table_side.h"
#include "cursor/core/data_cursor.h"
#include "cursor/filters/cursor_filters.h"
#include "cursor/indexes/index_definition_rules.h"
#include "cursor/keys/index_key_layout.h"
#include "foundation/locale_collation.h"
#include "storage/engine/data_engine.h"

namespace korvel {

void TDataCursor::SetIndexName(std::string_view name) { side_->SetIndexName(name); }

void TDataCursor::SetIndexNumber(std::uint8_t slot) {
  if (slot == IndexSlot()) return;
  side_->SetIndexNumber(slot);
}

void TDataCursor::SwitchToIndex(std::uint8_t slot) {
  BeginReadLock();
  try {
    // The record to find again, read before the old order's position goes.
    const std::int32_t physical = Position().Empty() ? 0 : CurrentPhysicalRecord();
    bool had = false;
    if (physical > 0) {
      had = FetchRecordInto(physical, kReadDirectionNone, CurrentRecord()) &&
            IsLiveRecordStatus(GetRecordStatus(CurrentRecord()));
    }
    ClearRange();
    SelectIndexNumber(slot);
    // Active filters recompute their state here once they exist.
    RebuildRangeAndFilters();
    navigation_.SetPhysical(had ? physical : 0);
    if (!had) ClearRecordBuffer(CurrentRecord());
    ResyncAfterIndexChange(0);
  } catch (...) {
    EndReadLock();
    throw;
  }
  EndReadLock();
}

void TDataCursor::ResyncAfterIndexChange(std::int32_t mode) {
  const std::uint8_t direction = mode > 1 ? kReadDirectionBackward : kReadDirectionForward;
  if (VisibleRecordCount() == 0) {
    SetEmpty();
    return;
  }
  if (IsNaturalOrder()) {
    NearestVisiblePhysical();
  } else if (GetRecordID(CurrentRecord()) != 0) {
    // The current record's image (every record has a RecordID; a cleared
    // buffer has none): its whole key, a non-unique index's suffix
    // included, names exactly this record, and nearest lands beside it
    // when it is gone.
    std::array<std::uint8_t, kKeyBufferSize> key{};
    BuildKeyFromRecord(CurrentRecord(), key.data());
    (void)SeekKey(key.data(), true, false);
    // Past the last key the seek rests on the last record with EOF set, the
    // end a forward search turns round at; looking backward first reaches
    // that record without turning round.
    if (direction == kReadDirectionBackward && Position().Eof && !Position().Bof)
      navigation_.MarkEof(false);
  } else {
    GoFirst();
  }
  if (Position().Empty()) return;
  FetchCurrentRecord(direction);
  SettleOnVisible(direction);
}

void TDataCursor::ResyncInPlace() {
  if (VisibleRecordCount() == 0) {
    SetEmpty();
    return;
  }
  if (Position().Empty()) return;
  FetchCurrentRecord(kReadDirectionForward);
  SettleOnVisible(kReadDirectionForward);
}

void TDataCursor::KeepPlaceOfDeleted(const std::uint8_t* deleted, std::int32_t n) {
  const TCursorPosition& position = Position();
  if (!position.OnRecord()) return;
  int compare = 0;
  if (IsNaturalOrder()) {
    compare = position.Physical > n ? 1 : position.Physical < n ? -1 : 0;
  } else {
    // A record has many keys in a full-text order: no one place to keep.
    if (!position.Tree.Valid() || KeyLayout().FullText) return;
    std::array<std::uint8_t, kKeyBufferSize> key{};
    BuildKeyFromRecord(deleted, key.data());
    compare = CompareIndexKeys(KeyLayout(), position.Tree.Key.data(), key.data(), KeyLength());
  }
  navigation_.KeepLanding(compare);
}

bool TDataCursor::CountersCurrent() const {
  return table_ != nullptr && !locks_.CountersChanged(*table_);
}

void TDataCursor::ShowIndexAfterChange(std::uint8_t slot) {
  ClearRange();
  // A cursor that had no index chosen yet keeps it so.
  if (slot == kNoIndexSelected) return;
  // The slot may hold another definition under the same number now.
  ForgetSelection();
  SelectIndexNumber(slot);
  PrepareLocalOperation();
  try {
    // Active filters recompute their state here once they exist.
    RebuildRangeAndFilters();
    GoFirst();
    if (!Position().Empty()) {
      FetchCurrentRecord(kReadDirectionForward);
      SettleOnVisible(kReadDirectionForward);
    }
  } catch (...) {
    EndReadLock();
    throw;
  }
  EndReadLock();
}

void TDataCursor::RecordChanged(std::int32_t physicalRecord) {
  if (table_ == nullptr || physicalRecord < 1) return;
  Filters().UpdateFilteredFlag();
  if (FilterActive()) {
    // The record as stored now decides its bits; a slot freed meanwhile
    // is gone from the view.
    std::vector<std::uint8_t> record(RecordSize(), 0);
    const bool live = Filters().ReadRecordForScan(physicalRecord, record.data());
    if (live) EvaluateComputedFields(record.data());
    FilterRecordModified(physicalRecord, live ? record.data() : nullptr);
    FilterKeyListModified(physicalRecord, live ? record.data() : nullptr, nullptr);
  }
  ComputeRangeBounds();
  RenumberNaturalPosition();
}

void TDataCursor::RecordDeleted(std::int32_t physicalRecord) {
  if (table_ == nullptr || physicalRecord < 1) return;
  Filters().UpdateFilteredFlag();
  if (FilterActive()) {
    FilterRecordDeleted(physicalRecord);
    FilterKeyListDeleted(physicalRecord);
  }
  ComputeRangeBounds();
  RenumberNaturalPosition();
}

void TDataCursor::RenumberNaturalPosition() {
  // A record that came or went before the position moves its number.
  if (IsNaturalOrder()) navigation_.NaturalRenumber(VisibleBitmap());
}

}  // namespace korvel
