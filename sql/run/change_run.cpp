// The opened tables of a data-change statement, kept between its
// executions.

#include "sql/run/change_run.h"

#include <stdexcept>
#include <string>

#include "cursor/core/data_cursor.h"
#include "cursor/filters/filter_state.h"
#include "foundation/locale_collation.h"
#include "sql/change_statement.h"
#include "sql/data_query.h"
#include "sql/dml_support.h"
#include "sql/join_plan.h"
#include "sql/where_cache.h"
#include "storage/session/data_directory.h"

namespace korvel {

// Lets a repeated INSERT, UPDATE or DELETE run on cursors that are already open. ChangeRunFor
// comes first and yields the kept run or a new one; ChangePlanFor then needs that run, because a
// plan is fitted to its open target. The kept run and the plan live in query.change, while a run
// for one execution belongs to the caller's `own`, which must outlast the returned reference.
TChangeRun::TChangeRun(TDataQuery& query, std::size_t count) { OpenChangeSources(query, sources_, count); }

TChangeRun::~TChangeRun() = default;

// Each cursor call is made only when there is something to undo. The open cursors, record buffers,
// Fitted and WhereCache stay as they are for the next execution.
void TChangeRun::Reset() {
  Values.clear();
  sources_.Join.reset();
  for (TSelectSource& source : sources_.Sources) {
    TDataCursor& cursor = *source.Cursor;
    if (!cursor.FilterState().Filters.empty()) cursor.DropFilter(nullptr);
    if (cursor.RangeActive()) cursor.CancelKeyRange();
    if (cursor.IndexSlot() != 0) cursor.SetIndexNumber(0);
  }
}

// Tables are compared by address, so source table objects made anew fail the test even under equal
// names. The size tests come first and keep i within both lists.
bool TChangeRun::Serves(const TDataQuery& query, std::size_t count) const {
  if (sources_.Sources.size() != count || query.sourceTables.size() < count) return false;
  for (std::size_t i = 0; i < count; ++i) {
    const TSelectSource& source = sources_.Sources[i];
    if (source.Table != query.sourceTables[i].get() || !source.Cursor || !source.Cursor->IsOpen()) return false;
  }
  return true;
}

bool TChangeRun::InDirectoryOf(const TDataQuery& query) const {
  for (const TSelectSource& source : sources_.Sources) {
    if (source.Directory.Get() != &query.Directory()) return false;
  }
  return true;
}

bool TChangeRun::Holds(std::string_view key) const {
  for (const TSelectSource& source : sources_.Sources) {
    if (!source.Cursor) continue;
    const TDataDirectory& directory = source.Cursor->Directory();
    if (CompareNames(directory.TableKey(source.Cursor->GetTableName()), key) == 0) return true;
  }
  return false;
}

namespace {

[[noreturn]] void BrokenRun(int number, const std::string& what) {
  throw std::logic_error("change run invariant " + std::to_string(number) + " broken: " + what);
}

}  // namespace

void TChangeRun::CheckInvariants() const {
  if (sources_.Sources.empty()) BrokenRun(1, "no source");
  for (std::size_t i = 0; i < sources_.Sources.size(); ++i) {
    const TSelectSource& source = sources_.Sources[i];
    if (source.Table == nullptr || !source.Cursor || !source.Cursor->IsOpen()) BrokenRun(1, "source not open");
    // The expected value is false for i = 0 and true from i = 1 on, so one comparison catches both
    // a read-only target and a writable further source.
    if (source.Cursor->ReadOnly() != (i > 0)) BrokenRun(2, "source " + std::to_string(i) + " write mode");
    if (source.Record.size() != source.Cursor->RecordSize()) BrokenRun(3, "record buffer size");
    if (!source.Cursor->FilterState().Filters.empty()) BrokenRun(4, "a filter left installed");
    if (source.Cursor->RangeActive()) BrokenRun(4, "a key range left active");
    if (source.Cursor->IndexSlot() != 0) BrokenRun(4, "not in primary order");
  }
  if (sources_.Join || sources_.ResultTable || !sources_.InSubQueries.empty() || !Values.empty()) {
    BrokenRun(5, "an execution's state kept");
  }
  if (sources_.WhereCache) sources_.WhereCache->CheckInvariants();
}

TChangeRun& ChangeRunFor(TDataQuery& query, std::size_t count, std::unique_ptr<TChangeRun>& own) {
  std::unique_ptr<TChangeRun>& kept = query.change->Run;
  if (!query.subQueries.empty()) {
    kept.reset();
    own = std::make_unique<TChangeRun>(query, count);
    return *own;
  }
  if (kept && kept->Serves(query, count)) {
    kept->Reset();
    return *kept;
  }
  // The old run goes before the new one opens the tables, so the two never hold a table together;
  // if opening throws, no stale run remains.
  kept.reset();
  auto run = std::make_unique<TChangeRun>(query, count);
  // The directories are known only once the tables are open, hence the test after construction.
  if (!run->InDirectoryOf(query)) {
    own = std::move(run);
    return *own;
  }
  kept = std::move(run);
  return *kept;
}

const TChangePlan& ChangePlanFor(TDataQuery& query, TChangeRun& run) {
  std::unique_ptr<TChangePlan>& plan = query.change->Plan;
  // A new run has a null Fitted and so passes through Fits once; later executions on it need only
  // this address comparison.
  if (plan && run.Fitted == plan.get()) return *plan;
  if (!plan || !plan->Fits(run.Target())) plan = MakeChangePlan(query, run.Sources());
  run.Fitted = plan.get();
  return *plan;
}

}  // namespace korvel
