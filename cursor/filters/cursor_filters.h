#pragma once

// The filter unit of a local cursor: it owns the filter state (the filter
// list, the range bitmap, the cached key list; filter_state.h) and keeps
// the cursor's visible set in step with it: whole rebuilds (visibility.cpp),
// record scans and the key list (filter_scan.cpp), and the record-change
// hooks of the write path. The list's own operations (add, drop, activate)
// are the cursor's compositions of this unit with the remote seam and the
// navigation (cursor/core/cursor_filter_list.cpp).
//
// It reaches the cursor through the cursor's public operations, and two
// units through what it is handed: the visible set it fills (the combined
// bitmap and the filtered count) and the navigation's slot-scan flag, set
// for the length of a scan.
//
// Invariants (CheckInvariants; the cursor's own check runs it):
//  1. At most kMaxFilters filters; every filter belongs to this cursor.
//  2. Filtered is true exactly when some filter is active or the cursor is
//     in natural order.
//  3. The combined bitmap is the range bitmap (range active) AND every
//     active filter's bitmap, and never holds a free record slot; the
//     filtered count is its number of set bits.
//  4. A built key list belongs to the current index, is sorted by that
//     index's key order and holds exactly the keys of the combined bitmap's
//     records; it is built on the first navigation that can use it after
//     the view changed (KeyListWanted), never for a count.

#include <cstdint>

#include "cursor/filters/filter.h"
#include "cursor/filters/filter_state.h"
#include "foundation/records_bitmap.h"

namespace korvel {

class TDataCursor;
class TCursorVisibleSet;
class TCursorNavigation;
class TExpressionOwner;
class TExpToken;
class TConditionPlan;
struct TColumnPlace;

class TCursorFilters {
 public:
  TCursorFilters(TDataCursor& cursor, TCursorVisibleSet& visible, TCursorNavigation& navigation)
      : cursor_(cursor), visible_(visible), navigation_(navigation) {}
  TCursorFilters(const TCursorFilters&) = delete;
  TCursorFilters& operator=(const TCursorFilters&) = delete;

  TCursorFilterState& State() { return state_; }
  const TCursorFilterState& State() const { return state_; }

  // ---- The visible set (visibility.cpp).
  // Filtered := an active filter, or natural order (also the visible set's
  // filter-active flag, which makes the filtered count the visible count).
  void UpdateFilteredFlag();
  void RebuildRangeBitmap();
  // The filter's bitmap, then those of the narrowed filters behind it.
  void RebuildFilterBitmap(TFilter& filter);
  void RebuildAllFilterBitmaps();
  void RebuildCombinedBitmap();
  // Record-change hooks: a record was written with this image / deleted.
  // Range bit and every active filter's bit of the record are tested again
  // (cleared), then the combined bit and the count follow.
  void RecordModified(std::int32_t physicalRecord, const std::uint8_t* record);
  void RecordDeleted(std::int32_t physicalRecord);
  // The key list follows the same changes (the old image is not needed:
  // the list finds a record's entry by its physical number).
  void KeyListModified(std::int32_t physicalRecord, const std::uint8_t* newRecord);
  void KeyListDeleted(std::int32_t physicalRecord);

  // ---- Scans and the key list (filter_scan.cpp).
  // Reads record n for a scan (a changed table is read again); true when
  // the record is live.
  bool ReadRecordForScan(std::int32_t n, std::uint8_t* out);
  // mode 10: only the records already set are candidates; 0: every record.
  void ScanFilterIntoBitmap(TRecordsBitmap& bitmap, const TExpToken* expression,
                            TFilterCallback callback, void* userData, std::uint8_t mode);
  // Clears the bits of free record slots.
  void SweepDeletedFromBitmap(TRecordsBitmap& bitmap);
  // The verdict of one filter (callback, or expression tree) on a record;
  // false (a NULL result too) clears the record's bit in bitmap.
  bool EvaluateFilterOnRecord(const std::uint8_t* record, std::int32_t physicalRecord,
                              TFilterCallback callback, void* userData,
                              const TExpToken* expression, TRecordsBitmap& bitmap);
  // The plan that tests expression on this cursor's records: the owning
  // filter's (built, or built again when the fields moved), else scratch
  // built afresh; nullptr without an expression.
  const TConditionPlan* PlanFor(const TExpToken* expression, TConditionPlan& scratch);
  // The layout a plan reads (data: the TDataCursor): a stored, non-BLOB own
  // field lying inside the record, as LoadFieldIntoNode reads it.
  static bool LocateOwnColumn(const void* data, const TExpToken& column, TColumnPlace& place);
  // The column reader of filter expressions: the column's value of the
  // record (a TDataCursor's record buffer) into the node; BLOBs whole.
  static void LoadColumnValue(TExpressionOwner* owner, void* record, TExpToken& column);
  // The view changed: the key list goes, to be built again by the next
  // navigation that can use it.
  void ForgetKeyList();
  // Built only when few records are visible (the engine's threshold).
  void BuildKeyList();
  // The key list holds the current index's keys of the visible records.
  bool KeyListBuilt() const;

  // Throws std::logic_error naming the first broken invariant; reads the
  // records the combined bitmap sets.
  void CheckInvariants() const;

 private:
  // Every bitmap sized to the physical record count.
  void SizeBitmaps(std::int32_t slots);
  // The records of the current index's keys within the active range.
  void MarkRangeRecords(TRecordsBitmap& bitmap);
  // Record n's bits after a change: range, then each active filter in list
  // order (a narrowed filter also needs every filter ahead of it), then
  // the combined bit and the filtered count.
  void RetestRecordBits(std::int32_t n, const std::uint8_t* record);
  // The filter's bitmap from its candidates.
  void EvaluateInto(TFilter& filter, std::int32_t slots);
  // The verdict of an expression (through its plan when given) on record.
  bool ExpressionHolds(const std::uint8_t* record, const TExpToken& expression,
                       const TConditionPlan* plan);

  TDataCursor& cursor_;
  TCursorVisibleSet& visible_;
  TCursorNavigation& navigation_;
  TCursorFilterState state_;
};

}  // namespace korvel
