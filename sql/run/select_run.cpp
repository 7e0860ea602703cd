// The run of a SELECT block: its sources, result table and invariants.

#include "sql/run/select_run.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "cursor/core/data_cursor.h"
#include "cursor/filters/filter_state.h"
#include "sql/join_plan.h"
#include "sql/select_key_set.h"
#include "sql/sub_query.h"
#include "sql/where_cache.h"
#include "storage/session/data_directory.h"

namespace korvel {

TSelectSource::TSelectSource() = default;
TSelectSource::TSelectSource(TSelectSource&&) noexcept = default;
TSelectSource& TSelectSource::operator=(TSelectSource&&) noexcept = default;

// The destructor is noexcept, so an exception that escaped the close would end the program; that
// is why it is caught here. A source with no cursor, or with one already closed, goes straight to
// the releases.
TSelectSource::~TSelectSource() {
  if (Cursor && Cursor->IsOpen()) {
    try {
      Cursor->CloseCursor(true);
    } catch (...) {
      // A close that fails leaves the table to the directory's own close.
    }
  }
  Cursor.reset();
  // The directory goes after the cursor that lives in it.
  Directory.Reset();
}

TSelectRun::TSelectRun(TSelectPlan& plan) : plan_(&plan) {}

// The body runs before any member is destroyed, so the result table is closed and, if temporary,
// deleted while the sources are still open.
TSelectRun::~TSelectRun() {
  DropResultTable();
  // Sources close their cursors themselves (in list order).
}

// Column numbers start at 1, so column 3 uses entry 2. Number 0 wraps to a huge index and fails
// the range check. A plain column throws too, as its entry is null.
TExpToken& TSelectRun::Expression(const TResultColumn& column) const {
  const auto index = static_cast<std::size_t>(column.Number - 1);
  if (index >= ColumnExpressions.size() || !ColumnExpressions[index]) {
    throw std::logic_error("select run: column " + std::to_string(column.Number) + " not verified for this execution");
  }
  return *ColumnExpressions[index];
}

// A live result has no table of its own: the first source's cursor serves as the result. Null
// means there is no source, or no result table yet. The run keeps ownership.
TDataCursor* TSelectRun::ResultCursor() const {
  if (plan_->Live) return Sources.empty() ? nullptr : Sources.front().Cursor.get();
  return ResultTable.get();
}

// Can be called repeatedly: once the table is gone, only the directory hold is reset. Nothing
// thrown by the close or the delete gets out, which the destructor relies on.
void TSelectRun::DropResultTable() {
  if (!ResultTable) {
    ResultDirectory.Reset();
    return;
  }
  const std::string name = ResultTable->GetTableName();
  try {
    if (ResultTable->IsOpen()) ResultTable->CloseCursor(true);
    // Only a temporary table is deleted, and only after its cursor is closed; any other result
    // table stays in its directory.
    if (ResultTemporary && ResultDirectory.Get() != nullptr &&
        ResultDirectory.Get()->TableExists(name, false, false)) {
      ResultDirectory.Get()->DeleteTable(name);
    }
  } catch (...) {
    // A temporary table that cannot go now is left to the private
    // directory's cleaning; the statement goes on.
  }
  ResultTable.reset();
  ResultDirectory.Reset();
}

void TSelectRun::TakeResultTable(TSelectRun& earlier) {
  if (&earlier == this || !earlier.ResultTable) return;
  // Dropped before the moves below, which would otherwise replace this run's cursor and directory
  // without deleting its temporary table.
  DropResultTable();
  ResultDirectory = std::move(earlier.ResultDirectory);
  ResultTable = std::move(earlier.ResultTable);
  ResultTemporary = earlier.ResultTemporary;
  ResultDesign = std::move(earlier.ResultDesign);
  ResultTakenOver = true;
  earlier.ResultDirectory.Reset();
  earlier.ResultTemporary = false;
}

void TSelectRun::Reset() {
  Stopped = false;
  if (Sources.empty()) return;
  TSelectSource& first = Sources.front();
  // A cursor without filters is left as it stands (a drop settles the
  // cursor anew: counts and a seek).
  if (first.Cursor && !first.Cursor->FilterState().Filters.empty()) first.Cursor->DropFilter(nullptr);
  // WalkSourceRows reads through a key set whenever one is present, so one left here would confine
  // the next walk to the earlier rows.
  first.KeySet.reset();
}

namespace {

[[noreturn]] void BrokenSelectRun(int number, const std::string& what) {
  throw std::logic_error("select run invariant " + std::to_string(number) + " broken: " + what);
}

}  // namespace

void TSelectRun::CheckInvariants() const {
  const TSelectPlan& plan = *plan_;
  plan.CheckInvariants();
  if (ResultTable && ResultTable->Directory().DirectoryRemote()) BrokenSelectRun(7, "a result table of a server");
  if (ResultTakenOver && (!ResultTable || !ResultDesign)) BrokenSelectRun(10, "a result taken over without its table");
  // Such a plan need not have open sources, so only the result table checks above apply to it.
  if (plan.Deferred || !plan.Unsupported.empty()) return;
  if (plan.Identity) {
    if (!Sources.empty()) BrokenSelectRun(1, "identity query with a source");
    return;
  }
  if (Sources.empty()) BrokenSelectRun(1, "no source");
  // The bound is the largest field count among the sources: with tables of 3 and 8 fields,
  // SourceField 8 passes and 9 throws.
  std::int32_t widest = 0;
  for (const TSelectSource& source : Sources) {
    if (source.Table == nullptr || !source.Cursor || !source.Cursor->IsOpen()) BrokenSelectRun(1, "source not open");
    if (source.Cursor->Directory().DirectoryRemote()) BrokenSelectRun(7, "a source of a server");
    widest = std::max(widest, source.Cursor->GetTableFieldCount());
  }
  for (const TResultColumn& column : plan.Columns) {
    if (!column.Calculated && column.SourceField > widest) BrokenSelectRun(2, "plain column without field");
  }
  if (plan.Live && ResultTable) BrokenSelectRun(3, "live result with a result table");
  // An empty list passes. A filled one has an entry for every column, null exactly for the plain
  // ones, which Expression depends on.
  if (!ColumnExpressions.empty()) {
    if (ColumnExpressions.size() != plan.Columns.size()) BrokenSelectRun(9, "column expression count");
    for (const TResultColumn& column : plan.Columns) {
      const bool made = ColumnExpressions[static_cast<std::size_t>(column.Number - 1)] != nullptr;
      if (made != column.Calculated) BrokenSelectRun(9, "column expression of column " + std::to_string(column.Number));
    }
  }
  if (Join) Join->CheckInvariants();
  for (const auto& runner : InSubQueries) runner->CheckInvariants();
  if (WhereCache) {
    if (Outer != nullptr || SetFirst != nullptr || !InSubQueries.empty())
      BrokenSelectRun(6, "a kept WHERE in a nested block");
    WhereCache->CheckInvariants();
  }
  if (Outer == nullptr && !OuterColumns.empty()) BrokenSelectRun(4, "outer columns without an outer run");
  if (SetFirst != nullptr && (!OuterColumns.empty() || Outer != SetFirst->Outer)) {
    BrokenSelectRun(5, "set-operation block with outer columns of its own");
  }
  // The source may belong to a run several levels out. It is matched by address, so it must stay
  // in place while an inner run refers to it.
  for (const TOuterColumn& column : OuterColumns) {
    bool found = false;
    for (const TSelectRun* outer = Outer; outer != nullptr && !found; outer = outer->Outer) {
      for (const TSelectSource& source : outer->Sources) found = found || &source == column.Source;
    }
    // Tested before the field range, so column.Source is followed only once it is known to belong
    // to an outer run.
    if (!found || !column.Value || column.Value->Kind != nkConstantValue) BrokenSelectRun(4, "outer column");
    if (column.Field < 1 || column.Field > column.Source->Cursor->GetTableFieldCount()) {
      BrokenSelectRun(4, "outer column without field");
    }
  }
}

}  // namespace korvel
