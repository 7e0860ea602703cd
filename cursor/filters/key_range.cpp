// Key ranges over the cursor's indexes for the filters: index choice, key
// counts from logical positions, the records of a range, and the ranges of
// a comparison of the index's first field (index_answers.h tells which
// comparisons these ranges answer exactly).

#include "cursor/filters/key_range.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "cursor/btree/cursor_page_store.h"
#include "cursor/core/data_cursor.h"
#include "cursor/keys/range_keys.h"
#include "expressions/constant_list.h"
#include "expressions/operator_values.h"
#include "storage/engine/data_engine.h"

namespace korvel {

namespace {

using TKey = std::array<std::uint8_t, kKeyBufferSize>;

// One inclusive range of keys in index order.
struct TKeyPair {
  TKey Low{};
  TKey High{};
};

// What the ranges of a comparison are made of.
struct TComparisonValue {
  bool IsNull = true;
  bool IsString = false;
  bool EmptyText = false;  // a string value that is the empty text
  TKey ValueKey{};         // the first segment: null byte and key bytes (zeros for NULL)
};

int CompareKeys(const TIndexKeyLayout& layout, const std::uint8_t* a, const std::uint8_t* b) {
  return CompareIndexKeys(layout, a, b, layout.KeyLength);
}

// The constant in the key form of the current index's first field. A
// missing or NULL constant gives the NULL segment.
TComparisonValue EncodeConstant(TDataCursor& cursor, const TExpToken* constant) {
  const TIndexKeyLayout& layout = cursor.KeyLayout();
  if (layout.Segments.empty()) cursor.RaiseTableError(KORVEL_INVALIDIDXDESC, "filter key");
  const TKeySegment& segment = layout.Segments.front();
  const FieldDescriptor field = cursor.TableFieldDefByNumber(segment.FieldNumber);
  TComparisonValue out;
  out.IsString = segment.IsString;
  if (constant == nullptr || operator_values::IsNullOperand(*constant)) return out;
  out.IsNull = false;
  std::vector<std::uint8_t> value(std::max<std::size_t>(field.StoredSize, 1) + 1, 0);
  if (segment.IsString) {
    const std::string_view text = operator_values::NodeText(*constant);
    const std::size_t n = std::min<std::size_t>(text.size(), value.size() - 1);
    std::memcpy(value.data(), text.data(), n);
    out.EmptyText = text.empty();
  } else {
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(std::max(constant->DataSize(), 0)),
                                         field.StoredSize);
    std::memcpy(value.data(), constant->Value(), n);
  }
  out.ValueKey[0] = 1;
  TDataEngine::EncodeFieldKeyValue(field, value.data(), out.ValueKey.data() + 1,
                                   static_cast<std::uint32_t>(cursor.GetTableLocale()),
                                   layout.CaseInsensitive && segment.IsString);
  return out;
}

// Sets the records of every key in low..high, keeping the bits set.
void AddKeyRange(TDataCursor& cursor, const std::uint8_t* low, const std::uint8_t* high, TRecordsBitmap& bitmap) {
  if (CompareKeys(cursor.KeyLayout(), low, high) > 0) return;
  TCursorPageStore store(cursor, cursor.IndexSlot());
  TTreeWalk walk(cursor.KeyLayout(), store);
  TTreeSeek seek = walk.SeekKeyUnranked(low, true);
  if (!seek.Position.Valid()) return;
  // The seek rests on the leaf's last entry when every entry there is below
  // the key: the first key not below it is the next one.
  if (CompareKeys(cursor.KeyLayout(), seek.Position.Key.data(), low) < 0 && !walk.NextEntry(seek.Position)) {
    return;
  }
  (void)walk.MarkRecordsUpToKey(seek.Position, high, cursor.KeyLength(), bitmap);
}

class TComparisonRanges {
 public:
  explicit TComparisonRanges(TDataCursor& cursor)
      : cursor_(cursor), layout_(cursor.KeyLayout()), keys_(layout_) {}

  // The whole index.
  void AddAll() {
    TKeyPair pair;
    keys_.FillLowestKey(pair.Low);
    keys_.FillHighestKey(pair.High);
    ranges_.push_back(pair);
  }

