#pragma once

// UNION, INTERSECT and EXCEPT (each with or without ALL) of SELECT blocks.
// Every block of the chain is generated into its own result table first;
// the rows of each following block are then merged, left to right, into
// the first block's result:
//  - UNION ALL appends every row; UNION keeps one of equal rows of the
//    whole result;
//  - INTERSECT keeps one of each row found in both; INTERSECT ALL keeps
//    a row as often as both hold it ({a, a, b} INTERSECT ALL {a} is {a});
//  - EXCEPT removes every row the block holds (one of equal rows stays
//    before); EXCEPT ALL removes one stored row per row of the block
//    ({a, a} EXCEPT ALL {a} is {a}).
// Rows are equal when their RecordHash (the digest of the record's field
// area) is; a row of a later block is first converted to the first
// block's column types. ORDER BY and TOP of the chain apply to the merged
// result.

namespace korvel {

class TDataQuery;
class TSelectRun;

// Raises 11949 when a following block's column count differs from the
// first block's (both prepared).
void CheckSetOperationColumns(TDataQuery& first);

// Merges every following block (already executed) into the first block's
// result table. Raises 11950 when a value does not convert to the first
// block's column type.
void MergeSetOperations(TDataQuery& first, TSelectRun& run);

}  // namespace korvel
