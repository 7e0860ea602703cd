#pragma once

// One open database of a session: a directory on disk, the in-memory
// database "Memory", or a database on a server (remote sessions). A local
// directory owns its lock object (directory_locks.h). Sessions open and
// release directories by reference count (data_session.h).
//
// It keeps one shared table (TDataTable) per physical table that is open
// in it, whatever the number of cursors on it, and runs the transactions
// over all its tables or over a named set of them. Tables are listed under
// their name with the data extension forced, so "Claim" and "Claim.dat"
// are one table.
//
// Other processes are kept in step by the lock file: an all-tables
// transaction holds the database-wide transaction region for its whole
// life and the database-wide write region while it commits; a named-tables
// transaction holds each table's transaction byte and, while committing,
// each table's write lock. A named commit takes every write lock, in slot
// order, before it writes anything, so a conflict leaves every table as it
// was and still in the transaction.
//
// What a directory on this machine and a database on a server do each
// their own way lives in the directory's store (directory_store.h), made
// by the session's host when the directory is made: a remote store sends
// its operations to the server through the session
// (TDataSession::SendRemoteRequest, the client of
// storage/session/remote_session.h).
//
// Invariants (CheckInvariants):
//  1. The table list is sorted by key, strictly (no two tables share a key).
//  2. The transaction list is empty unless a named-tables transaction is
//     active; it then holds only listed tables, each once, sorted by slot
//     number (tables without a slot first), and each is in its transaction.
//     The transaction's names likewise: none unless a named-tables
//     transaction is active, and then at least one.
//  3. No transaction active: no table is in a transaction, and a local
//     directory holds no database-wide transaction region.
//  4. An all-tables transaction of a local directory holds the database-wide
//     transaction region; a named one does not.
//  5. The cursor and statement lists hold each entry once.
//  6. Every listed table satisfies TDataTable::CheckInvariants.
//  7. A local disk directory has its kept set (kept_tables.h), which
//     satisfies its invariants and holds no table that is also listed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/safe_object.h"
#include "storage/engine/request_codes.h"
#include "storage/session/directory_members.h"
#include "storage/session/session_handler.h"
#include "storage/table/data_table.h"
#include "storage/table/table_directory.h"

namespace korvel {

class TDataEngine;
class TDataSession;
class TDataDirectoryLocks;
class IDirectoryStore;
class TLocalDirectoryStore;
class TRemoteDirectoryStore;
class TKeptTables;
struct TRemoteRequest;
struct TRemoteReply;

// Something owned by a directory or session and freed with it.
class TAttachedObject {
 public:
  virtual ~TAttachedObject() = default;
};

inline constexpr std::size_t kMaxDirectoryName = 60;

// The server engine version (x 10,000) from which request 110 lists the
// tables of a named transaction.
inline constexpr std::int64_t kNamedTransactionServerVersion = 40600;

// Callback kinds of a reply the server sends while it works on a request
// (result code 11284): a progress report and a log line of a backup.
inline constexpr std::uint8_t kCallbackBackupProgress = 4;
inline constexpr std::uint8_t kCallbackBackupLog = 5;

using TBackupProgressHandler = TSessionHandler<void(const std::string& text, std::uint16_t percent)>;
using TBackupLogHandler = TSessionHandler<void(const std::string& text)>;

class TDataDirectory final : public TSafeObject, public ITableDirectory {
 public:
  // `Create`: the name is cut to 60 characters. The session's host gives
  // the directory its store; a local directory makes its lock object and
  // opens the lock file; it is read-only when the lock file gives no
  // locking. A failing lock file open raises.
  TDataDirectory(TDataSession& session, std::string path, std::string_view name);
  // `Destroy`: an open transaction is rolled back here (no request is
  // sent: the session's close tells the server); then the
  // statements and cursors still listed are freed (each unregisters
  // itself), then the tables, the lock object (releasing its locks) and the
  // attached object.
  ~TDataDirectory() override;

  TDataSession& Session() const { return session_; }
  TDataEngine& Engine() const;
  const std::string& Name() const { return name_; }
  // With a trailing separator; empty for a remote directory.
  const std::string& Path() const { return path_; }
  bool ReadOnly() const { return readOnly_; }
  std::int32_t RemoteHandle() const { return remoteHandle_; }
  void SetRemoteHandle(std::int32_t handle) { remoteHandle_ = handle; }
  void SetReadOnly(bool on) { readOnly_ = on; }
  std::uint8_t KeepTablesOpen() const { return keepTablesOpen_; }
  void SetKeepTablesOpen(std::uint8_t flag) { keepTablesOpen_ = flag; }
  // While set, tables are opened for verify and repair
  // (TDataTable::SetMaintenanceOpen); an idle table open otherwise is
  // opened again.
  bool MaintenanceOpen() const { return maintenanceOpen_; }
  void SetMaintenanceOpen(bool on) { maintenanceOpen_ = on; }