  // The pair BuildRangeKey makes for op; nothing when it is empty.
  void Add(TRangeOperator op, const TComparisonValue& value, bool keepNulls,
           std::uint32_t partialLength) {
    const TKeySegment& segment = layout_.Segments.front();
    TKeyPair pair;
    pair.Low = value.ValueKey;
    if (!keys_.BuildRangeKey(op, segment.DataType, keepNulls, value.IsNull, pair.High, pair.Low,
                             partialLength, segment.KeySize)) {
      return;
    }
    if (CompareKeys(layout_, pair.Low.data(), pair.High.data()) > 0) return;
    ranges_.push_back(pair);
  }

  // "column op value" as the evaluator decides it (index_answers.h).
  void AddComparison(TRangeOperator op, TComparisonValue value, std::uint32_t partialLength) {
    const bool ordering = op != TRangeOperator::Equal && op != TRangeOperator::NotEqual;
    if (value.IsString && ordering && partialLength == 0) {
      // Texts order as stored, NULL as the empty text.
      if (value.IsNull) {
        value.IsNull = false;
        value.EmptyText = true;
        value.ValueKey.fill(0);
        value.ValueKey[0] = 1;
      }
      if (value.EmptyText) {
        if (op == TRangeOperator::Less) return;
        if (op == TRangeOperator::GreaterOrEqual) return AddAll();
      }
      return Add(op, value, false, 0);
    }
    if (value.IsNull) {
      switch (op) {
        case TRangeOperator::Greater:
        case TRangeOperator::Less:
          return;
        case TRangeOperator::NotEqual:
          return Add(TRangeOperator::NotEqual, value, false, partialLength);
        default:
          return Add(TRangeOperator::Equal, value, false, partialLength);
      }
    }
    if (op == TRangeOperator::NotEqual) {
      // A NULL column differs from every value: the NULL keys stay in.
      Add(TRangeOperator::Less, value, true, partialLength);
      Add(TRangeOperator::Greater, value, true, partialLength);
      return;
    }
    Add(op, value, false, partialLength);
  }

  // Leaves the one range that lies in both `this` (one range at most) and
  // `other` (one range at most).
  void IntersectWith(const TComparisonRanges& other) {
    if (ranges_.empty()) return;
    if (other.ranges_.empty()) {
      ranges_.clear();
      return;
    }
    TKeyPair& a = ranges_.front();
    const TKeyPair& b = other.ranges_.front();
    if (CompareKeys(layout_, b.Low.data(), a.Low.data()) > 0) a.Low = b.Low;
    if (CompareKeys(layout_, b.High.data(), a.High.data()) < 0) a.High = b.High;
    if (CompareKeys(layout_, a.Low.data(), a.High.data()) > 0) ranges_.clear();
  }

  std::int64_t Count() const {
    std::int64_t total = 0;
    for (const TKeyPair& pair : ranges_)
      total += TFilterKeyRanges(cursor_).CountKeysInRange(pair.Low.data(), pair.High.data());
    return total;
  }

  // The bitmap cleared, then the records of every range set (straight
  // into it: a bitmap per range would cost its size for each range).
  void Mark(TRecordsBitmap& bitmap) const {
    bitmap.ClearAll();
    MarkMore(bitmap);
  }

  // The records of every range set, the bits already set kept.
  void MarkMore(TRecordsBitmap& bitmap) const {
    for (const TKeyPair& pair : ranges_) AddKeyRange(cursor_, pair.Low.data(), pair.High.data(), bitmap);
  }

  void Clear() { ranges_.clear(); }

  bool Empty() const { return ranges_.empty(); }

  // The only range, when there is exactly one.
  bool Single(std::uint8_t* low, std::uint8_t* high) const {
    if (ranges_.size() != 1) return false;
    std::memcpy(low, ranges_.front().Low.data(), kKeyBufferSize);
    std::memcpy(high, ranges_.front().High.data(), kKeyBufferSize);
    return true;
  }

