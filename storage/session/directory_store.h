#pragma once

// Where a directory's tables are kept and worked on: files of this machine
// (local_directory_store.h) or a database of a server
// (remote_directory_store.h). A directory gets its store from its
// session's host when it is made (session_host.h) and keeps it for its
// life; TDataDirectory holds what both sides share (the table list, the
// transaction state, cursors, statements, handlers) and forwards to the
// store what each side does its own way, so that no method of the
// directory asks which side it is on.
//
// Invariants:
//  1. A store belongs to exactly one directory and lives as long as it.
//  2. Only a local store makes a lock object and a kept-tables set; a
//     remote one's locks and open tables are the server's.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvel {

class TDataDirectoryLocks;
class TKeptTables;

class IDirectoryStore {
 public:
  virtual ~IDirectoryStore() = default;

  // The directory's lock object, its lock file open; null when the locks
  // are kept elsewhere.
  virtual std::unique_ptr<TDataDirectoryLocks> OpenLocks() = 0;
  // The set of idle tables the directory keeps open between statements;
  // null when it keeps none.
  virtual std::unique_ptr<TKeptTables> MakeKeptTables() = 0;
  // The tables are a server's: the one place that says so, for the faces
  // (ITableDirectory::DirectoryRemote) that must know.
  virtual bool Remote() const = 0;
  // The directory context of every error message.
  virtual std::string Location() const = 0;
  // The names, without extension, of the tables of the directory, sorted
  // by CompareNames.
  virtual void ListTableNames(std::vector<std::string>& list, bool wideSearch) = 0;
  // Whether a file of that name (data extension given) is among the tables.
  [[nodiscard]] virtual bool TableFileExists(const std::string& fileName) = 0;
  // A table name no table of the directory has, reserved where it can be.
  virtual std::string NewTempTableName() = 0;

  // ---- Transactions. The directory keeps the transaction's state; these
  // tell the side that holds the tables.
  // A transaction starts over these tables (none: all), is committed (a
  // save point unless end) or rolled back.
  virtual void AnnounceStart(const std::vector<std::string>& names) = 0;
  virtual void AnnounceCommit(bool flush, bool end) = 0;
  virtual void AnnounceRollback() = 0;
  // The named tables join the transaction where they are kept. A failure
  // leaves no table in a transaction.
  virtual void StartNamedTables(const std::vector<std::string>& names) = 0;

  // ---- Backup and restore (see TDataDirectory).
  [[nodiscard]] virtual bool Backup(const std::string& backupFileName,
                                    const std::string& description, bool logWanted,
                                    bool progressWanted,
                                    const std::vector<std::string>& tableNames,
                                    std::uint8_t compressionLevel) = 0;
  [[nodiscard]] virtual bool ReadBackupInfo(const std::string& backupFileName,
                                            std::string& description, double& backupTime,
                                            std::vector<std::string>& tableNames) = 0;
  [[nodiscard]] virtual bool Restore(const std::string& backupFileName,
                                     const std::vector<std::string>& tableNames, bool logWanted,
                                     bool progressWanted) = 0;

  // The session let the directory go; unless noRequest, a server is told.
  // Never raises.
  virtual void Closed(bool noRequest) noexcept = 0;
};

}  // namespace korvel