  std::uint16_t RefCount() const { return refCount_; }
  void AddReference() { ++refCount_; }
  // Lowers the count; the new count.
  std::uint16_t ReleaseReference() { return refCount_ > 0 ? --refCount_ : 0; }

  // The lock object; null for a remote directory.
  TDataDirectoryLocks* Locks() const { return locks_.get(); }
  // The session let the directory go (its last reference); a remote one's
  // server handle is closed unless noRequest. Never raises.
  void Closed(bool noRequest) noexcept;

  // The name for a remote directory or a session that resolves names
  // through the server; else the path without its trailing separator. The
  // directory context of every error message.
  std::string GetLocation() const;
  // The name is "Memory" (any letter case): the files live in the engine's
  // in-memory file registry.
  bool IsMemory() const;
  // The names, without extension, of the tables (data files) of the
  // directory, sorted by CompareNames: the slot order of a new lock file.
  // Remote: request 50.
  void GetTableNames(std::vector<std::string>& list, bool wideSearch) const;

  // ---- Tables (data_directory_tables.cpp).

  // Binary search of the table list by key; when not found, `position` is
  // where the name belongs.
  [[nodiscard]] bool FindTable(std::string_view name, std::size_t& position) const;
  std::size_t TableCount() const { return tables_.size(); }
  TDataTable& TableAt(std::size_t index) const { return *tables_.at(index); }

  // The table's files are created (again, for a listed idle table), the
  // table exclusive. 11013 in a read-only directory, and for a listed table
  // with open cursors or in a transaction.
  TDataTable& CreateTable(std::string_view name, bool temporary,
                          const TTableDefinition& definition);
  // Opens (or counts once more) the table. userCountA and userCountB both
  // clear or both set count a user; joinTransaction false (B set) keeps a
  // newly opened table out of an active all-tables transaction. 11013 when
  // the table is in use and either side wants it exclusively.
  TDataTable& OpenTable(std::string_view name, std::string_view fileName, bool verify,
                        bool filesOnly, bool userCountA, bool userCountB, bool exclusive,
                        bool temporary);
  // One open less; the table is freed and unlisted when nothing keeps it.
  // 11010 for a table not in the list.
  void CloseTable(TDataTable* table, bool discard, bool filesOnly, bool userCountA,
                  bool userCountB);
  // Gives the table's files a new name in `targetDirectory` (this one when
  // null) or, with toBackup, the backup extensions. 11013 in a read-only
  // directory or for a table with cursors.
  void RenameTable(std::string_view name, TDataDirectory* targetDirectory, bool toBackup,
                   std::string_view newName);
  // Deletes the table's files. 11013 in a read-only directory or for a
  // table with cursors.
  void DeleteTable(std::string_view name);
  // Closes an idle listed table (writing it back) and unlists it, so that
  // its files can be moved; nothing for a table that is not listed. 11013
  // for a table with cursors or in a transaction.
  void ReleaseTable(std::string_view name);
  // Listed, or (unless onlyOpen) its data file exists. Remote: request 450.
  [[nodiscard]] bool TableExists(std::string_view name, bool onlyOpen, bool temporary);
  // A table name no table of the directory has, made of the first five
  // digits of the thread id, a counter from 0 and the data extension. The
  // name is reserved on return: an empty temporary data file is created
  // under it with create-new, so another process can never pick it too.
  std::string TempResultTableName();
  // Closes every table without cursors (last to first); the ones nothing
  // keeps open are freed, and so are the idle tables kept between uses.
  void ReleaseUnusedTables();
  // The tables a local disk directory keeps open, idle and unlisted, after
  // their last user closed them (kept_tables.h); null for the in-memory
  // database and remote directories. A close that would free a shared,
  // unused table keeps it there instead (unless KeepTablesOpen keeps it
  // listed); OpenTable takes it back. Create, rename, delete, release and
  // an exclusive open let the kept copy go first.
  TKeptTables* KeptTables() const { return kept_.get(); }

  // ---- Transactions (data_directory_transactions.cpp).

  bool InTransaction() const { return inTransaction_; }
  bool NamedTablesTransaction() const { return namedTables_; }
  std::size_t TransactionTableCount() const { return transactionTables_.size(); }
  TDataTable& TransactionTableAt(std::size_t index) const { return *transactionTables_.at(index); }
  // The names a named-tables transaction was started with. A remote
  // directory keeps only these: its tables are the server's, which holds
  // the transaction (no table is opened here for it).
  const std::vector<std::string>& TransactionNames() const { return transactionNames_; }