 private:
  TDataCursor& cursor_;
  const TIndexKeyLayout& layout_;
  TRangeKeys keys_;
  std::vector<TKeyPair> ranges_;
};

TRangeOperator RangeOperator(TDataCursor& cursor, std::uint8_t op) {
  if (op < 3 || op > 8) cursor.RaiseTableError(KORVEL_INVALIDFILTER, "filter comparison");
  return static_cast<TRangeOperator>(op);
}

void RequireKeyIndex(TDataCursor& cursor) {
  if (cursor.IsNaturalOrder() || cursor.IndexSlot() >= kFullTextSlot ||
      cursor.KeyLayout().Segments.empty()) {
    cursor.RaiseTableError(KORVEL_INVALIDIDXDESC, "filter key");
  }
}

// BETWEEN low AND high: ">= low" and "<= high" meet in one range.
TComparisonRanges BetweenRanges(TDataCursor& cursor, const TExpToken* lower,
                                const TExpToken* upper) {
  TComparisonRanges ranges(cursor);
  ranges.AddComparison(TRangeOperator::GreaterOrEqual, EncodeConstant(cursor, lower), 0);
  TComparisonRanges high(cursor);
  high.AddComparison(TRangeOperator::LessOrEqual, EncodeConstant(cursor, upper), 0);
  ranges.IntersectWith(high);
  return ranges;
}

void SizeForRecords(TDataCursor& cursor, TRecordsBitmap& bitmap) {
  if (bitmap.Size() == 0) bitmap.SetSize(cursor.GetPhysicalRecordCount());
}

}  // namespace

// ---- The index selection.

TIndexSelectionGuard::TIndexSelectionGuard(TDataCursor& cursor)
    : cursor_(cursor), saved_(cursor.SaveIndexSelection()) {}

TIndexSelectionGuard::~TIndexSelectionGuard() { cursor_.RestoreIndexSelection(saved_); }

bool TFilterKeyRanges::FindIndexForField(std::int32_t fieldNumber, bool caseInsensitive,
                                         bool anyCase) {
  if (fieldNumber <= 0 || fieldNumber > cursor_.GetTableFieldCount()) return false;
  const bool isString = cursor_.TableFieldDefByNumber(fieldNumber).DataType == field_type::kString;
  const std::int32_t last =
      std::min<std::int32_t>(cursor_.GetSecondaryIndexCount(), kFullTextSlot - 1);
  std::int32_t best = -1;
  std::uint32_t bestLength = 0;
  for (std::int32_t slot = 0; slot <= last; ++slot) {
    const IndexDescriptor& index = cursor_.GetIndexDef(static_cast<std::uint32_t>(slot));
    if (index.IsEmpty() || index.KeyFieldCount == 0 || index.FieldNumbers[0] != fieldNumber)
      continue;
    if (!anyCase && isString && index.CaseInsensitive != caseInsensitive) continue;
    // Shortest key first; at equal length the lower slot stays.
    if (best < 0 || index.KeySize < bestLength) {
      best = slot;
      bestLength = index.KeySize;
    }
  }
  if (best < 0) return false;
  cursor_.SelectIndexForKeys(static_cast<std::uint8_t>(best));
  return true;
}

// ---- Counts and marks over the current index.

std::int32_t TFilterKeyRanges::CountKeysInRange(const std::uint8_t* low, const std::uint8_t* high) {
  if (CompareKeys(cursor_.KeyLayout(), low, high) > 0) return 0;
  TCursorPageStore store(cursor_, cursor_.IndexSlot());
  TTreeWalk walk(cursor_.KeyLayout(), store);
  const TRangeBounds bounds = walk.ComputeRangeBounds(low, high);
  if (bounds.First <= 0 || bounds.Last <= 0 || bounds.Last < bounds.First) return 0;
  return static_cast<std::int32_t>(bounds.Last - bounds.First + 1);
}

void TFilterKeyRanges::MarkKeyRangeInBitmap(const std::uint8_t* low, const std::uint8_t* high,
                                            TRecordsBitmap& bitmap) {
  bitmap.ClearAll();
  AddKeyRange(cursor_, low, high, bitmap);
}

// ---- Comparisons of the first field.

