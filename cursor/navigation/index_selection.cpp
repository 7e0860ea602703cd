// The current index of a cursor: choosing a slot, its definition and key
// layout, and the visibility that natural order derives from the record
// slots.

#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/navigation/natural_order.h"
#include "cursor/navigation/navigation_support.h"
#include "storage/table/data_file.h"

namespace korvel {

void TDataCursor::SelectIndexNumber(std::uint8_t slot) {
  if (slot == indexSlot_) return;
  if (slot == kNaturalOrderSlot) {
    SelectNaturalOrder();
    if (!IsRemote() && table_ != nullptr) {
      BeginReadLock();
      try {
        RebuildRangeAndFilters();
      } catch (...) {
        EndReadLock();
        throw;
      }
      EndReadLock();
    }
    return;
  }
  TDataTable& table = OpenTable();
  const bool present = slot == 0 || slot == kFullTextSlot ||
                       (slot < kFullTextSlot && slot <= GetSecondaryIndexCount());
  if (!present) RaiseTableError(KORVEL_INVALIDIDXDESC, "index slot " + std::to_string(slot));
  const IndexDescriptor& index = table.GetIndexDescriptor(slot);
  std::vector<FieldDescriptor> fields;
  const std::int32_t count = GetTableFieldCount();
  fields.reserve(static_cast<std::size_t>(std::max(count, 0)));
  for (std::int32_t n = 1; n <= count; ++n) fields.push_back(TableFieldDefByNumber(n));
  TIndexKeyLayout layout;
  // The locale's character order gives the lowest and highest fills of
  // string keys; the engine keeps it as long as it lives.
  const TCollationOrder* order = localeId_ != 0 ? &Engine().GetLocaleSortOrder(localeId_) : nullptr;
  RaiseTableError(MakeKeyLayout(slot, index, fields, localeId_, order, layout), index.Name);
  SelectIndexLayout(slot, std::move(layout));
  position_.Key.fill(0);
  position_.Tree = TTreePosition{};
  if (currentPage_) currentPage_->Clear(slot);
}

void TDataCursor::RebuildRangeAndFilters() {
  (void)OpenTable();
  // The filters' bitmaps, then the combined bitmap (in natural order
  // without a filter: the live record slots, read from the data file) and
  // the cached keys.
  RebuildAllFilterBitmaps();
  RebuildCombinedBitmap();
  ForgetFilterKeyList();
  ComputeRangeBounds();
  // The current record is sought again in the new view.
  if (!IsNaturalOrder() && position_.Tree.Valid()) (void)IndexReseekCurrentRecord();
  if (IsNaturalOrder() && position_.Physical > 0 && !(position_.Bof && position_.Eof))
    NaturalReseekCurrentRecord();
}

void TDataCursor::NaturalReseekCurrentRecord() {
  // The slot is natural order's key: a slot that left the view keeps the
  // position, and a step from it finds the visible slot after (before) it,
  // which is the landing; a read of it finds the record gone.
  const TNaturalOrder order(*visibleBitmap_);
  const std::int32_t p = position_.Physical;
  if (p > visibleBitmap_->Size()) {
    // The slot itself is gone (a rolled-back append shrank the table):
    // nothing lies after it, so the cursor lands on the last visible slot,
    // before it.
    const std::int32_t last = order.Last();
    if (last == 0) return SetEmpty();
    NaturalSetPhysical(last);
    position_.Logical = order.Rank(last);
    position_.RecordLanding(-1);
    return;
  }
  position_.Logical = order.Visible(p) ? order.Rank(p) : 0;
}

void TDataCursor::ComputeRangeBounds() {
  if (IsNaturalOrder()) {
    range_.SetBounds(1, visibleBitmap_ ? visibleBitmap_->CountSetBits() : 0);
    return;
  }
  if (!range_.Active() || filterActive_) {
    range_.SetBounds(1, OpenTable().GetRecordCount());
    return;
  }
  ComputeIndexRangeBounds();
}

}  // namespace korvel
