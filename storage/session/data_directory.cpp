/*
 * Binds a session to one directory: a store made by the session's host does the disk, memory or
 * server work, while this code keeps the lists of tables, cursors and statements and the
 * transaction state. Backup, restore and name listing go to the store. Remote requests go through
 * the session, with a callback sink in place so that backup progress and log messages reach the
 * directory's handlers. Teardown order matters, since the lists own objects that point at each
 * other and at the locks. CheckInvariants ties lists, transaction flags and locks together.
 */
#include "storage/session/data_directory.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/locale_collation.h"
#include "foundation/paths.h"
#include "storage/engine/request_codes.h"
#include "storage/format/little_endian.h"
#include "storage/io/file_registry.h"
#include "storage/session/data_session.h"
#include "storage/session/directory_locks.h"
#include "storage/session/directory_store.h"
#include "storage/session/session_host.h"
#include "storage/session/kept_tables.h"
#include "storage/session/remote_session.h"
#include "storage/table/data_table.h"

namespace korvel {

TDataDirectory::TDataDirectory(TDataSession& session, std::string path, std::string_view name)
    : session_(session),
      name_(name.substr(0, std::min(name.size(), kMaxDirectoryName))),
      path_(std::move(path)) {
  // The store receives this object half built: session, name and path are set, but locks_ and
  // kept_ are not yet assigned. It has to come first because both are obtained from it.
  store_ = session_.Host().MakeDirectoryStore(*this);
  locks_ = store_->OpenLocks();
  // OpenLocks may give nothing; readOnly_ then keeps its default and GetTableLocks returns null.
  if (locks_) readOnly_ = locks_->NoLocking();
  kept_ = store_->MakeKeptTables();
}

TDataDirectory::~TDataDirectory() {
  // The kept tables go first, and nothing is kept from here on.
  std::unique_ptr<TKeptTables> kept = std::move(kept_);
  // The move has already emptied kept_, so code that runs while the kept tables are destroyed and
  // tests kept_ finds no set.
  kept.reset();
  if (inTransaction_) {
    try {
      // Runs while tables and locks still exist. An exception leaving a destructor would end the
      // program, hence the catch-all.
      RollbackTransaction(true);
    } catch (...) {
      // Going away: the tables below drop their changes and the lock file's
      // close releases every lock anyway.
    }
  }
  // Each unregisters itself from its destructor; taken off the list first so
  // that one which does not cannot be freed twice.
  while (!statements_.empty()) {
    // back() is read afresh on each pass, so a delete that also unregisters other statements
    // cannot invalidate the loop.
    IDirectoryStatement* statement = statements_.back();
    statements_.pop_back();
    delete statement;
  }
  while (!cursors_.empty()) {
    // Registered cursors are owned here: one still listed at this point is deleted, so it must
    // come from new or be removed beforehand.
    IDirectoryCursor* cursor = cursors_.back();
    cursors_.pop_back();
    delete cursor;
  }
  // Holds plain pointers to tables owned by tables_, so it is emptied before they are freed.
  transactionTables_.clear();
  while (!tables_.empty()) {
    // Taken off the list before it is destroyed, so a lookup made during its destructor meets
    // neither the dying table nor a null entry.
    std::unique_ptr<TDataTable> last = std::move(tables_.back());
    tables_.pop_back();
    last.reset();
  }
  // Tables may still use pointers handed out by GetTableLocks, so the locks outlive them; the
  // store that opened the locks goes after both.
  locks_.reset();
  store_.reset();
  attached_.reset();
}

TDataEngine& TDataDirectory::Engine() const { return session_.Engine(); }

void TDataDirectory::Closed(bool noRequest) noexcept { store_->Closed(noRequest); }

bool TDataDirectory::DirectoryRemote() const { return store_->Remote(); }

std::string TDataDirectory::GetLocation() const { return store_->Location(); }

// Decided by the directory's name alone; neither the path nor the store is asked.
bool TDataDirectory::IsMemory() const { return IsMemoryDirectory(name_); }

void TDataDirectory::GetTableNames(std::vector<std::string>& list, bool wideSearch) const {
  list.clear();
  store_->ListTableNames(list, wideSearch);
}

// ---------------------------------------------------------------------------
// Backup and restore: the store's (local_directory_backup.cpp, or the
// server's through remote_directory_store.cpp).

bool TDataDirectory::BackupDatabase(const std::string& backupFileName,
                                    const std::string& description, bool logWanted,
                                    bool progressWanted, const std::vector<std::string>& tableNames,
                                    std::uint8_t compressionLevel) {
  return store_->Backup(backupFileName, description, logWanted, progressWanted, tableNames,
                        compressionLevel);
}

bool TDataDirectory::ReadBackupInfo(const std::string& backupFileName, std::string& description,
                                    double& backupTime, std::vector<std::string>& tableNames) {
  // Names from an earlier call are dropped even if the read fails; description and backupTime are
  // not reset here.
  tableNames.clear();
  return store_->ReadBackupInfo(backupFileName, description, backupTime, tableNames);
}

bool TDataDirectory::RestoreDatabase(const std::string& backupFileName,
                                     const std::vector<std::string>& tableNames, bool logWanted,
                                     bool progressWanted) {
  return store_->Restore(backupFileName, tableNames, logWanted, progressWanted);
}

// ---------------------------------------------------------------------------
// Cursors, statements and server callbacks

void TDataDirectory::AddCursor(IDirectoryCursor* cursor) {
  if (cursor == nullptr) return;
  // A second registration is ignored. A pointer listed twice would be deleted twice by the
  // destructor.
  if (std::find(cursors_.begin(), cursors_.end(), cursor) == cursors_.end()) {
    cursors_.push_back(cursor);
  }
}

void TDataDirectory::RemoveCursor(IDirectoryCursor* cursor) {
  // An unlisted pointer is accepted silently, which the destructor relies on: it pops a cursor
  // first, and the cursor's own call then finds nothing.
  const auto it = std::find(cursors_.begin(), cursors_.end(), cursor);
  if (it != cursors_.end()) cursors_.erase(it);
}

void TDataDirectory::AddStatement(IDirectoryStatement* statement) {
  if (statement == nullptr) return;
  if (std::find(statements_.begin(), statements_.end(), statement) == statements_.end()) {
    statements_.push_back(statement);
  }
}

void TDataDirectory::RemoveStatement(IDirectoryStatement* statement) {
  const auto it = std::find(statements_.begin(), statements_.end(), statement);
  if (it != statements_.end()) statements_.erase(it);
}

void TDataDirectory::SetCallbackThread(TServerThread* thread) {
  // Handlers get the thread as an untyped pointer, so they must cast it back to TServerThread.
  // Handlers that are not installed keep their Data.
  void* data = static_cast<void*>(thread);
  if (backupProgress_.Installed()) backupProgress_.Data = data;
  if (backupLog_.Installed()) backupLog_.Data = data;
  for (IDirectoryCursor* cursor : cursors_) cursor->BindCallbacksToThread(thread);
  for (IDirectoryStatement* statement : statements_) statement->SetCallbackThread(thread);
}

// ---------------------------------------------------------------------------
// Remote requests

namespace {

// The directory's callbacks (backup progress and log) while its request runs.
class TDirectoryCallbacks final : public IRemoteCallbackSink {
 public:
  explicit TDirectoryCallbacks(TDataDirectory& directory) : directory_(directory) {}
  bool ServeRemoteCallback(TRemoteCallback& callback) override {
    // Rebuilds the parameter layout DispatchRemoteCallback parses: the text first, then for
    // progress the percent as two little-endian bytes. 50 percent becomes the bytes 50 and 0,
    // which Load16 turns back into 50.
    TRemoteReply values;
    values.Params.emplace_back(callback.Text.begin(), callback.Text.end());
    if (callback.Kind == kCallbackBackupProgress) {
      std::vector<std::uint8_t> percent(2);
      le::Store16(percent.data(), static_cast<std::uint16_t>(callback.Percent));
      values.Params.push_back(std::move(percent));
    }
    // Checked before narrowing to a byte: a kind of 256 would otherwise wrap to 0 and be taken for
    // a different message.
    if (callback.Kind < 0 || callback.Kind > 255) return false;
    return directory_.DispatchRemoteCallback(static_cast<std::uint8_t>(callback.Kind), values);
  }

