// Positioning: first, last, skip, record numbers, physical records, and
// reading the current record. Natural order walks the VisibleBitmap
// (TNaturalOrder); index order walks the current index's B+tree
// (index_navigation.cpp).
//
// Every public operation's local branch runs inside the cursor's read
// bracket (InLocalOperation); the remote branch is the cursor's one remote
// seam.

#include <algorithm>
#include <cstring>

#include "cursor/core/data_cursor.h"
#include "cursor/remote/remote_cursor.h"
#include "cursor/navigation/natural_order.h"
#include "cursor/navigation/navigation_support.h"
#include "storage/engine/request_codes.h"
#include "storage/table/data_file.h"

namespace korvel {

void TDataCursor::SetEmpty() {
  // The position only: a positioning that finds nothing must not make the
  // table look empty to the next one.
  position_.SetEmpty();
  if (currentPage_) currentPage_->Clear(indexSlot_ <= kFullTextSlot ? indexSlot_ : kNoIndexSlot);
}

void TDataCursor::NaturalSetPhysical(std::int32_t p) {
  position_.Physical = p;
  position_.Bof = false;
  position_.Eof = false;
}

void TDataCursor::GoFirst() {
  if (!IsNaturalOrder()) return IndexGoFirst();
  const TNaturalOrder order(*visibleBitmap_);
  const std::int32_t p = order.First();
  if (p == 0) return SetEmpty();
  NaturalSetPhysical(p);
  position_.Logical = 1;
}

void TDataCursor::GoLast() {
  if (!IsNaturalOrder()) return IndexGoLast();
  const TNaturalOrder order(*visibleBitmap_);
  const std::int32_t p = order.Last();
  if (p == 0) return SetEmpty();
  NaturalSetPhysical(p);
  position_.Logical = order.Rank(p);
}

void TDataCursor::SkipRecords(std::int32_t n) {
  if (n == 0) return;
  if (!IsNaturalOrder()) return IndexSkipRecords(n);
  const TNaturalOrder order(*visibleBitmap_);
  if (order.First() == 0) return SetEmpty();
  std::int32_t p = position_.Physical;
  const bool wasVisible = order.Visible(p) && position_.Logical > 0;
  if (order.Skip(p, n)) {
    NaturalSetPhysical(p);
    position_.Logical = wasVisible ? position_.Logical + n : order.Rank(p);
    return;
  }
  // Fewer records that way: the cursor stays and marks the end it met.
  position_.Bof = n < 0;
  position_.Eof = n > 0;
}

void TDataCursor::GotoLogicalRecord(std::int32_t n) {
  if (!IsNaturalOrder()) return IndexGotoLogicalRecord(n);
  const TNaturalOrder order(*visibleBitmap_);
  if (order.First() == 0) return SetEmpty();
  if (n < 1) {
    GoFirst();
    position_.Bof = true;
    return;
  }
  const std::int32_t p = order.Nth(n);
  if (p == 0) {
    GoLast();
    position_.Eof = true;
    return;
  }
  NaturalSetPhysical(p);
  position_.Logical = n;
}

void TDataCursor::GotoPhysicalRecord(std::int32_t n) {
  const std::int32_t slots = OpenTable().GetPhysicalRecordCount();
  position_.Physical = std::clamp(n, 1, std::max(slots, 1));
  position_.Logical = 0;
  position_.Bof = false;
  position_.Eof = false;
}

void TDataCursor::NearestVisiblePhysical() {
  const TNaturalOrder order(*visibleBitmap_);
  const std::int32_t p = order.Nearest(position_.Physical);
  if (p == 0) return SetEmpty();
  NaturalSetPhysical(p);
  position_.Logical = order.Rank(p);
}

std::int32_t TDataCursor::NaturalReadAheadCount(std::int32_t count,
                                                std::uint8_t direction) const {
  return TNaturalOrder(*visibleBitmap_).ReadAheadCount(position_.Physical, count, direction);
}

std::int32_t TDataCursor::GetReadAheadCount(std::uint8_t direction) {
  if (table_ == nullptr) return 1;
  const std::int32_t limit = std::max(table_->DataFile().ReadAheadLimit(), 1);
  if (slotScan_) return limit;
  if (direction != kReadDirectionForward && direction != kReadDirectionBackward) return 1;
  if (IsNaturalOrder()) return NaturalReadAheadCount(limit, direction);
  return IndexReadAheadCount(limit, direction);
}

// ---- Reading records.

bool TDataCursor::FetchRecordInto(std::int32_t n, std::uint8_t direction, std::uint8_t* out) {
  TDataTable& table = OpenTable();
  TRecord* record = nullptr;
  if (!table.GetRecordBuffer(this, n, direction != kReadDirectionNone, direction, record))
    return false;
  if (!cachedCopyMode_ && record->GetStatus() != kRecordFree) record->PutRecordNumber(n);
  const auto size = static_cast<std::size_t>(std::min<std::int32_t>(record->DataSize(), recordSize_));
  std::memcpy(out, record->Data(), size);
  std::memset(out + size, 0, recordSize_ - size);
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
    return !(position_.Bof && position_.Eof);
  }
  return IndexReseekCurrentRecord();
}

