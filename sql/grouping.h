#pragma once

// Aggregates, GROUP BY and HAVING of a SELECT over one table.
//
// Preparation classifies the select list: a list of aggregates only (no
// GROUP BY) makes one grouped row; GROUP BY items resolve against the
// result columns (by number, or by source or result name). A plain column
// beside aggregates needs GROUP BY; HAVING needs GROUP BY; DISTINCT beside
// GROUP BY is dropped.
//
// Generation walks the qualifying source rows once. Each row's group key
// is made of its GROUP BY values; the groups and the running values of
// their aggregates live in memory (one hash look-up per row), and each
// group's first row gives its plain columns. When the walk is over, every
// group is finished (aggregate values, expressions over aggregates), tested
// against HAVING and appended to the result table, whose primary index (the
// ORDER BY keys, else the GROUP BY columns) orders it. RUNSUM columns then
// take running totals in that order. TOP keeps the first n rows.
//
// HAVING is read against a result row: an aggregate call in it must be one
// of the select list's aggregate columns (same text), any other column
// names a result column.
//
// Invariants (TGroupingPlan::CheckInvariants):
//  1. A single grouped row has no GROUP BY columns; otherwise there is at
//     least one.
//  2. Every GROUP BY column is a result column 1..n that is no aggregate.

#include <cstdint>
#include <vector>

#include "expressions/exp_token.h"
#include "sql/run/select_run.h"

namespace korvel {

class TDataQuery;

struct TGroupingPlan {
  bool SingleRow = false;
  // 1-based result columns of GROUP BY, in their order.
  std::vector<std::int32_t> GroupColumns;
  bool HasRunSum = false;

  void CheckInvariants(const TSelectPlan& plan) const;
};

// Works out plan.Grouping after the result columns are resolved (nullptr
// when the block neither groups nor aggregates). Raises 11949 at the
// offending item.
void PrepareGrouping(TDataQuery& query, TSelectRun& run);

// The result keys of a grouped result without ORDER BY: its GROUP BY
// columns ascending (empty for a single grouped row or no grouping).
std::vector<TResultOrderItem> GroupOrder(const TSelectRun& run);

// Fills the result table from the source rows that pass the scan
// condition (nullptr: every row). Returns false when the progress callback
// asked to stop (nothing is written then).
bool GenerateGroupedRows(TDataQuery& query, TSelectRun& run, TExpToken* scanCondition);

// The plan's lines of a grouped result ("... one grouped row", or the
// GROUP BY columns, HAVING and the ordering); false (nothing written) when
// the result is not grouped.
bool AddGroupingLines(TDataQuery& query, const TSelectRun& run);
// The line that says set operations merge into the result.
void AddSetOperationLine(TDataQuery& query);

// Deletes rows from the end of the result's current index until at most n
// remain.
void KeepFirstRows(TDataCursor& result, std::int32_t n);

}  // namespace korvel
