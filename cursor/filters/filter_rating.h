#pragma once

// The filter rating: how much of a filter's expression tree indexes can
// answer, how many records each node matches and what each node costs in
// bytes read. The rating knows nothing of cursors: it asks an
// IFilterStatistics for the figures of the table and its indexes, so the
// cursor, SQL and tests (with a table of indexes) share one unit.
//
// Rating fields written on every node of the tree (TExpToken):
//   OptimizeLevel  0 none, 1 partial (an index narrows, a scan decides),
//                  2 full (an index range gives the answer);
//   MatchCount     records or keys the node matches (with costs; else 0);
//   Cost           bytes to read (with costs; else 0).
// Depth and the parent links are written by ReorderAndOperands
// (filter_reorder.h).
//
// Figures: R is the table's physical record count (record slots, deleted
// ones included), S the record size, K the key length of the index selected
// for a node. The index cost of a count C is C * K plus a surcharge of
// C * K * 0.3 (the index compresses keys) or C * K * 0.4 (it does not),
// the surcharge truncated towards zero. A full scan costs R * S.

#include <cstdint>

#include "expressions/exp_token.h"

namespace korvel {

// The table and index figures the rating needs. The cursor implements it
// over its table; FindIndexForField and SelectIndex change the current
// index, and the rating restores the one it started with on every exit.
class IFilterStatistics {
 public:
  virtual ~IFilterStatistics() = default;

  // R: record slots of the data file, deleted ones included.
  virtual std::int64_t PhysicalRecordCount() const = 0;
  // S: bytes of one stored record.
  virtual std::int64_t RecordSize() const = 0;

  // Selects the index whose first key field is the field: any index with
  // anyCase, else one whose case-insensitive flag equals caseInsensitive,
  // or any index when the field is not a string. Shortest key wins, then
  // the lower slot. False, selection unchanged, when none qualifies.
  virtual bool FindIndexForField(std::int16_t fieldNumber, bool caseInsensitive,
                                 bool anyCase) = 0;
  // K of the selected index, and whether it compresses keys (any mode).
  virtual std::int32_t SelectedKeyLength() const = 0;
  virtual bool SelectedIndexCompresses() const = 0;
  // Keys of the selected index satisfying "column op constant" (op 3..8;
  // partialLength > 0 compares that many leading characters). constant may
  // be nullptr (missing).
  virtual std::int32_t CountKeysForComparison(TExpCode op, const TExpToken& column,
                                              std::int32_t partialLength,
                                              const TExpToken* constant) = 0;
  // Whether a key range of the selected index gives exactly what the
  // evaluator gives for the record (NULL rules included); where it cannot,
  // the node rates 0 and is scanned. code is the comparison (3..8) of a
  // kind 2 or kind 3 node, or the predicate code (29 IN, 36 NOT IN,
  // 33 BETWEEN, 34 NOT BETWEEN) asked once for each constant argument (each
  // list item, each bound). operand is the tested side: the column node, or
  // the UPPER()/LOWER() call over it (then the index is case-insensitive).
  virtual bool IndexAnswers(TExpCode code, const TExpToken& operand, const TExpToken* constant,
                            std::int32_t partialLength) = 0;

  // Whether the field is a column of the table's full-text index.
  virtual bool IsTextIndexField(std::int16_t fieldNumber) const = 0;

  // The current index slot (0..31, 255 natural order), and selecting one.
  virtual std::uint8_t CurrentIndex() const = 0;
  virtual void SelectIndex(std::uint8_t slot) = 0;
};

// The slot of the full-text index.
inline constexpr std::uint8_t kTextIndexSlot = 31;

// The side of a condition an index is asked about, and the case of the
// index to ask: the one derivation the rating and the filter build share,
// so that the index the rating counts is the index the build reads.
//  - The side is the condition's column (the left operand of a comparison,
//    the first argument of IN or BETWEEN), or UPPER()/LOWER() of one
//    column when the node's case flag is set; else nothing serves it.
//  - A case-insensitive index serves a side through UPPER()/LOWER() and a
//    case-insensitive text comparison (kind 3); every other side asks for
//    a case-sensitive one (the case flag means nothing for non-strings).
struct TIndexedSide {
  const TExpToken* Operand = nullptr;  // nullptr: no index can serve it
  const TExpToken* Column = nullptr;
  bool CaseInsensitiveIndex = false;
};
TIndexedSide IndexedSideOf(const TExpToken& node);

// Rates every node of tree and returns the root's level (0 for nullptr).
// Without costs only the levels are rated (AND and OR by their level
// tables) and counts and costs are 0. The current index of stats is
// restored on every exit, exceptions included.
std::uint8_t RateFilterExpression(TExpToken* tree, bool withCosts, IFilterStatistics& stats);

// A NOT passes to its operand; a comparison (kind 2, codes 3..8) whose left
// operand holds no column reference while its right one does is turned
// round (5 < a becomes a > 5). Nothing else is descended into: the
// operands of AND and OR stay as written.
void NormalizeFilterComparisons(TExpToken* tree);

}  // namespace korvel
