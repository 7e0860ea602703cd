#pragma once

// What a shared table (data_table.h) needs of the database directory that
// keeps it and of that directory's session. The table layer comes before
// the session layer, so it owns this interface and the directory implements
// it. The names carry their owner (Directory..., Session...) so that they
// never collide with the directory's own operations.

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/table/table_password.h"

namespace korvel {

class TDataEngine;
class TDataTableLocks;

class ITableDirectory {
 public:
  virtual ~ITableDirectory() = default;

  // ---- The directory.
  virtual TDataEngine& DirectoryEngine() const = 0;
  // The directory path with a trailing separator (empty for a remote one).
  virtual std::string DirectoryPath() const = 0;
  // The directory context of every error a table raises.
  virtual std::string DirectoryLocation() const = 0;
  // The files live in the engine's in-memory file registry.
  virtual bool DirectoryInMemory() const = 0;
  // A database on a server: its tables have no local files.
  virtual bool DirectoryRemote() const = 0;
  // No table of the directory may be changed (its lock file gives no
  // locking).
  virtual bool DirectoryReadOnly() const = 0;
  // Tables stay open after their last cursor closes.
  virtual bool DirectoryKeepsTablesOpen() const = 0;

  // ---- The session's settings.
  virtual std::uint8_t SessionLockRetryCount() const = 0;
  virtual std::uint16_t SessionLockWaitTime() const = 0;
  virtual bool SessionStrictChangeDetection() const = 0;
  virtual bool SessionForceBufferFlush() const = 0;

  // ---- The session's passwords. The entries stay owned by the session; a
  // table keeps an Assign copy that shares the cipher.
  virtual void AddSessionPassword(std::string_view text) = 0;
  // The entry of that exact text, or null.
  virtual const TTablePassword* FindSessionPassword(std::string_view text) const = 0;
  // The first entry whose check accepts the block, or null.
  virtual const TTablePassword* FindSessionPasswordByCheckBlock(const TCheckBlock& block) const = 0;
  // Asks the session's password handler: true when it wants the search to
  // run again (a password may have been added); false without a handler.
  [[nodiscard]] virtual bool DoSessionPassword() = 0;

  // ---- Locking.
  // The slot entry of a table in the directory's lock file, appended when
  // new (9480 when the file is full); null for a directory without a lock
  // object. The entry lives as long as the directory.
  virtual TDataTableLocks* GetTableLocks(std::string_view tableName) = 0;
  // An all-tables transaction is active: the directory holds the
  // database-wide transaction region for every slot, so a table's
  // transaction takes no transaction byte of its own, and while it commits
  // the directory holds the database-wide write region.
  virtual bool DirectoryHoldsAllTablesTransaction() const = 0;
};

}  // namespace korvel
