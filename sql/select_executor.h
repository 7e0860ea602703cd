#pragma once

// The executor of SELECT behind the statement handle. Preparation opens
// the source table, resolves and names the result columns, resolves ORDER
// BY and decides between a live result (a cursor on the table, WHERE as
// its filter, ordered by the index that serves ORDER BY) and a canned one
// (a result table made on each execution). A source table that does not
// exist yet when the text is prepared puts preparation off to the
// execution (a script may create it in between), as the structure
// statements do.
//
// Execution: WHERE is verified again over the bound parameters; a
// condition an index can answer (wholly or partly) becomes a filter of the
// source cursor, the rest is tested per row; a condition without column
// references is tested once. A live result then stands before its first
// row; a canned one is generated into a new result table.
//
// Not executable yet (raised as 11950 at execution): joins, sub-queries,
// set operations, aggregates, GROUP BY, HAVING, SELECT @@IDENTITY and BLOB
// columns in a canned result.

#include <string_view>
#include <utility>

#include "expressions/exp_token.h"
#include "sql/statement_execution.h"

namespace korvel {

class TDataQuery;
class TSelectRun;

class TSelectQueryExecutor final : public IQueryExecutor {
 public:
  void PrepareQuery(TDataQuery& root) override;
  void ExecuteQuery(TDataQuery& root) override;
  void SaveResultTable(TDataQuery& root, const std::string& databaseName,
                       const std::string& tableName) override;
};

// Takes the rows of a SELECT block straight from its source, without a
// result table (INSERT ... SELECT). Offered only the rows of a one-table
// block that a walk of its source gives in the order of its canned
// result: no grouping, aggregates, DISTINCT, set operation, sub-query or
// key set; ORDER BY served by an index (TOP ended by the walk); without
// ORDER BY, a walk in the primary index over a select list holding every
// key field of it.
class ISelectRowSink {
 public:
  virtual ~ISelectRowSink() = default;
  // Whether it takes this block's rows (else the block makes its result).
  virtual bool Accepts(const TDataQuery& block, const TSelectRun& run) = 0;
  // Once, before the first row.
  virtual void Begin(TSelectRun& run) = 0;
  // One row: the run's source stands on it. Whether the row was taken.
  virtual bool Row(TSelectRun& run) = 0;
};

// A SELECT block of another statement (the source of INSERT ... SELECT):
// prepared, then generated into a canned result of its own, or, when the
// sink takes them, its rows handed to the sink (true then).
// A nested block is given the run of the block around it (its names of
// outer columns are bound against it).
void PrepareSelectBlock(TDataQuery& block, TSelectRun* outer = nullptr);
bool ExecuteSelectBlock(TDataQuery& block, ISelectRowSink* sink = nullptr);

// The directory needs the table of that key alone (TDataDirectory::
// LetTableGo): a canned block that holds it open between executions (a
// source of its own, of a block joined to it or of a nested one), or a
// SELECT block of another statement that does, closes its sources; its
// result stays readable, and the next execution prepares it again. A
// live result keeps its table: it is the caller's cursor. Whether a run
// let go.
bool LetSelectRunsGo(TDataQuery& block, std::string_view key);

// The WHERE condition of a block's execution, verified over the bound
// parameters and, when it concerns the table (or the result is live),
// prepared for the run's first source: either trees of this execution,
// or the run's kept ones (where_cache.h), refreshed with its values.
struct TWhereTrees {
  TExpTokenPtr OwnedVerified;
  TExpTokenPtr OwnedPrepared;
  const TExpToken* Verified = nullptr;
  const TExpToken* Prepared = nullptr;

  // The trees to hand on whole (kept trees are copied).
  TExpTokenPtr TakeVerified() {
    return OwnedVerified ? std::move(OwnedVerified) : CopyExpression(Verified);
  }
  TExpTokenPtr TakePrepared() {
    return OwnedPrepared ? std::move(OwnedPrepared) : CopyExpression(Prepared);
  }
};
TWhereTrees PrepareWhere(TDataQuery& query, TSelectRun& run);

// The executor of kind 1; nullptr for other kinds.
IQueryExecutor* FindSelectQueryExecutor(SqlStatementKind kind);

}  // namespace korvel
