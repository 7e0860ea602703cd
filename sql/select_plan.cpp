// The prepared SELECT: its directories, sources and result table, and its
// invariants.

#include "sql/select_plan.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "cursor/core/data_cursor.h"
#include "foundation/locale_collation.h"
#include "foundation/paths.h"
#include "sql/data_query.h"
#include "sql/grouping.h"
#include "sql/select_key_set.h"
#include "sql/join_plan.h"
#include "sql/where_cache.h"
#include "sql/sub_query.h"
#include "sql/query_items.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "storage/session/database_resolver.h"

namespace korvel {

// Releases what a prepared SELECT holds and checks the plan's invariants. Release runs from the
// inside out: a cursor is closed before the directory it lives in, and the plan drops its result
// table before its sources go. TDirectoryHold carries the ownership, closing a directory only when
// it was opened for the plan and merely forgetting a borrowed one. CheckInvariants changes nothing
// and throws on the first rule it finds broken.
TDirectoryHold::~TDirectoryHold() { Reset(); }

TDirectoryHold::TDirectoryHold(TDirectoryHold&& other) noexcept
    : directory_(other.directory_), owned_(other.owned_) {
  // Emptied so that the moved-from hold closes nothing when destroyed; otherwise the directory
  // would be closed twice.
  other.directory_ = nullptr;
  other.owned_ = false;
}

TDirectoryHold& TDirectoryHold::operator=(TDirectoryHold&& other) noexcept {
  // Without this test a self-move would close the directory and then lose it.
  if (this != &other) {
    Reset();
    directory_ = other.directory_;
    owned_ = other.owned_;
    other.directory_ = nullptr;
    other.owned_ = false;
  }
  return *this;
}

// Clearing both members makes a second call do nothing. The source's destructor relies on that, as
// the member's own destructor resets the hold again.
void TDirectoryHold::Reset() {
  if (directory_ != nullptr && owned_) directory_->Session().CloseDirectory(directory_, true);
  directory_ = nullptr;
  owned_ = false;
}

// The right is checked on either path: directly for the statement's own database, and by passing
// it to OpenDatabase for another.
TDirectoryHold HoldDatabase(const TDataQuery& query, const std::string& databaseName,
                            std::uint32_t right) {
  TDataDirectory& own = query.Directory();
  TDataSession& session = own.Session();
  if (IsDatabaseOf(session, own, databaseName)) {
    CheckRight(session, own, right);
    return TDirectoryHold(own, false);
  }
  return TDirectoryHold(OpenDatabase(session, databaseName, right, 0), true);
}

// Defined here, not in the header, because the header only forward-declares the cursor and key set
// types, and destroying a unique_ptr needs the complete type.
TSelectSource::TSelectSource() = default;
TSelectSource::TSelectSource(TSelectSource&&) noexcept = default;
TSelectSource& TSelectSource::operator=(TSelectSource&&) noexcept = default;

TSelectSource::~TSelectSource() {
  // The cursor is null in a source that was moved from, for instance when the Sources vector
  // grows.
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

TSelectPlan::TSelectPlan() = default;

TSelectPlan::~TSelectPlan() {
  // Runs before any member is destroyed, so the result directory is still there to delete a
  // temporary table from.
  DropResultTable();
  // Sources close their cursors themselves (in list order).
}

// May be nullptr: a live plan without sources has no cursor, nor has a canned one before its
// result table is made.
TDataCursor* TSelectPlan::ResultCursor() const {
  if (Live) return Sources.empty() ? nullptr : Sources.front().Cursor.get();
  return ResultTable.get();
}

void TSelectPlan::DropResultTable() {
  if (!ResultTable) {
    ResultDirectory.Reset();
    return;
  }
  // Copied before the close, because the deletion that follows needs the name.
  const std::string name = ResultTable->GetTableName();
  try {
    if (ResultTable->IsOpen()) ResultTable->CloseCursor(true);
    // Only a temporary table is deleted; another result table is closed and stays in its
    // directory.
    if (ResultTemporary && ResultDirectory.Get() != nullptr &&
        ResultDirectory.Get()->TableExists(name, false, false)) {
      ResultDirectory.Get()->DeleteTable(name);
    }
  } catch (...) {
    // A temporary table that cannot go now is left to the private
    // directory's cleaning; the statement goes on.
  }
  // Outside the try block, so cursor and directory are let go even when closing or deleting
  // failed, the cursor first.
  ResultTable.reset();
  ResultDirectory.Reset();
}

namespace {

// The number is that of the invariant in the header's list.
[[noreturn]] void Broken(int number, const std::string& what) {
  throw std::logic_error("select plan invariant " + std::to_string(number) + " broken: " + what);
}

}  // namespace

void TSelectPlan::CheckInvariants() const {
  // A deferred or unsupported plan may be only partly filled, so none of the rules is applied to
  // it.
  if (Deferred || !Unsupported.empty()) return;
  if (Identity) {
    if (!Sources.empty() || !Columns.empty() || Live) Broken(1, "identity query with a source");
    return;
  }
  if (Sources.empty()) Broken(1, "no source");
  for (const TSelectSource& source : Sources) {
    if (!source.Cursor || !source.Cursor->IsOpen()) Broken(1, "source not open");
    if (source.Cursor->Directory().DirectoryRemote()) Broken(10, "a source of a server");
  }
  if (ResultTable && ResultTable->Directory().DirectoryRemote()) {
    Broken(10, "a result table of a server");
  }
  if (Join) Join->CheckInvariants();
  for (const auto& runner : InSubQueries) runner->CheckInvariants();
  if (WhereCache) {
    if (Outer != nullptr || SetFirst != nullptr || !InSubQueries.empty())
      Broken(9, "a kept WHERE in a nested block");
    WhereCache->CheckInvariants();
  }
  if (Columns.size() > kMaxResultColumns) Broken(4, "too many columns");
  std::set<std::string> names;
  for (std::size_t i = 0; i < Columns.size(); ++i) {
    const TResultColumn& column = Columns[i];
    if (column.Number != static_cast<std::int32_t>(i + 1)) Broken(2, "column numbering");
    if (column.Name.empty() || column.Name.size() > kMaxResultNameLength) Broken(2, "column name");
    if (CompareNames(column.Name, "RecordID") == 0 || CompareNames(column.Name, "RecordHash") == 0)
      Broken(2, "pseudo field name " + column.Name);
    // Names are folded to upper case before they are compared: "Total" and "TOTAL" both become
    // "TOTAL", and the second insert fails.
    std::string folded;
    for (const char c : column.Name) {
      folded += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (!names.insert(folded).second) Broken(2, "duplicate name " + column.Name);
    if (column.Calculated) {
      if (!column.Expression) Broken(3, "calculated column without expression");
    } else {
      // The bound is the largest field count among the sources, not that of the column's own
      // table: with tables of 5 and 12 fields, numbers up to 12 pass.
      std::int32_t count = 0;
      for (const TSelectSource& source : Sources) {
        count = std::max(count, source.Cursor->GetTableFieldCount());
      }
      // 0 is the unset default and is refused; -1 and -2 are the pseudo fields.
      if (column.SourceField == 0 || column.SourceField < -2 || column.SourceField > count)
        Broken(3, "plain column without field");
    }
  }
  for (const TResultOrderItem& item : Order) {
    if (item.Column < 1 || item.Column > static_cast<std::int32_t>(Columns.size()))
      Broken(5, "ORDER BY column " + std::to_string(item.Column));
  }
  if (Live && ResultTable) Broken(6, "live result with a result table");
  if (Outer == nullptr && !OuterColumns.empty()) Broken(7, "outer columns without an outer plan");
  if (SetFirst != nullptr && (!OuterColumns.empty() || Outer != SetFirst->Outer)) {
    Broken(8, "set-operation block with outer columns of its own");
  }
  for (const TOuterColumn& column : OuterColumns) {
    bool found = false;
    // Follows Outer from the nearest enclosing plan outwards. Sources are matched by address, so
    // an enclosing plan's Sources must not grow or be moved while columns are bound to them.
    for (const TSelectPlan* outer = Outer; outer != nullptr && !found; outer = outer->Outer) {
      for (const TSelectSource& source : outer->Sources) found = found || &source == column.Source;
    }
    if (!found || !column.Value || column.Value->Kind != nkConstantValue) Broken(7, "outer column");
    // Starts at 1, so unlike a plain result column an outer column cannot be a pseudo field.
    if (column.Field < 1 || column.Field > column.Source->Cursor->GetTableFieldCount()) {
      Broken(7, "outer column without field");
    }
  }
}

}  // namespace korvel
