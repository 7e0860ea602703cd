// Record scans of the filters: a filter's verdict on each candidate record,
// read by physical number, and the sweep that drops free record slots from
// a bitmap. Long scans give the table's read access up between batches so
// that writers are not held off for a whole table.

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/filters/cursor_filters.h"
#include "cursor/navigation/navigation_support.h"
#include "expressions/evaluator.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"

namespace korvel {

namespace {

// A scan runs in its own read bracket. The breaks between batches must not
// refresh the cursor (that would rebuild the very bitmaps being scanned):
// a change met meanwhile leaves the change counters behind, and the next
// operation refreshes.
class TScanBracket {
 public:
  TScanBracket(TDataCursor& cursor, TCursorNavigation& navigation, bool readAhead)
      : cursor_(cursor),
        navigation_(navigation),
        savedSkip_(cursor.SkipChangeCheck()),
        savedSlotScan_(navigation.SlotScan()) {
    cursor_.SetSkipChangeCheck(true);
    navigation_.SetSlotScan(readAhead);
    cursor_.BeginReadLock();
  }
  ~TScanBracket() {
    try {
      cursor_.EndReadLock();
    } catch (...) {
      // A failure that ended the scan is the one reported.
    }
    cursor_.SetSkipChangeCheck(savedSkip_);
    navigation_.SetSlotScan(savedSlotScan_);
  }
  TScanBracket(const TScanBracket&) = delete;
  TScanBracket& operator=(const TScanBracket&) = delete;

  // Ends the table read and starts a new one. The record run read before
  // is kept: starting the read looks at the file's update counter, and a
  // change of another process found there discards the table's buffers,
  // which moves the content stamp that every read of the run checks. With
  // nothing changed the scan goes on in the run it has.
  void Break() {
    cursor_.EndReadLock();
    cursor_.BeginReadLock();
  }

