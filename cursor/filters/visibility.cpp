// The visible set of a local cursor: the range bitmap, each active filter's
// bitmap, the combined bitmap (the cursor's VisibleBitmap) and the filtered
// count, rebuilt whole or kept up to date record by record when the
// cursor's own writes change a record. Which records a filter passes comes
// from the filter (index ranges and scans); this unit composes them.

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "cursor/btree/cursor_page_store.h"
#include "cursor/btree/tree_walk.h"
#include "cursor/core/data_cursor.h"
#include "cursor/filters/filter_state.h"
#include "storage/engine/engine_error.h"

namespace korvel {

namespace {

bool Narrowed(const TFilter& filter) { return filter.NarrowByPrior && filter.OptimizeLevel != 2; }

bool Kept(const TFilter& filter) { return filter.Active && filter.Bitmap != nullptr; }

// The filter's bitmap from its candidates: the range's records (or all),
// narrowed by the active filters ahead of it when it asks so, then its own
// evaluation.
void EvaluateFilterInto(TDataCursor& cursor, TFilter& filter, std::int32_t slots) {
  TCursorFilterState& state = cursor.FilterState();
  TRecordsBitmap& bits = *filter.Bitmap;
  std::uint8_t mode = 0;
  if (cursor.RangeActive()) {
    bits.Assign(state.RangeBitmap);
    bits.SetSize(slots);
    mode = 10;
  } else {
    bits.SetSize(slots);
    bits.SetAll();
  }
  if (Narrowed(filter)) {
    for (const auto& prior : state.Filters) {
      if (prior.get() == &filter) break;
      if (!Kept(*prior)) continue;
      if (mode == 0) {
        bits.Assign(*prior->Bitmap);
        bits.SetSize(slots);
      } else {
        bits.IntersectWith(*prior->Bitmap);
      }
      mode = 10;
    }
  }
  if (filter.IsCallback) {
    cursor.ScanFilterIntoBitmap(bits, nullptr, filter.Callback, filter.UserData, mode);
  } else {
    filter.Evaluate(mode);
  }
}

}  // namespace

void TDataCursor::UpdateFilteredFlag() {
  TCursorFilterState& state = FilterState();
  bool any = false;
  for (const auto& filter : state.Filters) any = any || filter->Active;
  state.Filtered = any || IsNaturalOrder();
  AssignFilterCounts(state.Filtered, FilteredCount());
}

void TDataCursor::SizeFilterBitmaps(std::int32_t slots) {
  TCursorFilterState& state = FilterState();
  if (range_.Active()) state.RangeBitmap.SetSize(slots);
  for (const auto& filter : state.Filters)
    if (Kept(*filter)) filter->Bitmap->SetSize(slots);
  EditVisibleBitmap().SetSize(slots);
}

void TDataCursor::MarkRangeRecords(TRecordsBitmap& bitmap) {
  bitmap.ClearAll();
  if (IsNaturalOrder() || IndexSlot() > kFullTextSlot) return;
  TCursorPageStore store(*this, IndexSlot());
  TTreeWalk walk(KeyLayout(), store);
  const TRangeBounds bounds = walk.ComputeRangeBounds(range_.StartKey(), range_.EndKey());
  if (bounds.First <= 0 || bounds.Last < bounds.First) return;
  TTreePosition position;
  if (!walk.GotoLogical(bounds.First, position)) return;
  for (std::int64_t n = bounds.First;; ++n) {
    bitmap.SetBit(position.Record);
    if (n >= bounds.Last || !walk.NextEntry(position)) break;
  }
}

void TDataCursor::RebuildRangeBitmap() {
  if (IsRemote() || !range_.Active()) return;
  TCursorFilterState& state = FilterState();
  state.RangeBitmap.SetSize(OpenTable().GetPhysicalRecordCount());
  MarkRangeRecords(state.RangeBitmap);
}

void TDataCursor::RebuildFilterBitmap(TFilter& filter) {
  if (IsRemote() || !Kept(filter)) return;
  UpdateFilteredFlag();
  const std::int32_t slots = OpenTable().GetPhysicalRecordCount();
  EditVisibleBitmap().SetSize(slots);
  if (slots == 0) {
    filter.Bitmap->SetSize(0);
    return;
  }
  RebuildRangeBitmap();
  EvaluateFilterInto(*this, filter, slots);
  // A filter narrowed by this one started from its old result: it would
  // keep hiding records this one passes now.
  bool after = false;
  for (const auto& later : FilterState().Filters) {
    if (later.get() == &filter) {
      after = true;
      continue;
    }
    if (after && Kept(*later) && Narrowed(*later)) EvaluateFilterInto(*this, *later, slots);
  }
}

void TDataCursor::RebuildAllFilterBitmaps() {
  if (IsRemote()) return;
  UpdateFilteredFlag();
  TCursorFilterState& state = FilterState();
  const std::int32_t slots = OpenTable().GetPhysicalRecordCount();
  EditVisibleBitmap().SetSize(slots);
  // The range's own bitmap serves only the filters and the view they make;
  // a range alone is walked and counted through its keys, with no bitmap
  // over the table. Activating a filter builds it first.
  if (range_.Active() && state.Filtered) RebuildRangeBitmap();
  for (const auto& filter : state.Filters) {
    if (!Kept(*filter)) continue;
    if (slots == 0) {
      filter->Bitmap->SetSize(0);
      continue;
    }
    EvaluateFilterInto(*this, *filter, slots);
  }
}

void TDataCursor::RebuildCombinedBitmap() {
  if (IsRemote()) return;
  UpdateFilteredFlag();
  TCursorFilterState& state = FilterState();
  if (!state.Filtered) return;
  const std::int32_t slots = OpenTable().GetPhysicalRecordCount();
  EditVisibleBitmap().SetSize(slots);
  if (slots == 0) {
    AssignFilterCounts(FilterActive(), 0);
    return;
  }
  if (range_.Active()) {
    EditVisibleBitmap().Assign(state.RangeBitmap);
    EditVisibleBitmap().SetSize(slots);
  } else {
    EditVisibleBitmap().SetAll();
  }
  bool any = false;
  for (const auto& filter : state.Filters) {
    if (!Kept(*filter)) continue;
    EditVisibleBitmap().IntersectWith(*filter->Bitmap);
    any = true;
  }
  // Every slot set: only the live ones are records.
  if (!any && !range_.Active()) SweepDeletedFromBitmap(EditVisibleBitmap());
  std::int32_t count = VisibleBitmap().CountSetBits();
  if (range_.Active()) count = std::min(count, OpenTable().GetRecordCount());
  AssignFilterCounts(FilterActive(), count);
}

bool TDataCursor::FilterKeyListBuilt() const {
  if (!filterState_) return false;
  return filterState_->KeyList.Built() && filterState_->KeyList.Slot() == IndexSlot();
}

// ---- Record-level visibility.

bool TDataCursor::RecordPassesRangeAndFilters() const {
  if (Position().Empty()) return false;
  if (!IsLiveRecordStatus(GetRecordStatus(recordBuffers_[0].data()))) return false;
  if (IsNaturalOrder()) return VisibleBitmap().GetBit(Position().Physical);
  if (!IndexCurrentKeyInRange()) return false;
  return !FilterActive() || VisibleBitmap().GetBit(Position().Tree.Record);
}

void TDataCursor::RetestRecordBits(std::int32_t n, const std::uint8_t* record) {
  TCursorFilterState& state = FilterState();
  const bool live = record != nullptr && IsLiveRecordStatus(GetRecordStatus(record));
  bool inRange = live;
  if (live && range_.Active() && !IsNaturalOrder()) {
    std::array<std::uint8_t, kKeyBufferSize> key{};
    BuildKeyFromRecord(record, key.data());
    inRange = range_.Contains(KeyLayout(), key.data(), KeyLength());
  }
  if (range_.Active()) {
    if (inRange) {
      state.RangeBitmap.SetBit(n);
    } else {
      state.RangeBitmap.ClearBit(n);
    }
  }
  // All active filters ahead pass: what a narrowed filter starts from.
  bool priors = true;
  for (const auto& filter : state.Filters) {
    if (!Kept(*filter)) continue;
    TRecordsBitmap& bits = *filter->Bitmap;
    bool passes = false;
    if (inRange && (!Narrowed(*filter) || priors)) {
      bits.SetBit(n);
      try {
        passes = EvaluateFilterOnRecord(record, n, filter->Callback, filter->UserData,
                                        filter->IsCallback ? nullptr : filter->Expression, bits);
      } catch (const EKORVELEngineError& e) {
        // Changed or gone while tested: not visible, as in a scan.
        if (e.ErrorCode() != KORVEL_KEYORRECDELETED) throw;
        bits.ClearBit(n);
      }
    } else {
      bits.ClearBit(n);
    }
    priors = priors && passes;
  }
  // The combined bit: this record only, so the count moves by at most one.
  bool visible = inRange && priors;
  const bool was = VisibleBitmap().GetBit(n);
  if (visible && !was) {
    EditVisibleBitmap().SetBit(n);
    AssignFilterCounts(FilterActive(), FilteredCount() + 1);
  } else if (!visible && was) {
    EditVisibleBitmap().ClearBit(n);
    AssignFilterCounts(FilterActive(), FilteredCount() - 1);
  }
}

void TDataCursor::FilterRecordModified(std::int32_t physicalRecord, const std::uint8_t* record) {
  if (IsRemote() || physicalRecord < 1) return;
  UpdateFilteredFlag();
  if (!FilterState().Filtered) return;
  const std::int32_t slots = std::max(OpenTable().GetPhysicalRecordCount(), physicalRecord);
  SizeFilterBitmaps(slots);
  RetestRecordBits(physicalRecord, record);
}

void TDataCursor::FilterKeyListModified(std::int32_t physicalRecord, const std::uint8_t* newRecord,
                                        const std::uint8_t*) {
  if (!FilterKeyListBuilt()) return;
  FilterKeyListDeleted(physicalRecord);
  if (newRecord == nullptr || !VisibleBitmap().GetBit(physicalRecord)) return;
  std::array<std::uint8_t, kKeyBufferSize> key{};
  BuildKeyFromRecord(newRecord, key.data());
  FilterState().KeyList.Insert(key.data(), physicalRecord,
                               [&](const std::uint8_t* a, const std::uint8_t* b) {
                                 return CompareIndexKeys(KeyLayout(), a, b, KeyLength());
                               });
}

void TDataCursor::FilterRecordDeleted(std::int32_t physicalRecord) {
  if (IsRemote() || physicalRecord < 1) return;
  UpdateFilteredFlag();
  if (!FilterState().Filtered) return;
  RetestRecordBits(physicalRecord, nullptr);
}

void TDataCursor::FilterKeyListDeleted(std::int32_t physicalRecord) {
  if (!FilterKeyListBuilt()) return;
  FilterState().KeyList.EraseRecord(physicalRecord);
}

// ---- Invariants.

void TDataCursor::CheckFilterInvariants() const {
  if (IsRemote()) return;
  auto fail = [](const char* what) {
    throw std::logic_error(std::string("TCursorFilterState: ") + what);
  };
  const TCursorFilterState& state = FilterState();
  if (state.Filters.size() > kMaxFilters) fail("1: more filters than allowed");
  bool any = false;
  for (const auto& filter : state.Filters) {
    if (filter == nullptr || &filter->Cursor != this) fail("1: a filter of another cursor");
    filter->CheckInvariants();
    any = any || filter->Active;
  }
  if (!isOpen_) return;
  if (state.Filtered != (any || IsNaturalOrder())) fail("2: Filtered is not (active filter or natural order)");
  if (!state.Filtered) return;
  TDataTable& table = OpenTable();
  const std::int32_t slots = table.GetPhysicalRecordCount();
  if (slots > 0) {
    TRecordsBitmap expected;
    expected.SetSize(slots);
    if (range_.Active()) {
      expected.Assign(state.RangeBitmap);
      expected.SetSize(slots);
    } else {
      expected.SetAll();
    }
    for (const auto& filter : state.Filters)
      if (Kept(*filter)) expected.IntersectWith(*filter->Bitmap);
    TRecordsBitmap visible = VisibleBitmap();
    visible.SetSize(slots);
    // Without a filter or range the combined bitmap is the live slots.
    if (any || range_.Active()) {
      TRecordsBitmap difference = visible;
      difference.InvertAll();
      difference.IntersectWith(expected);
      TRecordsBitmap extra = expected;
      extra.InvertAll();
      extra.IntersectWith(visible);
      if (difference.CountSetBits() != 0 || extra.CountSetBits() != 0)
        fail("3: the combined bitmap is not range AND every active filter");
    }
  }
  if (FilteredCount() != VisibleBitmap().CountSetBits())
    fail("3: the filtered count is not the combined bitmap's set records");
  if (VisibleBitmap().Size() > slots) fail("3: the combined bitmap exceeds the record slots");
  // The records themselves: only while the view is current (a change by
  // another cursor shows once this one refreshes).
  if (TableChanged()) return;
  // No free slot is visible: every set record is read.
  auto& self = const_cast<TDataCursor&>(*this);
  std::vector<std::uint8_t> record(recordSize_, 0);
  std::vector<std::pair<std::int32_t, std::vector<std::uint8_t>>> keys;
  bool freeSlot = false;
  VisibleBitmap().ForEachSetRecord([&](std::int32_t n) {
    if (!self.ReadRecordForScan(n, record.data())) {
      freeSlot = true;
      return false;
    }
    if (FilterKeyListBuilt()) {
      std::vector<std::uint8_t> key(kKeyBufferSize, 0);
      BuildKeyFromRecord(record.data(), key.data());
      keys.emplace_back(n, std::move(key));
    }
    return true;
  });
  if (freeSlot) fail("3: a free record slot is visible");
  if (!FilterKeyListBuilt()) return;
  const TFilterKeyList& list = state.KeyList;
  if (list.Size() != keys.size()) fail("4: the key list does not hold one key per visible record");
  if (list.KeyLength() != KeyLength()) fail("4: the key list's keys are not the index's length");
  try {
    list.CheckInvariants([&](const std::uint8_t* a, const std::uint8_t* b) {
      return CompareIndexKeys(KeyLayout(), a, b, KeyLength());
    });
  } catch (const std::logic_error& error) {
    fail(error.what());
  }
  for (std::size_t i = 1; i < list.Size(); ++i) {
    if (CompareIndexKeys(KeyLayout(), list.KeyAt(i - 1), list.KeyAt(i), KeyLength()) >= 0)
      fail("4: the key list is not sorted");
  }
  std::sort(keys.begin(), keys.end());
  std::vector<std::pair<std::int32_t, std::size_t>> held;
  for (std::size_t i = 0; i < list.Size(); ++i) held.emplace_back(list.RecordAt(i), i);
  std::sort(held.begin(), held.end());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (held[i].first != keys[i].first ||
        std::memcmp(list.KeyAt(held[i].second), keys[i].second.data(),
                    static_cast<std::size_t>(KeyLength())) != 0)
      fail("4: the key list does not hold the visible records' keys");
  }
}

}  // namespace korvel
