// Positioning: first, last, skip, record numbers, physical records, and
// reading the current record. The steps are the navigation unit's
// (cursor/navigation/cursor_navigation.h): natural order over the
// VisibleBitmap here, index order over the current index's B+tree in
// cursor_index_order.cpp.
//
// Every public operation's local branch runs inside the cursor's read
// bracket (InLocalOperation); the public operations go to the cursor's
// table side (cursor_table_side.h).

#include <algorithm>
#include <cstring>

#include "cursor/core/data_cursor.h"
#include "cursor/core/cursor_table_side.h"
#include "cursor/navigation/navigation_support.h"
#include "storage/engine/request_codes.h"
#include "storage/format/little_endian.h"
#include "storage/table/data_file.h"
#include "storage/table/record_run.h"

namespace korvel {

void TDataCursor::SetEmpty() {
  // The position only: a positioning that finds nothing must not make the
  // table look empty to the next one.
  navigation_.SetEmpty();
}

void TDataCursor::GoFirst() {
  if (!IsNaturalOrder()) return IndexGoFirst();
  navigation_.NaturalFirst(VisibleBitmap());
}

void TDataCursor::GoLast() {
  if (!IsNaturalOrder()) return IndexGoLast();
  navigation_.NaturalLast(VisibleBitmap());
}

void TDataCursor::SkipRecords(std::int32_t n) {
  if (n == 0) return;
  if (!IsNaturalOrder()) return IndexSkipRecords(n);
  navigation_.NaturalSkip(VisibleBitmap(), n);
}

void TDataCursor::GotoLogicalRecord(std::int32_t n) {
  if (!IsNaturalOrder()) return IndexGotoLogicalRecord(n);
  navigation_.NaturalGotoLogical(VisibleBitmap(), n);
}

void TDataCursor::GotoPhysicalRecord(std::int32_t n) {
  navigation_.GotoPhysical(n, OpenTable().GetPhysicalRecordCount());
}

void TDataCursor::NearestVisiblePhysical() { navigation_.NaturalNearest(VisibleBitmap()); }

std::int32_t TDataCursor::NaturalReadAheadCount(std::int32_t count,
                                                std::uint8_t direction) const {
  return navigation_.NaturalReadAheadCount(VisibleBitmap(), count, direction);
}

std::int32_t TDataCursor::GetReadAheadCount(std::uint8_t direction) {
  if (table_ == nullptr) return 1;
  const std::int32_t limit = std::max(table_->DataFile().ReadAheadLimit(), 1);
  if (navigation_.SlotScan()) return limit;
  if (direction != kReadDirectionForward && direction != kReadDirectionBackward) return 1;
  if (IsNaturalOrder()) return NaturalReadAheadCount(limit, direction);
  return IndexReadAheadCount(limit, direction);
}

// ---- Reading records.

void TDataCursor::DropRecordRun() {
  if (recordRun_) recordRun_->Drop();
}

bool TDataCursor::FetchRecordInto(std::int32_t n, std::uint8_t direction, std::uint8_t* out) {
  TDataTable& table = OpenTable();
  // A read that moves on through the table takes its records from a run
  // copied out of the file in one read; a cached copy keeps the cache's
  // images (their record-number field is its own).
  // Records the cache holds dirty come from the cache (TRecordRun).
  if (direction != kReadDirectionNone && !CachedCopyMode()) {
    if (!recordRun_) recordRun_ = std::make_unique<TRecordRun>();
    const std::uint8_t* image = recordRun_->Find(table, n);
    // A run is read once the reads go from record to record, whatever the
    // order the cursor walks: a lone read (a key search) is the cache's.
    const bool backward = direction == kReadDirectionBackward;
    const bool stepping = recordRun_->Stepping(n, backward);
    // Records the cache holds dirty come from the cache: the run stands,
    // and reading it again would give the same.
    if (image == nullptr && stepping && !recordRun_->Covers(table, n)) {
      if (!recordRun_->Fill(table, this, n, recordRun_->NextWindow(), backward)) return false;
      image = recordRun_->Find(table, n);
    }
    if (image != nullptr) {
      const auto size =
          static_cast<std::size_t>(std::min<std::int32_t>(recordRun_->RecordSize(), RecordSize()));
      std::memcpy(out, image, size);
      std::memset(out + size, 0, RecordSize() - size);
      if (out[kRecordStatusOffset] != kRecordFree) le::StoreI32(out + kRecordLinkOffset, n);
      return true;
    }
  }
  TRecord* record = nullptr;
  if (!table.GetRecordBuffer(this, n, direction != kReadDirectionNone, direction, record))
    return false;
  if (!CachedCopyMode() && record->GetStatus() != kRecordFree) record->PutRecordNumber(n);
  const auto size =
      static_cast<std::size_t>(std::min<std::int32_t>(record->DataSize(), RecordSize()));
  std::memcpy(out, record->Data(), size);
  std::memset(out + size, 0, RecordSize() - size);
  table.ReleaseRecordBuffer(record);
  return true;
}

void TDataCursor::FetchCurrentRecord(std::uint8_t direction) {
  for (int attempt = 0;; ++attempt) {
    const std::int32_t p = CurrentPhysicalRecord();
    if (p == 0) {
      ClearRecordBuffer(CurrentRecord());
      break;
    }
    if (FetchRecordInto(p, direction, CurrentRecord())) break;
    // The table changed under the read: bring the view up to date and seek
    // the record again rather than hand out what the buffer held before.
    if (attempt >= kMaxNavigationRestarts)
      RaiseTableError(KORVEL_FILECORRUPT, "the current record kept changing while read");
    ForceRefresh();
    if (!SeekCurrentRecordAgain()) {
      ClearRecordBuffer(CurrentRecord());
      break;
    }
  }
  EvaluateComputedFields(CurrentRecord());
}

bool TDataCursor::SeekCurrentRecordAgain() {
  if (IsNaturalOrder()) {
    NearestVisiblePhysical();
    return !navigation_.Empty();
  }
  return IndexReseekCurrentRecord();
}

void TDataCursor::FetchPhysicalRecord(std::int32_t n) {
  InLocalOperation(*this, [&] {
    if (n < 1 || n > OpenTable().GetPhysicalRecordCount()) {
      ClearRecordBuffer(CurrentRecord());
      return;
    }
    navigation_.SetPhysical(n);
    int attempt = 0;
    while (!FetchRecordInto(n, kReadDirectionForward, CurrentRecord())) {
      if (++attempt > kMaxNavigationRestarts)
        RaiseTableError(KORVEL_FILECORRUPT, "the record kept changing while read");
      ForceRefresh();
    }
    navigation_.MarkEnds(false, false);
    EvaluateComputedFields(CurrentRecord());
  });
}

void TDataCursor::SettleOnVisible(std::uint8_t direction) {
  const bool backward = direction == kReadDirectionBackward;
  const std::uint8_t other = backward ? kReadDirectionForward : kReadDirectionBackward;
  auto passes = [&] {
    if (Position().Empty()) return true;
    if (RecordPassesRangeAndFilters()) return true;
    const std::int32_t p = CurrentPhysicalRecord();
    if (FilterActive() && VisibleBitmap().GetBit(p) &&
        !IsLiveRecordStatus(GetRecordStatus(CurrentRecord()))) {
      // Freed since the view was built: no longer visible.
      FilterRecordDeleted(p);
      FilterKeyListDeleted(p);
      ComputeRangeBounds();
    }
    return false;
  };
  if (passes()) return;
  // The moving direction first; each step meets a new record, so both
  // walks end at the records the view holds.
  for (;;) {
    SkipRecords(backward ? -1 : 1);
    if ((backward && Position().Bof) || (!backward && Position().Eof)) break;
    FetchCurrentRecord(direction);
    if (passes()) return;
  }
  // Then the other way; a record found there comes with the end met set.
  for (;;) {
    SkipRecords(backward ? 1 : -1);
    if ((backward && Position().Eof) || (!backward && Position().Bof)) {
      SetEmpty();
      ClearRecordBuffer(CurrentRecord());
      return;
    }
    FetchCurrentRecord(other);
    if (passes()) {
      navigation_.MarkEnds(backward, !backward);
      return;
    }
  }
}

// ---- Public positioning.

void TDataCursor::SetToBegin() {
  side_->SetToBegin();
}

void TDataCursor::SetToEnd() {
  side_->SetToEnd();
}

bool TDataCursor::SetToRecNo(std::int32_t n) {
  return side_->SetToRecNo(n);
}

}  // namespace korvel
