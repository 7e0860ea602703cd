// LocateRecord where no index serves the located fields: a temporary
// filter on the fields' values finds the first matching record of the
// current order, and goes again on every path.

#include <array>
#include <cstring>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "expressions/prepare.h"

namespace korvel {

namespace {

// "field = value" (a prefix or case-insensitive comparison for texts as
// asked), the value taken from the record.
TExpTokenPtr FieldCondition(TDataCursor& cursor, std::int16_t fieldNumber,
                            const std::uint8_t* record, std::uint16_t partialLength,
                            bool caseInsensitive) {
  // The own field itself: a user field list may hide its name.
  const FieldDescriptor& field = cursor.OwnFieldDef(fieldNumber).Descriptor;
  TExpTokenPtr column = NewExpToken(nkColumnName, 0, field.Name);
  column->ColumnName = field.Name;
  column->FieldNumber = fieldNumber;
  column->DataType = field.DataType;
  column->SubType = field.SubType;
  column->SetSize(field.StoredSize);
  column->Scale = field.StoredDecimals;
  TExpTokenPtr value = CopyExpression(column.get());
  TDataCursor::LoadColumnValueForFilter(&cursor, const_cast<std::uint8_t*>(record), *value);
  TExpTokenPtr constant = NewExpToken(nkConstantValue, 0, field.Name);
  constant->AssignValue(*value);
  const bool text = column->DataType == field_type::kString;
  const bool prefix = text && partialLength != 0;
  TExpTokenPtr compare = NewExpToken(
      text && (prefix || caseInsensitive) ? nkCompareOperator : nkBinaryOperator, ocEqual, "=");
  compare->DataType = field_type::kBoolean;
  if (compare->Kind == nkCompareOperator) {
    compare->CompareLength = prefix ? partialLength : 0;
    compare->CaseInsensitive = caseInsensitive;
  }
  compare->SetLeft(std::move(column));
  compare->SetRight(std::move(constant));
  return compare;
}

}  // namespace

bool TDataCursor::LocateByFilter(std::int16_t fieldCount, const std::int16_t* fieldNumbers,
                                 std::uint8_t* recordOut, std::uint16_t partialLength,
                                 bool caseInsensitive, const std::uint8_t* record) {
  if (fieldCount <= 0) return false;
  TExpTokenPtr tree;
  for (std::int16_t i = 0; i < fieldCount; ++i) {
    // Only the last field is compared by its prefix.
    const std::uint16_t partial = i + 1 == fieldCount ? partialLength : 0;
    AndJoin(tree, FieldCondition(*this, fieldNumbers[i], record, partial, caseInsensitive));
  }
  // Where the cursor stood, to go back there when nothing matches.
  std::vector<std::uint8_t> bookmark(static_cast<std::size_t>(GetBookmarkSize()));
  GetBookmark(bookmark.data());
  const bool bof = Position().Bof;
  const bool eof = Position().Eof;
  auto restore = [&] {
    if (bof && eof) return;
    (void)SetToBookmark(bookmark.data(), true, false);
    navigation_.MarkEnds(bof, eof);
  };
  TFilter* filter =
      AddFilter(nullptr, {}, false, false, true, false, nullptr, true, tree.release());
  bool found = false;
  std::vector<std::uint8_t> current;
  std::int32_t foundPhysical = 0;
  try {
    ActivateFilter(filter);
    GoFirst();
    FetchCurrentRecord(kReadDirectionForward);
    SettleOnVisible(kReadDirectionForward);
    found = FilteredCount() > 0 && !Position().Empty();
    if (found) {
      current.assign(CurrentRecord(), CurrentRecord() + RecordSize());
      foundPhysical = Position().Physical;
    }
    TFilter* dropped = filter;
    filter = nullptr;
    DropFilter(dropped);
  } catch (...) {
    try {
      if (filter != nullptr) DropFilter(filter);
      restore();
    } catch (...) {
      // The locate's own failure is the one to report.
    }
    throw;
  }
  if (!found) {
    restore();
    return false;
  }
  if (IsNaturalOrder()) {
    GotoPhysicalRecord(foundPhysical);
  } else {
    // The whole key, suffix included: in a non-unique index the found
    // record, not the first one sharing its field values.
    std::array<std::uint8_t, kKeyBufferSize> full{};
    BuildKeyFromRecord(current.data(), full.data());
    (void)SeekKey(full.data(), true, false);
  }
  navigation_.MarkEnds(false, false);
  FetchCurrentRecord(kReadDirectionForward);
  if (recordOut != nullptr) std::memcpy(recordOut, CurrentRecord(), RecordSize());
  return true;
}

}  // namespace korvel