  // Commits an active transaction with flush and end.
  void CommitPendingTransaction();
  // Nothing when read-only or active. Without names every open table (and
  // every table opened later) joins; with names only those tables, opened
  // without a cursor when not open yet. A failure leaves no table in a
  // transaction and no transaction lock held.
  void StartTransaction(bool noRequest, const std::vector<std::string>& names = {});
  // Writes back every table of the transaction (an OS flush with flush);
  // with end the transaction is over, else it goes on as a save point. A
  // named commit that cannot take every table's write lock raises 10227
  // having written nothing and keeps the transaction.
  void CommitTransaction(bool flush, bool end, bool noRequest);
  // Drops the changes of the transaction and ends it.
  void RollbackTransaction(bool noRequest);

  // ---- Cursors, statements and server callbacks.

  void AddCursor(IDirectoryCursor* cursor);
  void RemoveCursor(IDirectoryCursor* cursor);
  std::size_t CursorCount() const { return cursors_.size(); }
  void AddStatement(IDirectoryStatement* statement);
  void RemoveStatement(IDirectoryStatement* statement);
  // The key tables are listed and compared by: the name with the data
  // extension.
  std::string TableKey(std::string_view name) const;
  std::size_t StatementCount() const { return statements_.size(); }

  // ---- Backup and restore (the store's: local_directory_backup.cpp, or a
  // request to the server).

  // Writes the named tables, whole, into one backup file at the
  // compression level (0 to 9). The file is written beside its name and
  // replaces an earlier one only when complete. Errors end in a log line
  // and false. Remote: request 131.
  [[nodiscard]] bool BackupDatabase(const std::string& backupFileName,
                                    const std::string& description, bool logWanted,
                                    bool progressWanted, const std::vector<std::string>& tableNames,
                                    std::uint8_t compressionLevel);
  // The header of a backup file; false on any error (the list is cleared
  // first). Remote: request 132.
  [[nodiscard]] bool ReadBackupInfo(const std::string& backupFileName, std::string& description,
                                    double& backupTime, std::vector<std::string>& tableNames);
  // Restores the tables of the backup whose names are listed. Each one is
  // written and checked under a name of its own and then swapped in
  // (table_swap.h), so a bad backup or a failure leaves the live table as
  // it was. A table open in any process is not restored. Errors end in a
  // log line and false. Remote: request 133.
  [[nodiscard]] bool RestoreDatabase(const std::string& backupFileName,
                                     const std::vector<std::string>& tableNames, bool logWanted,
                                     bool progressWanted);

  void SetBackupProgressHandler(TBackupProgressHandler handler) { backupProgress_ = handler; }
  void SetBackupLogHandler(TBackupLogHandler handler) { backupLog_ = handler; }
  const TBackupProgressHandler& BackupProgressHandler() const { return backupProgress_; }
  const TBackupLogHandler& BackupLogHandler() const { return backupLog_; }
  // For the server, when a client reconnects on another thread: the
  // installed backup handlers, every cursor and every statement are pointed
  // at that thread.
  void SetCallbackThread(TServerThread* thread);

  // ---- Remote requests.

  // The one way a request of this directory leaves for the server: through
  // the session, whose exchange calls DispatchRemoteCallback for the
  // callbacks the server sends while it works.
  TRemoteReply SendRemoteRequest(const TRemoteRequest& request);
  // A read sent before its reply is wanted, and that reply claimed or
  // dropped (TDataSession::SendRemoteRequestAhead). Only requests that
  // change no table go ahead.
  std::uint64_t SendRemoteRequestAhead(const TRemoteRequest& request);
  std::optional<TRemoteReply> ClaimRemoteReply(std::uint64_t ticket);
  void DropRemoteReply(std::uint64_t ticket);
  // A callback of kind 4 (a text and a 16-bit percent) goes to the backup
  // progress handler, kind 5 (a text) to the backup log handler. False for
  // any other kind, or a reply that is not of that shape.
  [[nodiscard]] bool DispatchRemoteCallback(std::uint8_t kind, const TRemoteReply& reply);
  // How many times this directory changed its tables: its rollbacks and
  // every request of its cursors and statements that writes (records,
  // statements, indexes, table maintenance). A change made through one of
  // them is under every other: a remote cursor that saw fewer asks its
  // server cursor for its state again before its next operation, as a
  // local cursor refreshes at its next operation when the table's change
  // counters moved.
  std::uint64_t ChangeCount() const { return changes_; }
  // Whether a request of that code may change a table's records or
  // structure (a rollback is counted by RollbackTransaction itself).
  static bool RequestChangesTables(std::uint16_t code);
  // The server's engine version (x 10,000), which gates newer request
  // parameters.
  std::int64_t GetRemoteEngineVersion() const;
  std::uint8_t GetProgressStep() const;

