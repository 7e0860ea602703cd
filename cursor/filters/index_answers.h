#pragma once

// Which comparisons an index can answer with exactly the records for which
// the evaluator finds the comparison true, and the decisions behind it.
//
// The evaluator's rules that the key ranges must meet:
//  - NULL meets NULL: =, >= and <= hold; NULL meets a value: only <> holds.
//    So on a non-string column "<> value" takes the NULL records too, ">="
//    or "<=" NULL takes only them, and "> NULL" or "< NULL" nothing.
//  - A string column orders (>, <, >=, <=) by its text as stored, a NULL
//    value and a NULL constant reading as the empty text; "=" and "<>" keep
//    the NULL rules above. So "< ''" holds for nothing and ">= ''" for every
//    record, the NULL ones included, although NULL keys sort below ''.
//  - Text compares bytes (locale 0), a proper prefix first; a prefix
//    comparison (kind 3) compares the first N characters of both sides.
//  - IN is an OR of "=", NOT IN its negation (an AND of "<>": under these
//    rules "<>" is exactly "not ="). BETWEEN is ">= low AND <= high", NOT
//    BETWEEN its negation (which takes the NULL records of a non-string
//    column whenever a bound is a value).
//
// Decisions (an answer of false rates the node 0: it is scanned):
//  1. Only a plain column, or UPPER()/LOWER() of one, of a stored field
//     whose type keys in value order: strings, SmallInt, Integer, Word,
//     LargeInt, Date, Time. Floats and timestamps (-0 and +0 key apart,
//     NaN has no order), BCD (keys clamp to the currency range), booleans,
//     bytes, BLOBs and the pseudo fields are scanned.
//  2. The current index must start with the field (FindIndexForField chose
//     it); the full-text index and natural order answer nothing here.
//  3. The constant must be a constant node of the column's own type (the
//     preparation converts only when exact; a failed conversion keeps the
//     constant's type and is refused), or NULL. A text longer than the
//     field's characters is refused: its key would be cut and meet values
//     it does not equal.
//  4. Strings under a table locale other than 0 are refused: the evaluator
//     compares whole texts by the locale's rules, the keys character by
//     character, and the two orders differ.
//  5. Case: a case-sensitive index answers a case-sensitive comparison of
//     the plain column. A case-insensitive index (keys upper-cased) answers
//     a case-insensitive comparison of the column or of UPPER()/LOWER() of
//     it; UPPER(column) compared case-sensitively only when the constant is
//     its own upper case (else the keys would meet values the evaluator
//     rejects), in any order; LOWER(column) compared case-sensitively only
//     with = and <> and a constant that is its own lower case (the order of
//     lower-cased texts differs from the order of the keys).
//  6. A partial length needs a string column, = or <>, and at most the
//     field's characters.
//  7. Descending first fields are answered: the range keys are built in
//     index order.

#include <cstdint>

#include "cursor/filters/filter_rating.h"
#include "cursor/filters/key_range.h"
#include "expressions/exp_token.h"

namespace korvel {

class TDataCursor;

// The column of a comparison side: the column node itself, or the column
// inside UPPER()/LOWER() (caseFunction then holds fcUpper or fcLower, else
// 0). nullptr when the side is neither.
const TExpToken* ComparisonColumn(const TExpToken* side, TExpCode& caseFunction);

// Whether "side op" over the current index compares without case, as the
// rating asks it (it sees the side, not the node): a plain string column
// over a case-insensitive index, which IndexedSideOf chooses only for a
// case-insensitive text comparison, with = or <>.
bool ComparesWithoutCase(const TDataCursor& cursor, TExpCode op, const TExpToken& side);

// Whether the cursor's current index answers "side op constant" (op 3..8;
// constant nullptr for NULL), comparing the first partialLength characters
// (0: all) and ignoring case when caseInsensitiveCompare is set.
bool IndexAnswersComparison(TDataCursor& cursor, TExpCode op, const TExpToken& side,
                            const TExpToken* constant, std::int32_t partialLength,
                            bool caseInsensitiveCompare);

// Whether the cursor's current index answers the whole node: a comparison
// (kind 2 or 3) of a column with a constant, [NOT] IN with a list of
// constants, [NOT] BETWEEN with constant bounds.
bool IndexAnswersNode(TDataCursor& cursor, const TExpToken& node);

// The build's choice: makes current the index the rating chose for the
// node (IndexedSideOf: its column and case) and tells whether its key
// ranges give the evaluator's answer. False (the node is scanned) when no
// index serves; the caller restores the selection.
bool SelectAnsweringIndex(TDataCursor& cursor, const TExpToken& node);

// The rating's figures over a local cursor. Index switches are for key work
// only (no range or filter rebuild); selecting the index the cursor had
// when this object was made puts back its whole state, and so does the
// destructor.
class TCursorFilterStatistics final : public IFilterStatistics {
 public:
  explicit TCursorFilterStatistics(TDataCursor& cursor);
  ~TCursorFilterStatistics() override;
  TCursorFilterStatistics(const TCursorFilterStatistics&) = delete;
  TCursorFilterStatistics& operator=(const TCursorFilterStatistics&) = delete;

  std::int64_t PhysicalRecordCount() const override;
  std::int64_t RecordSize() const override;
  bool FindIndexForField(std::int16_t fieldNumber, bool caseInsensitive, bool anyCase) override;
  std::int32_t SelectedKeyLength() const override;
  bool SelectedIndexCompresses() const override;
  std::int32_t CountKeysForComparison(TExpCode op, const TExpToken& column,
                                      std::int32_t partialLength,
                                      const TExpToken* constant) override;
  // A plain string column over a case-insensitive index can only have been
  // chosen for a case-insensitive prefix comparison (= or <>): the rating
  // picks such an index for nothing else. IN asks with "=", NOT IN with
  // "<>", BETWEEN and NOT BETWEEN as an ordering.
  bool IndexAnswers(TExpCode code, const TExpToken& operand, const TExpToken* constant,
                    std::int32_t partialLength) override;
  bool IsTextIndexField(std::int16_t fieldNumber) const override;
  std::uint8_t CurrentIndex() const override;
  void SelectIndex(std::uint8_t slot) override;

 private:
  TDataCursor& cursor_;
  TSavedIndexSelection saved_;
};

}  // namespace korvel
