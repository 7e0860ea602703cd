#pragma once

// Where each part of a WHERE condition is applied: as a filter of a source
// table's cursor (its index bitmap built once), or as a test of each
// candidate row while the rows are made.
//
// The condition is cut into its AND parts. A part on the columns of one
// table is rated for that table without costs:
//  - pass 1: a part an index answers wholly or partly (rated 1 or 2)
//    becomes a filter of the table;
//  - pass 2: a part no index helps (rated 0) is tested per row when the
//    statement reads one table; with several tables it becomes a filter
//    too unless its scan would cost more than all filters made before it
//    together (the cost rule), in which case it is tested per row.
// A live result takes every part as a filter. Parts over several tables
// (or none) are tested per row. Every decision writes its plan lines
// ("The expression:", the part, "is OPTIMIZED, covers n rows or index
// keys, costs m bytes, and will be applied to the T table (T) before any
// joins", or "... will be applied to each candidate row ...").

#include <cstdint>
#include <functional>

#include "expressions/exp_token.h"
#include "sql/run/select_run.h"

namespace korvel {

class TDataQuery;

// The filters made during one execution.
struct TFilterCosts {
  bool Made = false;
  std::int64_t Total = 0;
};

// One table's share of the condition, prepared for its cursor (prepared:
// PrepareExpression with the cursor's column reader). Returns what is left
// to test per row (nullptr: nothing). joins: the statement reads other
// tables too (the cost rule applies).
TExpTokenPtr OptimizeTableCondition(TDataQuery& query, TSelectSource& source,
                                    TExpTokenPtr prepared, bool live, bool joins,
                                    TFilterCosts& costs);

// The whole condition (verified over the run's sources) for every source
// of the plan: the header lines, both passes over every table's parts,
// and what is left (the parts over several tables included) as one
// condition to test per combination of rows.
// between runs after pass 1 of every table and before pass 2 (the join
// order is chosen there, over the counts pass 1's filters leave).
TExpTokenPtr OptimizeWhere(TDataQuery& query, TSelectRun& run, const TExpToken& verified,
                           const std::function<void()>& between = {});

}  // namespace korvel