 private:
  TDataCursor& cursor_;
  TCursorNavigation& navigation_;
  bool savedSkip_;
  bool savedSlotScan_;
};

// The column reader of a filter evaluated on this cursor's records: the
// owner is the cursor itself, so a column is read in place with no type
// check per column per record; BLOB columns take the general reader.
void LoadOwnColumn(TExpressionOwner* owner, void* record, TExpToken& column) {
  if (record != nullptr && static_cast<TDataCursor*>(owner)->LoadFieldIntoNode(
                               column.FieldNumber, static_cast<std::uint8_t*>(record), column))
    return;
  TCursorFilters::LoadColumnValue(owner, record, column);
}

std::int32_t BatchSize(const TDataCursor& cursor, std::int32_t candidates) {
  const std::int32_t locks = std::max<std::int32_t>(cursor.Engine().TableMaxReadLockCount(), 1);
  return std::max(1, candidates / locks);
}

}  // namespace

bool TCursorFilters::ReadRecordForScan(std::int32_t n, std::uint8_t* out) {
  // A read that finds the table changed by another process is tried again
  // on the headers it re-read.
  for (int attempt = 0;; ++attempt) {
    if (cursor_.FetchRecordInto(
            n, navigation_.SlotScan() ? kReadDirectionForward : kReadDirectionNone, out))
      return IsLiveRecordStatus(TDataCursor::GetRecordStatus(out));
    if (attempt >= kMaxNavigationRestarts)
      cursor_.RaiseTableError(KORVEL_FILECORRUPT, "a record kept changing while read");
  }
}

void TCursorFilters::ScanFilterIntoBitmap(TRecordsBitmap& bitmap, const TExpToken* expression,
                                          TFilterCallback callback, void* userData,
                                          std::uint8_t mode) {
  if (!cursor_.HasBitmaps()) return;  // kept by the server
  if (mode != 10) bitmap.SetAll();
  const std::int32_t candidates = mode == 10 ? bitmap.CountSetBits() : bitmap.Size();
  if (candidates == 0) return;
  const std::int32_t batch = BatchSize(cursor_, candidates);
  std::vector<std::uint8_t> record(cursor_.RecordSize(), 0);
  // Columns resolved once for the whole scan.
  TConditionPlan scratch;
  const TConditionPlan* plan = callback == nullptr ? PlanFor(expression, scratch) : nullptr;
  TScanBracket bracket(cursor_, navigation_, mode != 10);
  const std::int32_t slots = cursor_.OpenTable().GetPhysicalRecordCount();
  std::int32_t done = 0;
  std::int32_t n = 0;
  while (bitmap.FindNext(n)) {
    if (n > slots || !ReadRecordForScan(n, record.data())) {
      bitmap.ClearBit(n);
    } else {
      try {
        cursor_.EvaluateComputedFields(record.data());
        if (callback == nullptr && expression != nullptr) {
          if (!ExpressionHolds(record.data(), *expression, plan)) bitmap.ClearBit(n);
        } else {
          (void)EvaluateFilterOnRecord(record.data(), n, callback, userData, expression, bitmap);
        }
      } catch (const EKORVELEngineError& e) {
        // The record changed or went while it was tested: it is not in
        // the result, and the scan goes on.
        if (e.ErrorCode() != KORVEL_KEYORRECDELETED) throw;
        bitmap.ClearBit(n);
      }
    }
    if (++done % batch == 0 && done < candidates) bracket.Break();
  }
}

void TCursorFilters::SweepDeletedFromBitmap(TRecordsBitmap& bitmap) {
  if (!cursor_.HasBitmaps()) return;  // kept by the server
  const std::int32_t candidates = bitmap.CountSetBits();
  if (candidates > 0) {
    const std::int32_t batch = BatchSize(cursor_, candidates);
    std::vector<std::uint8_t> record(cursor_.RecordSize(), 0);
    TScanBracket bracket(cursor_, navigation_, candidates == bitmap.Size());
    const std::int32_t slots = cursor_.OpenTable().GetPhysicalRecordCount();
    std::int32_t done = 0;
    std::int32_t n = 0;
    while (bitmap.FindNext(n)) {
      if (n > slots || !ReadRecordForScan(n, record.data())) bitmap.ClearBit(n);
      if (++done % batch == 0 && done < candidates) bracket.Break();
    }
  }
  UpdateFilteredFlag();
}

bool TCursorFilters::EvaluateFilterOnRecord(const std::uint8_t* record, std::int32_t physicalRecord,
                                            TFilterCallback callback, void* userData,
                                            const TExpToken* expression, TRecordsBitmap& bitmap) {
  bool verdict = true;
  if (callback != nullptr) {
    verdict = callback(userData, cursor_.RecordSize(), record, physicalRecord);
  } else if (expression != nullptr) {
    TConditionPlan scratch;
    verdict = ExpressionHolds(record, *expression, PlanFor(expression, scratch));
  }
  if (!verdict) bitmap.ClearBit(physicalRecord);
  return verdict;
}

bool TCursorFilters::ExpressionHolds(const std::uint8_t* record, const TExpToken& expression,
                                     const TConditionPlan* plan) {
  // The tree's nodes are the evaluator's scratch values: evaluating
  // changes nothing a caller sees.
  TExpToken& root = const_cast<TExpToken&>(expression);
  const TEvaluationContext context{const_cast<std::uint8_t*>(record), &cursor_, &LoadOwnColumn,
                                   cursor_.LocaleId()};
  if (plan != nullptr) return plan->Holds(context);
  EvaluateExpression(root, context);
  // Unknown is not true.
  return !root.IsNull && ConditionHolds(root);
}

bool TCursorFilters::LocateOwnColumn(const void* data, const TExpToken& column,
                                     TColumnPlace& place) {
  const auto& cursor = *static_cast<const TDataCursor*>(data);
  const std::int32_t n = column.FieldNumber;
  if (n < 1 || n > static_cast<std::int32_t>(cursor.OwnFieldDefs().size())) return false;
  const FieldDescriptor& d = cursor.OwnFieldDef(n).Descriptor;
  if (d.DataType == field_type::kBlob) return false;
  // A field outside the record is the reader's error to raise.
  const std::size_t end = static_cast<std::size_t>(d.Offset) + 1u + d.StoredSize;
  if (d.Offset < kRecordPrefixSize || end > cursor.RecordSize()) return false;
  place.Offset = static_cast<std::int32_t>(d.Offset);
  place.StoredSize = static_cast<std::int32_t>(d.StoredSize);
  place.Text = d.DataType == field_type::kString;
  return true;
}

const TConditionPlan* TCursorFilters::PlanFor(const TExpToken* expression,
                                              TConditionPlan& scratch) {
  if (expression == nullptr) return nullptr;
  auto* root = const_cast<TExpToken*>(expression);
  for (const std::unique_ptr<TFilter>& filter : state_.Filters) {
    if (filter->Expression != expression) continue;
    TConditionPlan& plan = filter->Plan;
    if (!plan.Built() || plan.Root() != expression || !plan.Matches(&LocateOwnColumn, &cursor_))
      plan.Build(*root, &LocateOwnColumn, &cursor_);
    return &plan;
  }
  scratch.Build(*root, &LocateOwnColumn, &cursor_);
  return &scratch;
}

void TCursorFilters::LoadColumnValue(TExpressionOwner* owner, void* record, TExpToken& column) {
  auto* cursor = dynamic_cast<TDataCursor*>(owner);
  if (cursor == nullptr || record == nullptr)
    throw std::logic_error("filter column reader without its cursor");
  auto* buffer = static_cast<std::uint8_t*>(record);
  const std::int32_t n = column.FieldNumber;
  if (cursor->LoadFieldIntoNode(n, buffer, column)) return;
  // A BLOB: its whole content; a memo keeps a terminating zero.
  const FieldDescriptor& d = cursor->OwnFieldDef(n).Descriptor;
  std::vector<std::uint8_t> value(static_cast<std::size_t>(std::max<std::int32_t>(d.StoredSize, 8)) + 1,
                                  0);
  bool isNull = false;
  cursor->GetOwnFieldValue(n, buffer, isNull, value.data());
  column.IsNull = isNull;
  const bool memo = d.SubType == field_subtype::kMemo;
  std::int32_t size = 0;
  std::vector<std::uint8_t> content;
  if (!isNull) {
    // A transient read-only open: the buffer goes with FreeBlob, and the
    // record's reference is put back.
    size = cursor->OpenBlob(n, buffer, true, true, false, TDataCursor::kBlobModeRead);
    try {
      content.resize(static_cast<std::size_t>(std::max(size, 0)));
      if (size > 0) size = cursor->GetBlob(n, buffer, false, size, content.data(), 0);
    } catch (...) {
      cursor->FreeBlob(n, buffer, false, false);
      throw;
    }
    cursor->FreeBlob(n, buffer, false, false);
  }
  size = std::max(size, 0);
  column.SetSize(memo ? size + 1 : size);
  if (size > 0) std::memcpy(column.Value(), content.data(), static_cast<std::size_t>(size));
  if (memo) column.Value()[size] = 0;
}

void TCursorFilters::ForgetKeyList() {
  if (!cursor_.HasBitmaps()) return;  // kept by the server
  TCursorFilterState& state = state_;
  state.KeyList.Clear();
  state.KeyListWanted = state.Filtered;
}

void TCursorFilters::BuildKeyList() {
  if (!cursor_.HasBitmaps()) return;  // kept by the server
  TCursorFilterState& state = state_;
  state.KeyList.Clear();
  state.KeyListWanted = false;
  if (!state.Filtered) return;
  const std::int32_t slots = cursor_.OpenTable().GetPhysicalRecordCount();
  if (slots <= 0 || cursor_.IsNaturalOrder() || cursor_.IndexSlot() > kFullTextSlot ||
      cursor_.KeyRange().Active() || cursor_.FilteredCount() <= 0 || cursor_.KeyLength() <= 0)
    return;
  // Exactly: count / slots x 100 not above the threshold.
  const std::int64_t threshold = cursor_.Engine().TableFilterIndexThreshhold();
  if (std::int64_t{cursor_.FilteredCount()} * 100 > threshold * slots) return;
  TFilterKeyList& list = state.KeyList;
  list.Start(cursor_.IndexSlot(), cursor_.KeyLength(),
             static_cast<std::size_t>(cursor_.FilteredCount()));
  std::vector<std::uint8_t> record(cursor_.RecordSize(), 0);
  std::array<std::uint8_t, kKeyBufferSize> key{};
  try {
    TScanBracket bracket(cursor_, navigation_, false);
    std::int32_t n = 0;
    while (cursor_.VisibleBitmap().FindNext(n)) {
      // A read that finds the table changed is tried once more.
      if (!cursor_.FetchRecordInto(n, kReadDirectionNone, record.data()) &&
          !cursor_.FetchRecordInto(n, kReadDirectionNone, record.data()))
        cursor_.RaiseTableError(KORVEL_FILECORRUPT,
                                "a record changed twice while its key was read");
      cursor_.EvaluateComputedFields(record.data());
      cursor_.BuildKeyFromRecord(record.data(), key.data());
      list.Add(key.data(), n);
    }
    list.Sort([&](const std::uint8_t* a, const std::uint8_t* b) {
      return CompareIndexKeys(cursor_.KeyLayout(), a, b, cursor_.KeyLength());
    });
  } catch (...) {
    list.Clear();
    throw;
  }
}

}  // namespace korvel
