// The current index of a cursor: choosing a slot, its definition and key
// layout, and the visibility that natural order derives from the record
// slots.

#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/navigation/navigation_support.h"
#include "storage/table/data_file.h"

namespace korvel {

void TDataCursor::SelectIndexNumber(std::uint8_t slot) {
  if (slot == IndexSlot()) return;
  if (slot == kNaturalOrderSlot) {
    SelectNaturalOrder();
    if (table_ != nullptr) {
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
  const TCollationOrder* order =
      LocaleId() != 0 ? &Engine().GetLocaleSortOrder(LocaleId()) : nullptr;
  RaiseTableError(MakeKeyLayout(slot, index, fields, LocaleId(), order, layout), index.Name);
  SelectIndexLayout(slot, std::move(layout));
  navigation_.ForgetTreePlace();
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
  if (!IsNaturalOrder() && Position().Tree.Valid()) (void)IndexReseekCurrentRecord();
  if (IsNaturalOrder() && Position().Physical > 0 && !Position().Empty())
    navigation_.NaturalReseek(VisibleBitmap());
}

void TDataCursor::ComputeRangeBounds() {
  if (IsNaturalOrder()) {
    range_.SetBounds(1, HasBitmaps() ? VisibleBitmap().CountSetBits() : 0);
    return;
  }
  if (!range_.Active() || FilterActive()) {
    range_.SetBounds(1, OpenTable().GetRecordCount());
    return;
  }
  ComputeIndexRangeBounds();
}

}  // namespace korvel
