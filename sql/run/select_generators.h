#pragma once

// The rows of a canned SELECT result: the plain generator (every
// qualifying source row becomes one result row), with TOP kept either by
// stopping at the n-th row (no ORDER BY, or ORDER BY read from a source
// index) or by keeping the first n rows of the result's ORDER BY index;
// the DISTINCT generator; and the one row of SELECT @@IDENTITY.

#include <cstdint>
#include <functional>
#include <vector>

#include "expressions/exp_token.h"
#include "sql/run/select_run.h"

#include "cursor/tables/table_operations.h"

namespace korvel {

class TDataQuery;

// The result table of SELECT @@IDENTITY: the one integer field "Identity"
// and a primary index on RecordID.
TCreateTableInput IdentityResultDefinition(const TDataQuery& query);
// Its one row: the last auto-increment value the statement's session
// generated (0 before any).
void GenerateIdentityRow(TDataQuery& query, TSelectRun& run);

// The source row's values into a result record: plain columns copied,
// calculated ones evaluated over the source row.
// Aggregate columns are left to the grouping generators.
void BuildResultRow(TDataQuery& query, TSelectRun& run, std::uint8_t* row);
// One column of the source row into the result record.
void BuildResultColumn(TDataQuery& query, TSelectRun& run, std::uint8_t* row,
                       const TResultColumn& column);

// A BLOB result value of the current source row, held until its row is
// written: NULL, or the whole value (a memo without its terminator).
struct TBlobColumnValue {
  std::int32_t Number = 0;  // result column
  bool IsNull = true;
  std::vector<std::uint8_t> Bytes;
};
// Reads the BLOB column's value (a plain column copied, a calculated one
// evaluated) from the current source row.
TBlobColumnValue ReadBlobColumn(TSelectRun& run, const TResultColumn& column);
// The whole value of a BLOB-typed node, kept as the value of result column
// `number` (memos and texts lose their terminating byte).
TBlobColumnValue TakeBlobValue(std::int32_t number, const TExpToken& node);
// The value of BLOB field `number` of a record of the cursor's table, kept
// as the value of result column `number`.
TBlobColumnValue ReadStoredBlob(TDataCursor& cursor, std::uint8_t* record, std::int32_t number);
// Puts the value into the result record as a transient BLOB buffer of the
// result cursor, which the row's append writes to the BLOB file and frees.
// NULL (and an empty value, which the BLOB file keeps as NULL) writes
// nothing.
void WriteBlobColumn(TDataCursor& result, std::uint8_t* row, const TBlobColumnValue& value);

// True when no more rows may be written: the statement's maximum row count
// is reached, or TOP n rows are written (DISTINCT: n distinct rows) and
// nothing reorders them later.
// Whether the scan condition holds for the source's current record.
bool SourceRowHolds(TExpToken& condition, TSelectSource& source, std::uint32_t locale);

// Progress of a scan over `total` records, reported in the query's steps
// (never 100: the caller reports the end).
class TScanProgress {
 public:
  TScanProgress(TDataQuery& query, std::int32_t total);
  // One more record seen; sets stop when the callback asks to abort.
  void Count(bool& stop);

 private:
  TDataQuery& query_;
  std::int32_t total_;
  std::int32_t step_;
  std::int32_t seen_ = 0;
  std::int32_t reported_ = 0;
};

bool RowLimitReached(const TDataQuery& query, const TSelectRun& run, std::int32_t written);

// Walks the source (in the ORDER BY index when one serves it), skips rows
// failing the scan condition (nullptr: none), writes the others into the
// result table. A scan condition without column references is tested once
// first: false gives no rows and no scan. Returns false when the progress
// callback asked to stop.
bool GeneratePlainRows(TDataQuery& query, TSelectRun& run, TExpToken* scanCondition);
// The plain generator's walk without a result table: `write` is called
// for each qualifying row with the sources standing on it, and answers
// whether it took the row (the row limit counts those).
bool WalkPlainRows(TDataQuery& query, TSelectRun& run, TExpToken* scanCondition,
                   const std::function<bool()>& write);
// As the plain generator, with the result cursor on its "Distinct" index:
// a row goes in only when no stored row has its RecordHash.
bool GenerateDistinctRows(TDataQuery& query, TSelectRun& run, TExpToken* scanCondition);

}  // namespace korvel
