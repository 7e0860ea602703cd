// Which comparisons the current index answers exactly (the decisions are in
// index_answers.h).

#include "cursor/filters/index_answers.h"

#include <string>

#include "cursor/core/data_cursor.h"
#include "expressions/constant_list.h"
#include "expressions/operator_values.h"
#include "foundation/locale_collation.h"

namespace korvel {

namespace {

// A type not listed falls to the default and is scanned. Wide-character strings share kString with
// plain text, so they have to be told apart by subtype.
bool KeysInValueOrder(const FieldDescriptor& field) {
  switch (field.DataType) {
    case field_type::kString:
      return field.SubType != field_subtype::kWideChar;
    case field_type::kSmallInt:
    case field_type::kInteger:
    case field_type::kWord:
    case field_type::kLargeInt:
    case field_type::kDate:
    case field_type::kTime:
      return true;
    default:
      return false;
  }
}

// Relies on the six comparison codes being contiguous, 3 to 8, so a code such as pcIn must be
// mapped to one of them before it gets here.
bool IsComparison(TExpCode op) { return op >= ocEqual && op <= ocLessOrEqual; }

// The constant is its own image under the case function.
bool CaseInvariant(TExpCode caseFunction, std::string_view text) {
  std::string mapped(text);
  if (caseFunction == fcUpper) {
    LocaleUpperCase(0, mapped);
  } else {
    LocaleLowerCase(0, mapped);
  }
  return mapped == text;
}

}  // namespace

// The op test takes the code as given: pcIn and pcNotIn yield false, as do the orderings.
bool ComparesWithoutCase(const TDataCursor& cursor, TExpCode op, const TExpToken& side) {
  TExpCode caseFunction = 0;
  const TExpToken* column = ComparisonColumn(&side, caseFunction);
  return column != nullptr && caseFunction == 0 && (op == ocEqual || op == ocNotEqual) &&
         column->DataType == field_type::kString && cursor.KeyLayout().CaseInsensitive;
}

// caseFunction is cleared before any test, so it is 0 on each nullptr return. Only one level of
// UPPER or LOWER is looked through: UPPER(LOWER(c)) has a function as its argument and is refused.
const TExpToken* ComparisonColumn(const TExpToken* side, TExpCode& caseFunction) {
  caseFunction = 0;
  if (side == nullptr) return nullptr;
  if (side->Kind == nkColumnName) return side;
  if (side->Kind != nkFunctionName || (side->Code != fcUpper && side->Code != fcLower) ||
      side->ArgumentCount() != 1) {
    return nullptr;
  }
  const TExpToken* column = side->GetArgument(0);
  if (column == nullptr || column->Kind != nkColumnName) return nullptr;
  caseFunction = side->Code;
  return column;
}

// Works by elimination from definitions alone: operator and index, then column, partial length,
// constant, and last the case rules for strings. No key is read and the index is not switched, so
// the caller must have made the wanted index current.
bool IndexAnswersComparison(TDataCursor& cursor, TExpCode op, const TExpToken& side,
                            const TExpToken* constant, std::int32_t partialLength,
                            bool caseInsensitiveCompare) {
  // The index is read here: a cursor without a table (a remote one) has none.
  if (!IsComparison(op) || cursor.Table() == nullptr || cursor.IsNaturalOrder() ||
      cursor.IndexSlot() >= kFullTextSlot) {
    return false;
  }
  TExpCode caseFunction = 0;
  const TExpToken* column = ComparisonColumn(&side, caseFunction);
  if (column == nullptr) return false;
  const std::int32_t fieldNumber = column->FieldNumber;
  if (fieldNumber <= 0 || fieldNumber > cursor.GetTableFieldCount()) return false;
  const TIndexKeyLayout& layout = cursor.KeyLayout();
  // Only the leading segment counts: an index on (A, B) can answer for A but not for B, whose
  // values are scattered across the keys.
  if (layout.Segments.empty() || layout.Segments.front().FieldNumber != fieldNumber) return false;
  const FieldDescriptor field = cursor.TableFieldDefByNumber(fieldNumber);
  if (field.Computed || !KeysInValueOrder(field)) return false;
  const bool isString = field.DataType == field_type::kString;
  // One stored byte is not available for text: a StoredSize of 21 gives 20 characters, so a
  // constant of 20 passes below and one of 21 is refused.
  const std::int32_t characters = isString ? field.StoredSize - 1 : 0;

  if (partialLength < 0) return false;
  if (partialLength > 0 &&
      (!isString || (op != ocEqual && op != ocNotEqual) || partialLength > characters)) {
    return false;
  }
  if (!isString && (caseFunction != 0 || caseInsensitiveCompare)) return false;

  // The constant: NULL, or a constant of the column's own type.
  std::string_view text;
  // For NULL, given as nullptr or as a null constant, text stays empty and the case checks below
  // run on that.
  if (constant != nullptr && !operator_values::IsNullOperand(*constant)) {
    if (constant->Kind != nkConstantValue || constant->ConversionFailed) return false;
    if (constant->DataType != field.DataType) return false;
    if (isString) {
      text = operator_values::NodeText(*constant);
      if (static_cast<std::int64_t>(text.size()) > characters) return false;
    } else if (constant->DataSize() < field.StoredSize) {
      return false;
    }
  } else if (constant != nullptr && constant->Kind != nkConstantValue) {
    // A node that reads as NULL now without being a constant cannot stand for NULL on every
    // record.
    return false;
  }
  // Locale and case rules concern text only, so the other types are settled here.
  if (!isString) return true;

  if (cursor.GetTableLocale() != 0) return false;
  const bool equality = op == ocEqual || op == ocNotEqual;
  if (!layout.CaseInsensitive) return caseFunction == 0 && !caseInsensitiveCompare;
  if (caseInsensitiveCompare) return equality;
  // With 'ABC' the keys and UPPER(column) agree. With 'Abc' the key would be 'ABC' and find
  // records, while the evaluator finds none equal.
  if (caseFunction == fcUpper) return CaseInvariant(fcUpper, text);
  // Orderings fail because the keys are upper-cased: '_' (95) sorts above 'A' (65) but below 'a'
  // (97).
  if (caseFunction == fcLower) return equality && CaseInvariant(fcLower, text);
  // What is left is the plain column compared with case: the key 'ABC' would also bring in 'abc'.
  return false;
}

bool IndexAnswersNode(TDataCursor& cursor, const TExpToken& node) {
  if (node.Kind == nkBinaryOperator || node.Kind == nkCompareOperator) {
    if (node.Left() == nullptr) return false;
    if (node.Kind == nkBinaryOperator && node.CompareLength != 0) return false;
    const TExpToken* right = node.Right();
    // The constant has to be on the right; a comparison written the other way round is scanned.
    if (right == nullptr || right->Kind != nkConstantValue) return false;
    return IndexAnswersComparison(cursor, node.Code, *node.Left(), right,
                                  node.Kind == nkCompareOperator ? node.CompareLength : 0,
                                  node.Kind == nkCompareOperator && node.CaseInsensitive);
  }
  // An IN list may be held in List instead of in the arguments, so a short argument count alone
  // does not refuse the node.
  if (node.Kind != nkExtendedOperator || (node.ArgumentCount() < 2 && !node.List)) return false;
  const TExpToken* value = node.GetArgument(0);
  if (value == nullptr) return false;
  const auto constantAt = [&](int i) -> const TExpToken* {
    const TExpToken* item = node.GetArgument(i);
    return item != nullptr && item->Kind == nkConstantValue ? item : nullptr;
  };
  switch (node.Code) {
    case pcIn:
    case pcNotIn: {
      // One refused item sends the whole node to the scan, since a partly answered list would not
      // give the evaluator's result.
      TInListItems items(node);
      for (int i = 0; i < items.Count(); ++i) {
        const TExpToken* item = items.At(i);
        if (item == nullptr || item->Kind != nkConstantValue ||
            !IndexAnswersComparison(cursor, node.Code == pcIn ? ocEqual : ocNotEqual, *value,
                                    item, 0, false)) {
          return false;
        }
      }
      return true;
    }
    case pcBetween:
    case pcNotBetween: {
      if (node.ArgumentCount() != 3) return false;
      const TExpToken* lower = constantAt(1);
      const TExpToken* upper = constantAt(2);
      // NOT BETWEEN asks the same two questions: if both bounds are answered exactly, so is the
      // complement. Case is never ignored here, so over a case-insensitive index UPPER(column) can
      // pass but LOWER(column) cannot, both bounds being orderings.
      return lower != nullptr && upper != nullptr &&
             IndexAnswersComparison(cursor, ocGreaterOrEqual, *value, lower, 0, false) &&
             IndexAnswersComparison(cursor, ocLessOrEqual, *value, upper, 0, false);
    }
    default:
      return false;
  }
}

// The index must be switched first because IndexAnswersNode judges the current one. A refusal
// after the switch leaves the found index selected.
bool SelectAnsweringIndex(TDataCursor& cursor, const TExpToken& node) {
  const TIndexedSide side = IndexedSideOf(node);
  if (side.Column == nullptr) return false;
  if (!cursor.FindIndexForField(side.Column->FieldNumber, side.CaseInsensitiveIndex, false))
    return false;
  return IndexAnswersNode(cursor, node);
}

// ---- The rating's figures over a cursor.

TCursorFilterStatistics::TCursorFilterStatistics(TDataCursor& cursor)
    : cursor_(cursor), saved_(cursor.SaveIndexSelection()) {}

TCursorFilterStatistics::~TCursorFilterStatistics() { cursor_.RestoreIndexSelection(saved_); }

std::int64_t TCursorFilterStatistics::PhysicalRecordCount() const {
  return cursor_.GetPhysicalRecordCount();
}

std::int64_t TCursorFilterStatistics::RecordSize() const {
  // A cursor without a table reports its own record size instead.
  return cursor_.Table() != nullptr ? cursor_.Table()->GetRecordSize() : cursor_.GetRecordSize();
}

bool TCursorFilterStatistics::FindIndexForField(std::int16_t fieldNumber, bool caseInsensitive,
                                                bool anyCase) {
  return cursor_.FindIndexForField(fieldNumber, caseInsensitive, anyCase);
}

std::int32_t TCursorFilterStatistics::SelectedKeyLength() const { return cursor_.KeyLength(); }

bool TCursorFilterStatistics::SelectedIndexCompresses() const {
  const std::uint8_t slot = cursor_.IndexSlot();
  // The full-text slot itself passes this test, unlike in IndexAnswersComparison, which stops at
  // it.
  if (slot > kFullTextSlot) return false;
  return cursor_.GetIndexDef(slot).Compression != kPackNone;
}

std::int32_t TCursorFilterStatistics::CountKeysForComparison(TExpCode op,
                                                             const TExpToken& column,
                                                             std::int32_t partialLength,
                                                             const TExpToken* constant) {
  return cursor_.CountKeysForComparison(static_cast<std::uint8_t>(op), column, partialLength,
                                        constant);
}

bool TCursorFilterStatistics::IndexAnswers(TExpCode code, const TExpToken& operand,
                                           const TExpToken* constant,
                                           std::int32_t partialLength) {
  TExpCode op = code;
  if (code == pcIn) op = ocEqual;
  if (code == pcNotIn) op = ocNotEqual;
  // One ordering can stand for both bounds because IndexAnswersComparison treats the four
  // orderings alike.
  if (code == pcBetween || code == pcNotBetween) op = ocGreaterOrEqual;
  // The original code is passed here, not op. For IN over a case-insensitive index the comparison
  // therefore counts as case-sensitive and a plain string column is refused, matching what
  // IndexAnswersNode decides.
  return IndexAnswersComparison(cursor_, op, operand, constant, partialLength,
                                ComparesWithoutCase(cursor_, code, operand));
}

bool TCursorFilterStatistics::IsTextIndexField(std::int16_t fieldNumber) const {
  // Looks at the full-text slot's definition whichever index is current, so no switch is needed.
  const IndexDescriptor& index = cursor_.GetIndexDef(kFullTextSlot);
  if (index.IsEmpty()) return false;
  for (std::size_t i = 0; i < index.KeyFieldCount && i < index.FieldNumbers.size(); ++i) {
    if (index.FieldNumbers[i] == fieldNumber) return true;
  }
  return false;
}

std::uint8_t TCursorFilterStatistics::CurrentIndex() const { return cursor_.IndexSlot(); }

void TCursorFilterStatistics::SelectIndex(std::uint8_t slot) {
  // Going back to the starting slot uses the saved selection, because SelectIndexForKeys gets only
  // a slot number and no saved state.
  if (slot == saved_.Slot) {
    cursor_.RestoreIndexSelection(saved_);
    return;
  }
  cursor_.SelectIndexForKeys(slot);
}

}  // namespace korvel
