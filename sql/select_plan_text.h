#pragma once

// The plan text of a SELECT over one table, section by section: the tables
// involved, how the result set is generated (live or canned, its rows, its
// ordering), and how each WHERE condition is applied (a filter of the
// source table with its index coverage and cost, a key range of one of its
// indexes, or a test of each row).

#include "expressions/exp_token.h"
#include "sql/select_key_range.h"
#include "sql/select_key_set.h"
#include "sql/run/select_run.h"

namespace korvel {

class TDataQuery;
class TFilter;

void AddTablesInvolved(TDataQuery& query, TSelectRun& run);
void AddResultSetGeneration(TDataQuery& query, const TSelectRun& run);
// "WHERE Clause Execution" and the notes a NOT or TEXTSEARCH calls for.
void AddWhereHeader(TDataQuery& query, const TExpToken& where);
// A condition made a filter of the source table.
void AddFilterLines(TDataQuery& query, const TSelectSource& source, const TFilter& filter,
                    const TExpToken* shown = nullptr);
// A condition answered by one key range of an index of the source table:
// the filter's wording (OPTIMIZED, the keys it covers, no scan cost), then
// the index whose range answers it.
// A key set read by seeks: the lines its filter would have (the condition
// as written, rated with its key counts), so the plan reads the same
// whichever way the rows are found.
void AddKeySetLines(TDataQuery& query, const TSelectSource& source, const TExpToken& condition,
                    const TKeySetChoice& keys);
void AddKeyRangeLines(TDataQuery& query, const TSelectSource& source, const TExpToken& condition,
                      const TKeyRangeChoice& range);
// A condition tested on each row as the result is generated.
void AddScanLines(TDataQuery& query, const TSelectSource& source, const TExpToken& condition);

}  // namespace korvel
