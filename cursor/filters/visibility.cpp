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
#include "cursor/filters/cursor_filters.h"
#include "storage/engine/engine_error.h"

namespace korvel {

namespace {

bool Narrowed(const TFilter& filter) { return filter.NarrowByPrior && filter.OptimizeLevel != 2; }

bool Kept(const TFilter& filter) { return filter.Active && filter.Bitmap != nullptr; }

}  // namespace

// The filter's bitmap from its candidates: the range's records (or all),
// narrowed by the active filters ahead of it when it asks so, then its own
// evaluation.
void TCursorFilters::EvaluateInto(TFilter& filter, std::int32_t slots) {
  TCursorFilterState& state = state_;
  TRecordsBitmap& bits = *filter.Bitmap;
  std::uint8_t mode = 0;
  if (cursor_.RangeActive()) {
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
    ScanFilterIntoBitmap(bits, nullptr, filter.Callback, filter.UserData, mode);
  } else {
    filter.Evaluate(mode);
  }
}

void TCursorFilters::UpdateFilteredFlag() {
  TCursorFilterState& state = state_;
  bool any = false;
  for (const auto& filter : state.Filters) any = any || filter->Active;
  state.Filtered = any || cursor_.IsNaturalOrder();
  visible_.AssignFilterCounts(state.Filtered, cursor_.FilteredCount());
}

void TCursorFilters::SizeBitmaps(std::int32_t slots) {
  TCursorFilterState& state = state_;
  if (cursor_.KeyRange().Active()) state.RangeBitmap.SetSize(slots);
  for (const auto& filter : state.Filters)
    if (Kept(*filter)) filter->Bitmap->SetSize(slots);
  visible_.EditVisibleBitmap().SetSize(slots);
}

void TCursorFilters::MarkRangeRecords(TRecordsBitmap& bitmap) {
  bitmap.ClearAll();
  if (cursor_.IsNaturalOrder() || cursor_.IndexSlot() > kFullTextSlot) return;
  TCursorPageStore store(cursor_, cursor_.IndexSlot());
  TTreeWalk walk(cursor_.KeyLayout(), store);
  const TRangeBounds bounds =
      walk.ComputeRangeBounds(cursor_.KeyRange().StartKey(), cursor_.KeyRange().EndKey());
  if (bounds.First <= 0 || bounds.Last < bounds.First) return;
  TTreePosition position;
  if (!walk.GotoLogical(bounds.First, position)) return;
  for (std::int64_t n = bounds.First;; ++n) {
    bitmap.SetBit(position.Record);
    if (n >= bounds.Last || !walk.NextEntry(position)) break;
  }
}

void TCursorFilters::RebuildRangeBitmap() {
  if (!cursor_.HasBitmaps() || !cursor_.KeyRange().Active()) return;
  TCursorFilterState& state = state_;
  state.RangeBitmap.SetSize(cursor_.OpenTable().GetPhysicalRecordCount());
  MarkRangeRecords(state.RangeBitmap);
}

void TCursorFilters::RebuildFilterBitmap(TFilter& filter) {
  if (!cursor_.HasBitmaps() || !Kept(filter)) return;
  UpdateFilteredFlag();
  const std::int32_t slots = cursor_.OpenTable().GetPhysicalRecordCount();
  visible_.EditVisibleBitmap().SetSize(slots);
  if (slots == 0) {
    filter.Bitmap->SetSize(0);
    return;
  }
  RebuildRangeBitmap();
  EvaluateInto(filter, slots);
  // A filter narrowed by this one started from its old result: it would
  // keep hiding records this one passes now.
  bool after = false;
  for (const auto& later : state_.Filters) {
    if (later.get() == &filter) {
      after = true;
      continue;
    }
    if (after && Kept(*later) && Narrowed(*later)) EvaluateInto(*later, slots);
  }
}

void TCursorFilters::RebuildAllFilterBitmaps() {
  if (!cursor_.HasBitmaps()) return;  // kept by the server
  UpdateFilteredFlag();
  TCursorFilterState& state = state_;
  const std::int32_t slots = cursor_.OpenTable().GetPhysicalRecordCount();
  visible_.EditVisibleBitmap().SetSize(slots);
  // The range's own bitmap serves only the filters and the view they make;
  // a range alone is walked and counted through its keys, with no bitmap
  // over the table. Activating a filter builds it first.
  if (cursor_.KeyRange().Active() && state.Filtered) RebuildRangeBitmap();
  for (const auto& filter : state.Filters) {
    if (!Kept(*filter)) continue;
    if (slots == 0) {
      filter->Bitmap->SetSize(0);
      continue;
    }
    EvaluateInto(*filter, slots);
  }
}

void TCursorFilters::RebuildCombinedBitmap() {
  if (!cursor_.HasBitmaps()) return;  // kept by the server
  UpdateFilteredFlag();
  TCursorFilterState& state = state_;
  if (!state.Filtered) return;
  const std::int32_t slots = cursor_.OpenTable().GetPhysicalRecordCount();
  visible_.EditVisibleBitmap().SetSize(slots);
  if (slots == 0) {
    visible_.AssignFilterCounts(cursor_.FilterActive(), 0);
    return;
  }
  if (cursor_.KeyRange().Active()) {
    visible_.EditVisibleBitmap().Assign(state.RangeBitmap);
    visible_.EditVisibleBitmap().SetSize(slots);
  } else {
    visible_.EditVisibleBitmap().SetAll();
  }
  bool any = false;
  for (const auto& filter : state.Filters) {
    if (!Kept(*filter)) continue;
    visible_.EditVisibleBitmap().IntersectWith(*filter->Bitmap);
    any = true;
  }
  // Every slot set: only the live ones are records.
  if (!any && !cursor_.KeyRange().Active()) SweepDeletedFromBitmap(visible_.EditVisibleBitmap());
  std::int32_t count = cursor_.VisibleBitmap().CountSetBits();
  if (cursor_.KeyRange().Active()) count = std::min(count, cursor_.OpenTable().GetRecordCount());
  visible_.AssignFilterCounts(cursor_.FilterActive(), count);
}

bool TCursorFilters::KeyListBuilt() const {
  return state_.KeyList.Built() && state_.KeyList.Slot() == cursor_.IndexSlot();
}

void TCursorFilters::RetestRecordBits(std::int32_t n, const std::uint8_t* record) {
  TCursorFilterState& state = state_;
  const bool live = record != nullptr && IsLiveRecordStatus(TDataCursor::GetRecordStatus(record));
  bool inRange = live;
  if (live && cursor_.KeyRange().Active() && !cursor_.IsNaturalOrder()) {
    std::array<std::uint8_t, kKeyBufferSize> key{};
    cursor_.BuildKeyFromRecord(record, key.data());
    inRange = cursor_.KeyRange().Contains(cursor_.KeyLayout(), key.data(), cursor_.KeyLength());
  }
  if (cursor_.KeyRange().Active()) {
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
  const bool was = cursor_.VisibleBitmap().GetBit(n);
  if (visible && !was) {
    visible_.EditVisibleBitmap().SetBit(n);
    visible_.AssignFilterCounts(cursor_.FilterActive(), cursor_.FilteredCount() + 1);
  } else if (!visible && was) {
    visible_.EditVisibleBitmap().ClearBit(n);
    visible_.AssignFilterCounts(cursor_.FilterActive(), cursor_.FilteredCount() - 1);
  }
}

void TCursorFilters::RecordModified(std::int32_t physicalRecord, const std::uint8_t* record) {
  if (!cursor_.HasBitmaps() || physicalRecord < 1) return;
  UpdateFilteredFlag();
  if (!state_.Filtered) return;
  const std::int32_t slots = std::max(cursor_.OpenTable().GetPhysicalRecordCount(), physicalRecord);
  SizeBitmaps(slots);
  RetestRecordBits(physicalRecord, record);
}

void TCursorFilters::KeyListModified(std::int32_t physicalRecord, const std::uint8_t* newRecord) {
  if (!KeyListBuilt()) return;
  KeyListDeleted(physicalRecord);
  if (newRecord == nullptr || !cursor_.VisibleBitmap().GetBit(physicalRecord)) return;
  std::array<std::uint8_t, kKeyBufferSize> key{};
  cursor_.BuildKeyFromRecord(newRecord, key.data());
  state_.KeyList.Insert(key.data(), physicalRecord,
                        [&](const std::uint8_t* a, const std::uint8_t* b) {
                          return CompareIndexKeys(cursor_.KeyLayout(), a, b, cursor_.KeyLength());
                        });
}

void TCursorFilters::RecordDeleted(std::int32_t physicalRecord) {
  if (!cursor_.HasBitmaps() || physicalRecord < 1) return;
  UpdateFilteredFlag();
  if (!state_.Filtered) return;
  RetestRecordBits(physicalRecord, nullptr);
}

void TCursorFilters::KeyListDeleted(std::int32_t physicalRecord) {
  if (!KeyListBuilt()) return;
  state_.KeyList.EraseRecord(physicalRecord);
}

// ---- Invariants.

void TCursorFilters::CheckInvariants() const {
  if (!cursor_.HasBitmaps()) return;  // kept by the server
  auto fail = [](const char* what) {
    throw std::logic_error(std::string("TCursorFilterState: ") + what);
  };
  const TCursorFilterState& state = state_;
  if (state.Filters.size() > kMaxFilters) fail("1: more filters than allowed");
  bool any = false;
  for (const auto& filter : state.Filters) {
    if (filter == nullptr || &filter->Cursor != &cursor_) fail("1: a filter of another cursor");
    filter->CheckInvariants();
    any = any || filter->Active;
  }
  if (!cursor_.IsOpen()) return;
  if (state.Filtered != (any || cursor_.IsNaturalOrder()))
    fail("2: Filtered is not (active filter or natural order)");
  if (!state.Filtered) return;
  TDataTable& table = cursor_.OpenTable();
  const std::int32_t slots = table.GetPhysicalRecordCount();
  if (slots > 0) {
    TRecordsBitmap expected;
    expected.SetSize(slots);
    if (cursor_.KeyRange().Active()) {
      expected.Assign(state.RangeBitmap);
      expected.SetSize(slots);
    } else {
      expected.SetAll();
    }
    for (const auto& filter : state.Filters)
      if (Kept(*filter)) expected.IntersectWith(*filter->Bitmap);
    TRecordsBitmap visible = cursor_.VisibleBitmap();
    visible.SetSize(slots);
    // Without a filter or range the combined bitmap is the live slots.
    if (any || cursor_.KeyRange().Active()) {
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
  if (cursor_.FilteredCount() != cursor_.VisibleBitmap().CountSetBits())
    fail("3: the filtered count is not the combined bitmap's set records");
  if (cursor_.VisibleBitmap().Size() > slots)
    fail("3: the combined bitmap exceeds the record slots");
  // The records themselves: only while the view is current (a change by
  // another cursor shows once this one refreshes).
  if (cursor_.TableChanged()) return;
  // No free slot is visible: every set record is read.
  auto& self = const_cast<TCursorFilters&>(*this);
  std::vector<std::uint8_t> record(cursor_.RecordSize(), 0);
  std::vector<std::pair<std::int32_t, std::vector<std::uint8_t>>> keys;
  bool freeSlot = false;
  cursor_.VisibleBitmap().ForEachSetRecord([&](std::int32_t n) {
    if (!self.ReadRecordForScan(n, record.data())) {
      freeSlot = true;
      return false;
    }
    if (KeyListBuilt()) {
      std::vector<std::uint8_t> key(kKeyBufferSize, 0);
      cursor_.BuildKeyFromRecord(record.data(), key.data());
      keys.emplace_back(n, std::move(key));
    }
    return true;
  });
  if (freeSlot) fail("3: a free record slot is visible");
  if (!KeyListBuilt()) return;
  const TFilterKeyList& list = state.KeyList;
  if (list.Size() != keys.size()) fail("4: the key list does not hold one key per visible record");
  if (list.KeyLength() != cursor_.KeyLength())
    fail("4: the key list's keys are not the index's length");
  try {
    list.CheckInvariants([&](const std::uint8_t* a, const std::uint8_t* b) {
      return CompareIndexKeys(cursor_.KeyLayout(), a, b, cursor_.KeyLength());
    });
  } catch (const std::logic_error& error) {
    fail(error.what());
  }
  for (std::size_t i = 1; i < list.Size(); ++i) {
    if (CompareIndexKeys(cursor_.KeyLayout(), list.KeyAt(i - 1), list.KeyAt(i),
                         cursor_.KeyLength()) >= 0)
      fail("4: the key list is not sorted");
  }
  std::sort(keys.begin(), keys.end());
  std::vector<std::pair<std::int32_t, std::size_t>> held;
  for (std::size_t i = 0; i < list.Size(); ++i) held.emplace_back(list.RecordAt(i), i);
  std::sort(held.begin(), held.end());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (held[i].first != keys[i].first ||
        std::memcmp(list.KeyAt(held[i].second), keys[i].second.data(),
                    static_cast<std::size_t>(cursor_.KeyLength())) != 0)
      fail("4: the key list does not hold the visible records' keys");
  }
}

}  // namespace korvel
