#pragma once

// The column readers a SELECT hands to the evaluator (EvaluateExpression):
// a column node bound to a source table reads that table's row; a column of
// the result reads the result record the evaluator passes. Both read a
// value the way the table's own cursor does (strings with their
// terminator, BLOBs whole, NULL as zeros).

#include <cstdint>

#include "expressions/evaluator.h"

namespace korvel {

class TDataCursor;

// record: the current row of the source the node is bound to. A node bound
// to no source (a constant folded from a column-free subtree) is left as it
// stands.
void ReadSourceColumnValue(TExpressionOwner* owner, void* record, TExpToken& column);
// owner: the result cursor; record: a result record.
void ReadResultColumnValue(TExpressionOwner* owner, void* record, TExpToken& column);
// Field `number` of a record of the cursor's own table into `value`, a
// column node of the field's type, read as the readers above read it.
void ReadStoredField(TDataCursor& cursor, std::uint8_t* record, std::int16_t number, TExpToken& value);

}  // namespace korvel
