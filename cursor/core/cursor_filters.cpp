// The cursor's filter operations: forwards to the filter unit
// (cursor/filters/cursor_filters.h) and to the filters' key work
// (cursor/filters/key_range.h), and the record-level check that composes
// the position, the range and the visible set.

#include "cursor/filters/cursor_filters.h"

#include "cursor/core/cursor_table_side.h"
#include "cursor/core/data_cursor.h"
#include "cursor/filters/key_range.h"

namespace korvel {

// The unit is built on first use, even from a const reader such as FilterKeyListBuilt, so a cursor
// that never filters carries none. From then on each call reaches the same instance, and the state
// kept in it lasts between calls.
TCursorFilters& TDataCursor::Filters() const {
  if (!filters_) {
    auto& self = const_cast<TDataCursor&>(*this);
    // The one cursor goes in twice, as itself and as its visible set, together with its navigation
    // unit.
    filters_ = std::make_shared<TCursorFilters>(self, static_cast<TCursorVisibleSet&>(self),
                                                self.navigation_);
  }
  return *filters_;
}

// Asking for the state creates the unit if needed, so callers that read KeyList or KeyListWanted
// need no check beforehand.
TCursorFilterState& TDataCursor::FilterState() const {
  return Filters().State();
}

// ---- The visible set.

void TDataCursor::ScanFilterIntoBitmap(TRecordsBitmap& bitmap, const TExpToken* expression,
                                       TFilterCallback callback, void* userData,
                                       std::uint8_t mode) {
  Filters().ScanFilterIntoBitmap(bitmap, expression, callback, userData, mode);
}

void TDataCursor::SweepDeletedFromBitmap(TRecordsBitmap& bitmap) {
  Filters().SweepDeletedFromBitmap(bitmap);
}

void TDataCursor::RebuildRangeBitmap() {
  Filters().RebuildRangeBitmap();
}

void TDataCursor::RebuildFilterBitmap(TFilter& filter) {
  Filters().RebuildFilterBitmap(filter);
}

void TDataCursor::RebuildAllFilterBitmaps() {
  Filters().RebuildAllFilterBitmaps();
}

void TDataCursor::RebuildCombinedBitmap() {
  Filters().RebuildCombinedBitmap();
}

void TDataCursor::ForgetFilterKeyList() {
  Filters().ForgetKeyList();
}

// KeyListNavigable calls this when a list is wanted and not yet built; PositionOnCachedKey calls
// it when a listed key is no longer in the tree, then tries once more.
void TDataCursor::BuildFilterKeyList() {
  Filters().BuildKeyList();
}

// Can still be false after a build: KeyListNavigable asks again afterwards, and on false the
// cursor walks the index tree instead.
bool TDataCursor::FilterKeyListBuilt() const {
  return Filters().KeyListBuilt();
}

bool TDataCursor::EvaluateFilterOnRecord(const std::uint8_t* record, std::int32_t physicalRecord,
                                         TFilterCallback callback, void* userData,
                                         const TExpToken* expression, TRecordsBitmap& bitmap) {
  return Filters().EvaluateFilterOnRecord(record, physicalRecord, callback, userData, expression,
                                          bitmap);
}

// A static call that uses no filter state, so it does not bring the filter unit into being.
void TDataCursor::LoadColumnValueForFilter(TExpressionOwner* owner, void* record,
                                           TExpToken& column) {
  TCursorFilters::LoadColumnValue(owner, record, column);
}

// A null record means the slot no longer holds a live record. RecordChanged calls this first and
// FilterKeyListModified second, with the same image.
void TDataCursor::FilterRecordModified(std::int32_t physicalRecord, const std::uint8_t* record) {
  Filters().RecordModified(physicalRecord, record);
}

// The old image is dropped, and RecordChanged passes null for it, so the record's earlier entry
// has to be found without it.
void TDataCursor::FilterKeyListModified(std::int32_t physicalRecord, const std::uint8_t* newRecord,
                                        const std::uint8_t*) {
  Filters().KeyListModified(physicalRecord, newRecord);
}

void TDataCursor::FilterRecordDeleted(std::int32_t physicalRecord) {
  Filters().RecordDeleted(physicalRecord);
}

void TDataCursor::FilterKeyListDeleted(std::int32_t physicalRecord) {
  Filters().KeyListDeleted(physicalRecord);
}

void TDataCursor::CheckFilterInvariants() const { side_->CheckFilterInvariants(); }

// The status is read from the current record buffer, so the record at the position must be fetched
// before this is asked. An empty position fails before the buffer is looked at.
bool TDataCursor::RecordPassesRangeAndFilters() const {
  if (Position().Empty()) return false;
  if (!IsLiveRecordStatus(GetRecordStatus(CurrentRecord()))) return false;
  // Natural order has no key to compare, so this one bit answers for range and filters together;
  // the bitmap must be up to date with both.
  if (IsNaturalOrder()) return VisibleBitmap().GetBit(Position().Physical);
  if (!IndexCurrentKeyInRange()) return false;
  // In index order the range was settled by key above, so the bitmap matters only under a filter.
  // The bit is chosen by the tree entry's record, not by Physical: with the entry on record 7, bit
  // 7 decides, and without a filter the record passes at once.
  return !FilterActive() || VisibleBitmap().GetBit(Position().Tree.Record);
}

// ---- Key work over the indexes.

bool TDataCursor::FindIndexForField(std::int32_t fieldNumber, bool caseInsensitive, bool anyCase) {
  // The key work runs on a temporary made for the call, as in the functions below; whatever must
  // outlast it lives in the cursor or the caller's bitmap.
  return TFilterKeyRanges(*this).FindIndexForField(fieldNumber, caseInsensitive, anyCase);
}

std::int32_t TDataCursor::CountKeysInRange(const std::uint8_t* low, const std::uint8_t* high) {
  return TFilterKeyRanges(*this).CountKeysInRange(low, high);
}

void TDataCursor::MarkKeyRangeInBitmap(const std::uint8_t* low, const std::uint8_t* high,
                                       TRecordsBitmap& bitmap) {
  TFilterKeyRanges(*this).MarkKeyRangeInBitmap(low, high, bitmap);
}

// The column token is not passed on: the operator, partial length and constant are, so which
// column the keys stand for must come from the cursor itself.
std::int32_t TDataCursor::CountKeysForComparison(std::uint8_t op, const TExpToken&,
                                                 std::int32_t partialLength,
                                                 const TExpToken* constant) {
  return TFilterKeyRanges(*this).CountKeysForComparison(op, partialLength, constant);
}

void TDataCursor::IndexCompareBitmap(TRecordsBitmap& bitmap, std::uint8_t op, const TExpToken&,
                                     std::int32_t partialLength, const TExpToken* constant) {
  TFilterKeyRanges(*this).IndexCompareBitmap(bitmap, op, partialLength, constant);
}

// Unlike its neighbours this passes the whole comparison node on; low and high are buffers the
// caller supplies.
bool TDataCursor::ComparisonKeyRange(const TExpToken& node, std::uint8_t* low, std::uint8_t* high) {
  return TFilterKeyRanges(*this).ComparisonKeyRange(node, low, high);
}

void TDataCursor::IndexBetweenBitmap(TRecordsBitmap& bitmap, std::uint8_t code, const TExpToken&,
                                     const TExpToken* lower, const TExpToken* upper) {
  TFilterKeyRanges(*this).IndexBetweenBitmap(bitmap, code, lower, upper);
}

void TDataCursor::TextSearchBitmap(TRecordsBitmap& bitmap, std::int16_t fieldNumber,
                                   std::string_view searchText) {
  TFilterKeyRanges(*this).TextSearchBitmap(bitmap, fieldNumber, searchText);
}

// The index selection saved and put back around key work: the selection
// unit's slot and layout, the navigation unit's tree place.
TSavedIndexSelection TDataCursor::SaveIndexSelection() const {
  // Physical, Bof and Eof are not part of the snapshot, so work that moves them needs its own way
  // back.
  TSavedIndexSelection saved;
  saved.Slot = IndexSlot();
  saved.Layout = KeyLayout();
  saved.KeyLength = KeyLength();
  saved.CurrentKey = Position().Key;
  saved.Position = Position().Tree;
  return saved;
}

// The key and tree place have meaning only in the saved slot's tree, so slot and layout go back
// first. No seek is made: the place is handed back as it was saved.
void TDataCursor::RestoreIndexSelection(const TSavedIndexSelection& saved) {
  // The saved layout is its slot's (none for natural order or no index).
  SelectIndexLayout(saved.Slot, saved.Layout);
  navigation_.RestoreTreePlace(saved.CurrentKey, saved.Position);
}

void TDataCursor::SelectIndexForKeys(std::uint8_t slot) {
  // Natural order has no keys to work on; it is refused before the current selection is touched.
  if (slot == kNaturalOrderSlot) RaiseTableError(KORVEL_INVALIDIDXDESC, "natural order");
  SelectIndexNumber(slot);
}

}  // namespace korvel
