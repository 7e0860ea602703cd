// The table list of a directory: creating, opening, closing, renaming and
// deleting tables, and temporary table names.

#include <algorithm>
#include <cstdlib>

#include "foundation/locale_collation.h"
#include "foundation/os_files.h"
#include "foundation/paths.h"
#include "storage/engine/data_engine.h"
#include "storage/io/file_registry.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "storage/session/directory_locks.h"
#include "storage/session/directory_store.h"
#include "storage/session/kept_tables.h"

namespace korvel {
namespace {

// Open cursors (and other users that opened the table).
bool HasCursors(const TDataTable& table) { return table.OpenCount() > 0; }

// The counting rule of the user count: A and B both clear or both set.
bool CountsUser(bool userCountA, bool userCountB) { return userCountA == userCountB; }

}  // namespace

// Lookups by name, both in the table list and in the kept set, go through this key, so the two
// agree on what counts as the same table.
std::string TDataDirectory::TableKey(std::string_view name) const {
  const std::string& extension = Engine().TableDataExtension();
  return ForceExtension(name, extension, extension);
}

// Never returns (it is declared noreturn), so callers put no return after it and rely on nothing
// below the call running.
void TDataDirectory::RaiseTableError(ErrorCode code, std::string_view tableName) const {
  TErrorContext context;
  context.ServerAddress = session_.GetRemoteAddressText();
  context.DatabaseName = GetLocation();
  context.TableName = std::string(tableName);
  Engine().RaiseDataEngineError(code, context);
}

// Narrows the half-open range [low, high), comparing keys rather than raw names, which is the
// order InsertTable keeps. With tables keyed A, C, E and a search for D: the middle is 1 (C, too
// small), so low becomes 2; then the middle is 2 (E, too large), so high becomes 2. The loop ends
// with position 2, between C and E. An empty list gives position 0.
bool TDataDirectory::FindTable(std::string_view name, std::size_t& position) const {
  const std::string key = TableKey(name);
  std::size_t low = 0;
  std::size_t high = tables_.size();
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    const int order = CompareNames(TableKey(tables_[middle]->Name()), key);
    if (order == 0) {
      position = middle;
      return true;
    }
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  position = low;
  return false;
}

// The pointer is borrowed from the list and dies when the table is unlisted and freed, so look it
// up again after any call that may close tables.
TDataTable* TDataDirectory::ListedTable(std::string_view name) const {
  std::size_t position = 0;
  return FindTable(name, position) ? tables_[position].get() : nullptr;
}

// Matches by address and does not read through the argument; the list size stands for "not found".
std::size_t TDataDirectory::IndexOfTable(const TDataTable* table) const {
  for (std::size_t i = 0; i < tables_.size(); ++i) {
    if (tables_[i].get() == table) return i;
  }
  return tables_.size();
}

// Takes ownership, so a duplicate key frees the table passed in as the exception leaves. On
// success FindTable has given the one position that keeps the list sorted.
void TDataDirectory::InsertTable(std::unique_ptr<TDataTable> table) {
  std::size_t position = 0;
  if (FindTable(table->Name(), position)) {
    throw std::logic_error("a table of that name is listed already");
  }
  tables_.insert(tables_.begin() + static_cast<std::ptrdiff_t>(position), std::move(table));
}

// Hands ownership to the caller, who frees the table or moves it to the kept set; null when the
// table is not listed.
std::unique_ptr<TDataTable> TDataDirectory::UnlistTable(const TDataTable* table) {
  const std::size_t index = IndexOfTable(table);
  if (index == tables_.size()) return nullptr;
  // The transaction list holds plain pointers, so the table leaves it before the caller can free
  // the object.
  std::erase(transactionTables_, table);
  std::unique_ptr<TDataTable> owned = std::move(tables_[index]);
  tables_.erase(tables_.begin() + static_cast<std::ptrdiff_t>(index));
  return owned;
}

// Does nothing in a named-tables transaction, which takes only the tables it was started with, or
// for a table that has joined already.
void TDataDirectory::JoinTransaction(TDataTable& table) {
  if (inTransaction_ && allTables_ && !table.InTransaction()) table.StartTransaction();
}

// Take removes the table from the kept set, so this function owns it from then on: it ends up
// either listed or closed, never back in the set.
TDataTable* TDataDirectory::ReuseKeptTable(std::string_view name, bool verify, bool userCountA,
                                           bool userCountB, bool exclusive, bool temporary) {
  if (kept_ == nullptr) return nullptr;
  std::unique_ptr<TDataTable> kept = kept_->Take(TableKey(name));
  if (kept == nullptr) return nullptr;
  // A request for other flags opens afresh, as does a table that another
  // process changed or took meanwhile (Resume).
  bool usable = !exclusive && !temporary && !maintenanceOpen_ && kept->Resume();
  if (usable && verify) {
    try {
      kept->VerifyFiles();
    } catch (...) {
      usable = false;  // the fresh open reports it
    }
  }
  if (!usable) {
    TKeptTables::CloseTable(std::move(kept));
    return nullptr;
  }
  // The reference outlives the move below: moving the unique_ptr hands over the pointer, while the
  // table itself stays where it is.
  TDataTable& table = *kept;
  if (CountsUser(userCountA, userCountB)) table.IncrementUserCount();
  if (!userCountB) JoinTransaction(table);  // a failure frees it, closing it
  InsertTable(std::move(kept));
  return &table;
}

void TDataDirectory::ReleaseKeptTable(std::string_view name) {
  if (kept_ != nullptr) kept_->Release(TableKey(name));
}

void TDataDirectory::LetTableGo(std::string_view name) {
  const std::string key = TableKey(name);
  // A statement may unregister while it lets go.
  const std::vector<IDirectoryStatement*> statements = statements_;
  for (IDirectoryStatement* statement : statements) {
    // The loop runs over a copy, so an entry may have unregistered during an earlier turn. Only
    // one still in the live list may be called.
    if (std::find(statements_.begin(), statements_.end(), statement) != statements_.end()) {
      statement->LetTableGo(key);
    }
  }
  // Comes after the statements, because closing a table there can put it into the kept set.
  ReleaseKeptTable(name);
}

// True means the close is complete, not that the table was kept: one the set refuses is closed
// here. EndLastOpen is tested last because it acts on the table, and must not run when the
// directory keeps no such tables. After false the caller still has to close the table.
bool TDataDirectory::KeepClosedTable(TDataTable* table, bool userCountA, bool userCountB) {
  if (kept_ == nullptr || keepTablesOpen_ != 0 || !table->EndLastOpen()) return false;
  if (CountsUser(userCountA, userCountB)) table->DecrementUserCount();
  std::unique_ptr<TDataTable> owned = UnlistTable(table);
  const std::string key = TableKey(owned->Name());
  // A table that cannot idle had nothing left to write (EndLastOpen).
  if (!kept_->Keep(key, owned)) TKeptTables::CloseTable(std::move(owned));
  return true;
}

TDataTable& TDataDirectory::CreateTable(std::string_view name, bool temporary,
                                        const TTableDefinition& definition) {
  if (readOnly_) RaiseTableError(KORVEL_OSEACCES, name);
  // Done before the in-use test, so that a table held only by statements between executions does
  // not count as in use.
  LetTableGo(name);
  if (TDataTable* listed = ListedTable(name)) {
    if (HasCursors(*listed) || listed->InTransaction()) RaiseTableError(KORVEL_OSEACCES, name);
    // Idle (kept open): its files are made again, exclusively.
    listed->Close(true, true);
    listed->SetExclusive(true);
    listed->SetTemporary(temporary);
    listed->CreateFiles(definition);
    return *listed;
  }
  auto table = std::make_unique<TDataTable>(*this, std::string(name));
  table->SetExclusive(true);
  table->SetTemporary(temporary);
  table->SetReadOnly(readOnly_);
  table->CreateFiles(definition);
  TDataTable& created = *table;
  // Listed only once its files exist; a failure in CreateFiles frees the object and leaves the
  // list as it was.
  InsertTable(std::move(table));
  return created;
}

TDataTable& TDataDirectory::OpenTable(std::string_view name, std::string_view fileName,
                                      bool verify, bool filesOnly, bool userCountA,
                                      bool userCountB, bool exclusive, bool temporary) {
  // Letting go may unlist the table, hence the fresh lookup on the next line. An unlisted table
  // needs no such step: ReuseKeptTable closes a kept copy when the request is exclusive.
  if (exclusive && !filesOnly && ListedTable(name) != nullptr) LetTableGo(name);
  if (TDataTable* listed = ListedTable(name)) {
    // A files-only caller gets the listed table as it stands, with no further open and no user
    // counted.
    if (filesOnly) return *listed;
    if (HasCursors(*listed) || listed->InTransaction() || keepTablesOpen_ != 0) {
      // A table held only by the transaction has no other user to conflict with, so the exclusive
      // test does not apply to it. With one cursor open, an exclusive request raises.
      const bool idleInTransaction = !HasCursors(*listed) && listed->InTransaction();
      if ((listed->Exclusive() || exclusive) && !idleInTransaction) {
        RaiseTableError(KORVEL_OSEACCES, name);
      }
      listed->Open(false, verify);
    } else {
      // Idle: it takes this request's flags. Files opened under other flags
      // (a files-only open) are closed first, so that they take them too.
      if (listed->IsOpen() &&
          (listed->Exclusive() != exclusive || listed->Temporary() != temporary ||
           listed->MaintenanceOpen() != maintenanceOpen_)) {
        listed->Close(false, true);
      }
      listed->SetMaintenanceOpen(maintenanceOpen_);
      listed->SetExclusive(exclusive);
      listed->SetTemporary(temporary);
      try {
        listed->Open(false, verify);
        if (!userCountB) JoinTransaction(*listed);
      } catch (...) {
        if (!HasCursors(*listed) && !listed->InTransaction()) {
          if (listed->OpenCount() == 0 && listed->IsOpen()) {
            try {
              listed->Close(true, false);
            } catch (...) {
              // The open's own failure is the one to report.
            }
          }
          // A table whose close failed still has open files and stays listed; only a closed one is
          // dropped.
          if (!listed->IsOpen()) UnlistTable(listed).reset();
        }
        // The inner handler has ended by now, so this rethrows the failure of the open or the
        // join, not that of the close.
        throw;
      }
    }
    // Reached only after a successful open, so a failed one leaves the user count alone.
    if (CountsUser(userCountA, userCountB)) listed->IncrementUserCount();
    return *listed;
  }
  if (!filesOnly) {
    if (TDataTable* reused =
            ReuseKeptTable(name, verify, userCountA, userCountB, exclusive, temporary)) {
      return *reused;
    }
  }
  // One object per table: a kept copy goes before another is listed.
  ReleaseKeptTable(name);

  auto table = std::make_unique<TDataTable>(*this, std::string(name), std::string(fileName));
  table->SetExclusive(exclusive);
  table->SetTemporary(temporary);
  table->SetMaintenanceOpen(maintenanceOpen_);
  table->SetReadOnly(readOnly_);
  table->Open(filesOnly, verify);
  // The two flags give four cases. Both clear: counted and joins an all-tables transaction. Both
  // set: counted, stays out. Only A set: joins without being counted. Only B set: neither.
  if (CountsUser(userCountA, userCountB)) table->IncrementUserCount();
  if (!userCountB) JoinTransaction(*table);  // a failure frees it, closing it
  TDataTable& opened = *table;
  InsertTable(std::move(table));
  return opened;
}

void TDataDirectory::CloseTable(TDataTable* table, bool discard, bool filesOnly, bool userCountA,
                                bool userCountB) {
  if (IndexOfTable(table) == tables_.size()) {
    RaiseTableError(KORVEL_OSENOENT, table != nullptr ? table->Name() : std::string());
  }
  if (filesOnly) {
    table->Close(discard, true);
    if (HasCursors(*table) || table->InTransaction()) return;
  } else {
    // Has to come before the ordinary Close, since it ends the table's last open itself; closing
    // again afterwards would be one close too many.
    if (KeepClosedTable(table, userCountA, userCountB)) return;
    table->Close(discard, false);
  }
  // Another cursor, a transaction or KeepTablesOpen keeps the table listed, and then only its user
  // count drops. An exclusive table is not held by KeepTablesOpen. With two cursors, the first
  // close leaves one open and returns here; the second may go on to free the table.
  if (HasCursors(*table) || table->InTransaction() ||
      (keepTablesOpen_ != 0 && !table->Exclusive())) {
    if (userCountA == userCountB) table->DecrementUserCount();
    return;
  }
  UnlistTable(table).reset();
}

void TDataDirectory::RenameTable(std::string_view name, TDataDirectory* targetDirectory,
                                 bool toBackup, std::string_view newName) {
  if (readOnly_) RaiseTableError(KORVEL_OSEACCES, name);
  LetTableGo(name);
  const std::string targetPath = targetDirectory != nullptr ? targetDirectory->Path() : path_;
  if (TDataTable* listed = ListedTable(name)) {
    // A table in a transaction holds changes for its files: in use as well.
    if (HasCursors(*listed) || listed->InTransaction()) RaiseTableError(KORVEL_OSEACCES, name);
    // Not discarding: pending changes are written back before the files get their new name,
    // whereas DeleteTable discards them.
    listed->Close(false, true);
    listed->RenameFiles(targetPath, std::string(newName), toBackup);
    // The object goes: the renamed table is opened afresh under its new
    // name (in the target directory, which may be another one).
    UnlistTable(listed).reset();
    return;
  }
  // An unlisted table is renamed through a local object that never enters the list.
  TDataTable table(*this, std::string(name));
  table.RenameFiles(targetPath, std::string(newName), toBackup);
}

void TDataDirectory::DeleteTable(std::string_view name) {
  if (readOnly_) RaiseTableError(KORVEL_OSEACCES, name);
  LetTableGo(name);
  if (TDataTable* listed = ListedTable(name)) {
    if (HasCursors(*listed) || listed->InTransaction()) RaiseTableError(KORVEL_OSEACCES, name);
    listed->Close(true, true);
    listed->DeleteFiles();
    UnlistTable(listed).reset();
    return;
  }
  TDataTable table(*this, std::string(name));
  table.DeleteFiles();
}

void TDataDirectory::ReleaseTable(std::string_view name) {
  // Must precede the lookup, as it may free the listed object and leave the pointer dangling.
  LetTableGo(name);
  TDataTable* listed = ListedTable(name);
  if (listed == nullptr) return;
  if (HasCursors(*listed) || listed->InTransaction()) RaiseTableError(KORVEL_OSEACCES, name);
  listed->Close(false, true);
  UnlistTable(listed).reset();
}

bool TDataDirectory::TableExists(std::string_view name, bool onlyOpen, bool temporary) {
  // A listed table exists whatever the other arguments say, without asking the store.
  if (ListedTable(name) != nullptr) return true;
  if (onlyOpen) return false;
  const std::string fileName =
      ForceExtension(name, Engine().TableDataExtension(),
                     temporary ? Engine().TableDataTempExtension() : Engine().TableDataExtension());
  return store_->TableFileExists(fileName);
}

std::string TDataDirectory::TempResultTableName() { return store_->NewTempTableName(); }

void TDataDirectory::ReleaseUnusedTables() {
  if (kept_ != nullptr) kept_->CloseAll();
  // Goes from last to first, so removing an entry does not shift those still to be visited: with
  // A, B, C, freeing C leaves A and B at 0 and 1.
  for (std::size_t i = tables_.size(); i-- > 0;) {
    if (i >= tables_.size()) continue;  // closing may have freed more than one
    TDataTable* table = tables_[i].get();
    if (HasCursors(*table)) continue;
    CloseTable(table, false, false, false, false);
  }
}

}  // namespace korvel