std::int32_t TFilterKeyRanges::CountKeysForComparison(std::uint8_t op, std::int32_t partialLength,
                                                      const TExpToken* constant) {
  RequireKeyIndex(cursor_);
  TComparisonRanges ranges(cursor_);
  ranges.AddComparison(RangeOperator(cursor_, op), EncodeConstant(cursor_, constant),
                       static_cast<std::uint32_t>(std::max(partialLength, 0)));
  return static_cast<std::int32_t>(ranges.Count());
}

void TFilterKeyRanges::IndexCompareBitmap(TRecordsBitmap& bitmap, std::uint8_t op,
                                          std::int32_t partialLength, const TExpToken* constant) {
  RequireKeyIndex(cursor_);
  SizeForRecords(cursor_, bitmap);
  TComparisonRanges ranges(cursor_);
  ranges.AddComparison(RangeOperator(cursor_, op), EncodeConstant(cursor_, constant),
                       static_cast<std::uint32_t>(std::max(partialLength, 0)));
  ranges.Mark(bitmap);
}

void TFilterKeyRanges::IndexInListBitmap(TRecordsBitmap& bitmap, std::span<const TExpToken* const> values) {
  MarkInList(bitmap, values.size(), [&](std::size_t i) { return values[i]; });
}

void TFilterKeyRanges::IndexInListBitmap(TRecordsBitmap& bitmap, TInListItems& values) {
  MarkInList(bitmap, static_cast<std::size_t>(values.Count()),
             [&](std::size_t i) { return values.At(static_cast<int>(i)); });
}

void TFilterKeyRanges::MarkInList(TRecordsBitmap& bitmap, std::size_t count,
                                  const std::function<const TExpToken*(std::size_t)>& value) {
  RequireKeyIndex(cursor_);
  SizeForRecords(cursor_, bitmap);
  bitmap.ClearAll();
  // One value's ranges at a time: the pairs are large.
  TComparisonRanges ranges(cursor_);
  for (std::size_t i = 0; i < count; ++i) {
    ranges.Clear();
    ranges.AddComparison(TRangeOperator::Equal, EncodeConstant(cursor_, value(i)), 0);
    ranges.MarkMore(bitmap);
  }
}

bool TFilterKeyRanges::ComparisonKeyRange(const TExpToken& node, std::uint8_t* low,
                                          std::uint8_t* high) {
  RequireKeyIndex(cursor_);
  if (node.Kind == nkBinaryOperator) {
    if (node.CompareLength != 0 || node.Right() == nullptr) return false;
    const auto op = static_cast<std::uint8_t>(node.Code);
    if (op < 3 || op > 8 || op == static_cast<std::uint8_t>(TRangeOperator::NotEqual)) return false;
    TComparisonRanges ranges(cursor_);
    ranges.AddComparison(RangeOperator(cursor_, op), EncodeConstant(cursor_, node.Right()), 0);
    return ranges.Single(low, high);
  }
  if (node.Kind == nkExtendedOperator && node.Code == pcBetween && node.ArgumentCount() == 3) {
    return BetweenRanges(cursor_, node.GetArgument(1), node.GetArgument(2)).Single(low, high);
  }
  return false;
}

void TFilterKeyRanges::IndexBetweenBitmap(TRecordsBitmap& bitmap, std::uint8_t code,
                                          const TExpToken* lower, const TExpToken* upper) {
  RequireKeyIndex(cursor_);
  if (code != pcBetween && code != pcNotBetween)
    cursor_.RaiseTableError(KORVEL_INVALIDFILTER, "filter BETWEEN");
  SizeForRecords(cursor_, bitmap);
  const TComparisonRanges between = BetweenRanges(cursor_, lower, upper);
  between.Mark(bitmap);
  if (code == pcBetween) return;
  // NOT BETWEEN is every record BETWEEN leaves out (the NULL records of a
  // non-string column among them): every key of the index but those.
  TComparisonRanges all(cursor_);
  all.AddAll();
  TRecordsBitmap every;
  every.SetSize(bitmap.Size());
  all.Mark(every);
  bitmap.InvertAll();
  bitmap.IntersectWith(every);
}

void TFilterKeyRanges::CheckInvariants() const {
  if (!cursor_.HasBitmaps())
    throw std::logic_error("TFilterKeyRanges: 1: key work on a cursor without bitmaps");
}

}  // namespace korvel