void TDataCursor::FetchPhysicalRecord(std::int32_t n) {
  InLocalOperation(*this, [&] {
    if (n < 1 || n > OpenTable().GetPhysicalRecordCount()) {
      ClearRecordBuffer(CurrentRecord());
      return;
    }
    position_.Physical = n;
    int attempt = 0;
    while (!FetchRecordInto(n, kReadDirectionForward, CurrentRecord())) {
      if (++attempt > kMaxNavigationRestarts)
        RaiseTableError(KORVEL_FILECORRUPT, "the record kept changing while read");
      ForceRefresh();
    }
    position_.Bof = false;
    position_.Eof = false;
    EvaluateComputedFields(CurrentRecord());
  });
}

void TDataCursor::SettleOnVisible(std::uint8_t direction) {
  const bool backward = direction == kReadDirectionBackward;
  const std::uint8_t other = backward ? kReadDirectionForward : kReadDirectionBackward;
  auto passes = [&] {
    if (position_.Bof && position_.Eof) return true;
    if (RecordPassesRangeAndFilters()) return true;
    const std::int32_t p = CurrentPhysicalRecord();
    if (filterActive_ && visibleBitmap_->GetBit(p) &&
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
    if ((backward && position_.Bof) || (!backward && position_.Eof)) break;
    FetchCurrentRecord(direction);
    if (passes()) return;
  }
  // Then the other way; a record found there comes with the end met set.
  for (;;) {
    SkipRecords(backward ? 1 : -1);
    if ((backward && position_.Eof) || (!backward && position_.Bof)) {
      SetEmpty();
      ClearRecordBuffer(CurrentRecord());
      return;
    }
    FetchCurrentRecord(other);
    if (passes()) {
      position_.Bof = backward;
      position_.Eof = !backward;
      return;
    }
  }
}

// ---- Public positioning.

void TDataCursor::SetToBegin() {
  if (IsRemote()) {
    Remote(REQUEST_SETTOBEGIN).SetToBegin();
    ApplyRemoteState();
    return;
  }
  InLocalOperation(*this, [&] {
    GoFirst();
    FetchCurrentRecord(kReadDirectionForward);
    SettleOnVisible(kReadDirectionForward);
    if (position_.Bof && position_.Eof) return;
    SkipRecords(-1);
    FetchCurrentRecord(kReadDirectionBackward);
    SettleOnVisible(kReadDirectionBackward);
  });
}

void TDataCursor::SetToEnd() {
  if (IsRemote()) {
    Remote(REQUEST_SETTOEND).SetToEnd();
    ApplyRemoteState();
    return;
  }
  InLocalOperation(*this, [&] {
    GoLast();
    FetchCurrentRecord(kReadDirectionBackward);
    SettleOnVisible(kReadDirectionBackward);
    if (position_.Bof && position_.Eof) return;
    SkipRecords(1);
    FetchCurrentRecord(kReadDirectionForward);
    SettleOnVisible(kReadDirectionForward);
  });
}

bool TDataCursor::SetToRecNo(std::int32_t n) {
  if (IsRemote()) {
    Remote(REQUEST_SETTORECNO).SetToRecNo(n);
    ApplyRemoteState();
    return !position_.Bof && !position_.Eof && CurrentRecordNumber() == n;
  }
  return InLocalOperation(*this, [&] {
    GotoLogicalRecord(n);
    const bool bof = position_.Bof;
    const bool eof = position_.Eof;
    FetchCurrentRecord(kReadDirectionForward);
    SettleOnVisible(kReadDirectionForward);
    if (position_.Bof && position_.Eof) return false;
    // Past either end the cursor rests on the nearest record with that end
    // marked.
    if (bof) position_.Bof = true;
    if (eof) position_.Eof = true;
    return !position_.Bof && !position_.Eof && CurrentRecordNumber() == n;
  });
}

}  // namespace korvel