  void SetAttachedObject(std::unique_ptr<TAttachedObject> object) {
    attached_ = std::move(object);
  }
  TAttachedObject* AttachedObject() const { return attached_.get(); }

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;

  // ---- ITableDirectory.
  TDataEngine& DirectoryEngine() const override { return Engine(); }
  std::string DirectoryPath() const override { return path_; }
  std::string DirectoryLocation() const override { return GetLocation(); }
  bool DirectoryInMemory() const override { return IsMemory(); }
  bool DirectoryRemote() const override;
  bool DirectoryReadOnly() const override { return readOnly_; }
  bool DirectoryKeepsTablesOpen() const override { return keepTablesOpen_ != 0; }
  std::uint8_t SessionLockRetryCount() const override;
  std::uint16_t SessionLockWaitTime() const override;
  bool SessionStrictChangeDetection() const override;
  bool SessionForceBufferFlush() const override;
  void AddSessionPassword(std::string_view text) override;
  const TTablePassword* FindSessionPassword(std::string_view text) const override;
  const TTablePassword* FindSessionPasswordByCheckBlock(const TCheckBlock& block) const override;
  [[nodiscard]] bool DoSessionPassword() override;
  TDataTableLocks* GetTableLocks(std::string_view tableName) override;
  bool DirectoryHoldsAllTablesTransaction() const override { return allTables_; }

 private:
  friend class TLocalDirectoryStore;
  friend class TRemoteDirectoryStore;

  // The form under which a table is listed: trimmed, data extension forced.
  [[noreturn]] void RaiseTableError(ErrorCode code, std::string_view tableName) const;
  // The table of that name, or null.
  TDataTable* ListedTable(std::string_view name) const;
  std::size_t IndexOfTable(const TDataTable* table) const;
  void InsertTable(std::unique_ptr<TDataTable> table);
  std::unique_ptr<TDataTable> UnlistTable(const TDataTable* table);
  // A table opened into an active all-tables transaction joins it.
  void JoinTransaction(TDataTable& table);
  // The kept table of that name taken back into use, listed and counted,
  // when it fits the request and is still sound; else it is closed and
  // null returned (a fresh open follows).
  TDataTable* ReuseKeptTable(std::string_view name, bool verify, bool userCountA,
                             bool userCountB, bool exclusive, bool temporary);
  // The kept copy of the table let go (closed), when there is one.
  void ReleaseKeptTable(std::string_view name);
  // The statements that keep the table open between executions let it go
  // (IDirectoryStatement::LetTableGo), then its kept copy.
  void LetTableGo(std::string_view name);
  // Keeps the table, whose last open this close ends, idle in the kept
  // set: true when it did.
  bool KeepClosedTable(TDataTable* table, bool userCountA, bool userCountB);
  // At a transaction's end the tables nobody uses go: closed, or kept idle
  // for the next statement when they can be.
  void SettleUnusedTables();
  void StartAllTablesTransaction();
  void CommitNamedTables(bool flush, bool end);
  void CommitAllTables(bool flush, bool end);
  // Every table of the transaction rolls back; errors are dropped.
  void RollbackTables() noexcept;
  void ReleaseDatabaseTransLock() noexcept;

  TDataSession& session_;
  std::unique_ptr<IDirectoryStore> store_;
  std::int32_t remoteHandle_ = 0;
  std::uint64_t changes_ = 0;
  std::string name_;
  std::string path_;
  bool readOnly_ = false;
  std::uint8_t keepTablesOpen_ = 0;
  bool maintenanceOpen_ = false;
  std::uint16_t refCount_ = 0;
  std::unique_ptr<TDataDirectoryLocks> locks_;
  std::vector<std::unique_ptr<TDataTable>> tables_;
  std::vector<TDataTable*> transactionTables_;
  std::vector<std::string> transactionNames_;
  std::vector<IDirectoryCursor*> cursors_;
  std::vector<IDirectoryStatement*> statements_;
  bool inTransaction_ = false;
  bool namedTables_ = false;
  // An all-tables transaction is starting or active: tables joining it take
  // no transaction byte of their own.
  bool allTables_ = false;
  TBackupProgressHandler backupProgress_;
  TBackupLogHandler backupLog_;
  std::unique_ptr<TAttachedObject> attached_;
  // Last: goes first, while the lock object its tables use is still there.
  std::unique_ptr<TKeptTables> kept_;
};

}  // namespace korvel