 private:
  TDataDirectory& directory_;
};

}  // namespace

bool TDataDirectory::RequestChangesTables(std::uint16_t code) {
  // A new request code that writes must be added here; by default it counts as harmless, so
  // changes_ would not move and it could be sent ahead. EXECUTESTMT counts whatever its statement
  // does.
  switch (code) {
    case REQUEST_APPENDRECORD:
    case REQUEST_MODIFYRECORD:
    case REQUEST_DELETERECORD:
    case REQUEST_ADDRECORDBLOCK:
    case REQUEST_UPDATERECORDBLOCK:
    case REQUEST_DELETERECORDBLOCK:
    case REQUEST_EXECUTESTMT:
    case REQUEST_ALTERTABLE:
    case REQUEST_REPAIRTABLE:
    case REQUEST_UPGRADETABLE:
    case REQUEST_EMPTYTABLE:
    case REQUEST_DELETETABLE:
    case REQUEST_RENAMETABLE:
    case REQUEST_OPTIMIZETABLE:
    case REQUEST_COPYTABLE:
    case REQUEST_IMPORTTABLE:
    case REQUEST_LOADFROMSTREAM:
    case REQUEST_ADDPRIMARYINDEX:
    case REQUEST_ADDSECONDARYINDEX:
    case REQUEST_DELETEINDEX:
    case REQUEST_DELETEALLINDEXES:
    case REQUEST_RESTORE:
      return true;
    default:
      return false;
  }
}

TRemoteReply TDataDirectory::SendRemoteRequest(const TRemoteRequest& request) {
  // Counted before the request, as a rollback is: a write whose reply was
  // lost may have changed the tables all the same.
  if (RequestChangesTables(request.Code)) ++changes_;
  // Declared before the scope, so it is destroyed after it and the scope never refers to a dead
  // sink.
  TDirectoryCallbacks callbacks(*this);
  TRemoteCallbackScope scope(session_, callbacks);
  return session_.SendRemoteRequest(request);
}

std::uint64_t TDataDirectory::SendRemoteRequestAhead(const TRemoteRequest& request) {
  // Nothing is sent for a changing request and the result is 0; such a request has to go through
  // SendRemoteRequest, which counts it.
  if (RequestChangesTables(request.Code)) return 0;
  return session_.SendRemoteRequestAhead(request);
}

std::optional<TRemoteReply> TDataDirectory::ClaimRemoteReply(std::uint64_t ticket) {
  // The request was sent ahead without a sink, so callbacks arriving while its reply is claimed
  // need one here.
  TDirectoryCallbacks callbacks(*this);
  TRemoteCallbackScope scope(session_, callbacks);
  return session_.ClaimRemoteReply(ticket);
}

void TDataDirectory::DropRemoteReply(std::uint64_t ticket) { session_.DropRemoteReply(ticket); }

bool TDataDirectory::DispatchRemoteCallback(std::uint8_t kind, const TRemoteReply& reply) {
  const auto& params = reply.Params;
  // Both kinds carry their text in the first parameter. True means a handler ran; false means the
  // message was not consumed.
  if (params.empty()) return false;
  const std::string text(params[0].begin(), params[0].end());
  // Without a backup handler the message is another request's (a
  // cursor's maintenance messages use the same kinds): left to the outer
  // sinks.
  if (kind == kCallbackBackupProgress) {
    // The size must be exactly two bytes before Load16 reads them.
    if (params.size() < 2 || params[1].size() != 2 || !backupProgress_.Installed()) return false;
    backupProgress_(text, le::Load16(params[1].data()));
    return true;
  }
  if (kind == kCallbackBackupLog) {
    if (!backupLog_.Installed()) return false;
    backupLog_(text);
    return true;
  }
  return false;
}

std::int64_t TDataDirectory::GetRemoteEngineVersion() const {
  return session_.RemoteEngineVersion();
}

std::uint8_t TDataDirectory::GetProgressStep() const { return session_.GetProgressStep(); }

// ---------------------------------------------------------------------------
// ITableDirectory

std::uint8_t TDataDirectory::SessionLockRetryCount() const { return session_.LockRetryCount(); }
std::uint16_t TDataDirectory::SessionLockWaitTime() const { return session_.LockWaitTime(); }
bool TDataDirectory::SessionStrictChangeDetection() const {
  return session_.StrictChangeDetection();
}
bool TDataDirectory::SessionForceBufferFlush() const { return session_.ForceBufferFlush(); }

void TDataDirectory::AddSessionPassword(std::string_view text) { session_.AddPassword(text); }

const TTablePassword* TDataDirectory::FindSessionPassword(std::string_view text) const {
  return session_.FindPassword(text);
}

const TTablePassword* TDataDirectory::FindSessionPasswordByCheckBlock(
    const TCheckBlock& block) const {
  return session_.FindPasswordByCheckBlock(block);
}

bool TDataDirectory::DoSessionPassword() { return session_.DoPassword(); }

TDataTableLocks* TDataDirectory::GetTableLocks(std::string_view tableName) {
  // A null result means the directory has no lock object. Otherwise the pointer refers into locks_
  // and must not be used after the destructor resets it.
  if (!locks_) return nullptr;
  return &locks_->GetTableLocks(tableName);
}

// ---------------------------------------------------------------------------
// Invariants

namespace {

[[noreturn]] void Broken(const char* what) {
  throw std::logic_error(std::string("TDataDirectory invariant: ") + what);
}

template <class T>
bool AllDistinct(const std::vector<T*>& list) {
  // Works on a copy, because the order of the transaction list carries meaning; sorting brings
  // equal pointers side by side.
  std::vector<T*> sorted(list);
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

}  // namespace

void TDataDirectory::CheckInvariants() const {
  for (std::size_t i = 1; i < tables_.size(); ++i) {
    // Testing for >= 0 catches wrong order and duplicates at once: keys a, b, b fail at the third,
    // where the comparison gives 0.
    if (CompareNames(TableKey(tables_[i - 1]->Name()), TableKey(tables_[i]->Name())) >= 0) {
      Broken("1: the table list is sorted by key, without duplicates");
    }
  }
  if (!(inTransaction_ && namedTables_) && !transactionTables_.empty()) {
    Broken("2: a transaction list only in a named-tables transaction");
  }
  if (!AllDistinct(transactionTables_)) Broken("2: each transaction table once");
  // Equality is the broken case: a named-tables transaction with no names gives true == true, and
  // leftover names outside one give false == false.
  if ((inTransaction_ && namedTables_) == transactionNames_.empty()) {
    Broken("2: names exactly in a named-tables transaction");
  }
  // Starting at -1 lets slot 0 pass, and equal slots pass too. Slots 0, 2, 2, 5 are accepted; 0,
  // 5, 2 throws at the 2. A table without slot locks counts as slot 0.
  std::int32_t lastSlot = -1;
  for (const TDataTable* table : transactionTables_) {
    // IndexOfTable answers with the list's size when the table is not found.
    if (IndexOfTable(table) == tables_.size()) Broken("2: transaction tables are listed");
    if (!table->InTransaction()) Broken("2: transaction tables are in the transaction");
    const std::int32_t slot = table->SlotLocks() != nullptr ? table->SlotLocks()->Slot() : 0;
    if (slot < lastSlot) Broken("2: the transaction list is in slot order");
    lastSlot = slot;
  }
  if (!inTransaction_) {
    if (allTables_) Broken("3: no all-tables flag without a transaction");
    for (const auto& table : tables_) {
      if (table->InTransaction()) Broken("3: no table in a transaction without one");
    }
    if (locks_ && locks_->DatabaseTransHeld()) Broken("3: no database-wide transaction lock");
  } else if (locks_ && !readOnly_) {
    // With named tables the database-wide lock must be absent, without them it must be held.
    // Read-only directories and those without locks skip this test.
    if (locks_->DatabaseTransHeld() != !namedTables_) {
      Broken("4: the database-wide transaction lock exactly for an all-tables transaction");
    }
  }
  if (!AllDistinct(cursors_) || !AllDistinct(statements_)) {
    Broken("5: cursors and statements listed once");
  }
  for (const auto& table : tables_) table->CheckInvariants();
  if (kept_ != nullptr) {
    kept_->CheckInvariants();
    for (const auto& table : tables_) {
      // A table is either open in the list or kept, not both; otherwise two objects would stand
      // for the same table.
      if (kept_->Holds(TableKey(table->Name()))) Broken("7: a listed table is also kept");
    }
  } else if (!store_->Remote() && !IsMemory()) {
    // Remote and in-memory directories may lack a kept set; a local disk one may not.
    Broken("7: a local disk directory without its kept set");
  }
}

}  // namespace korvel
