#pragma once

// Result design of a SELECT: the live-result test, the source index that
// serves ORDER BY, and the canned result table (its location, its field
// and index definitions, its creation).

#include <cstdint>
#include <string>
#include <vector>

#include "cursor/fields/cursor_field_set.h"
#include "cursor/tables/table_operations.h"
#include "sql/run/select_run.h"

namespace korvel {

class TDataQuery;

// The secondary index of a DISTINCT result, over its rows' RecordHash.
inline constexpr char kDistinctIndexName[] = "Distinct";
inline constexpr std::uint8_t kDistinctIndexSlot = 1;

// Looks among the source's primary and secondary indexes for one whose
// leading key fields are the ORDER BY columns in their directions (and
// case rule); sets plan.OrderByIndex and plan.OrderIndexSlot.
void FindOrderByIndex(TDataQuery& query, TSelectRun& run);

// Over several tables: every ORDER BY item is a plain column of the given
// source and one of its indexes holds them in that order (no grouping).
bool DriverServesOrderBy(TDataQuery& query, TSelectRun& run, std::size_t driver);

// A live result: asked for, one table, no INTO, DISTINCT, grouping,
// aggregates, TOP or nested blocks, ORDER BY served by an index, and a
// select list of the table's stored columns (chosen, reordered, renamed)
// over a table without BLOB or computed fields: the cursor on the table
// shows them as its user field list.
bool IsLiveResultPossible(const TDataQuery& query, const TSelectRun& run);
// The result columns of a live result as the cursor's user field list
// (empty when they are the table's own list).
std::vector<TUserField> LiveFieldList(const TSelectRun& run);

// The definition of the canned result: one field per result column (a
// plain column copies its source field without constraints or
// auto-increment), the primary index (ORDER BY keys, else the source's
// primary-key columns, then RecordID; unique, FULL compression) and, for
// DISTINCT, the index "Distinct" on RecordHash (DUPBYTE); SELECT
// @@IDENTITY has the one field "Identity" (IdentityResultDefinition). Raises
// 11949 at the ORDER BY item whose key would pass the key size limit.
TCreateTableInput BuildResultDefinition(TDataQuery& query, const TSelectRun& run);

// Makes the result table of one execution: the temporary table of the last
// execution emptied when its design is the same, else a new temporary table
// in the session's private directory, or the INTO table ("Memory\x" in the
// in-memory database, a pathed name in that directory, a bare name in the
// statement's database), created anew and opened exclusively.
void CreateResultTable(TDataQuery& query, TSelectRun& run);

}  // namespace korvel
