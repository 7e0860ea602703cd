#pragma once

// A settable ITableDirectory for tests and benchmarks that drive a shared
// table without a database directory of their own: every directory and
// session answer is a public setting, the table slots come from a lock
// object when one is given, and there are no passwords (a subclass may add
// them).

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/engine/data_engine.h"
#include "storage/session/directory_locks.h"
#include "storage/table/table_directory.h"

namespace korvel::testing {

class TTableDirectoryDouble : public ITableDirectory {
 public:
  // `path` ends with a separator; the location is the path without it
  // unless given.
  TTableDirectoryDouble(TDataEngine& engine, std::string path, std::string location = {})
      : engine_(engine), path_(std::move(path)), location_(std::move(location)) {
    if (location_.empty()) location_ = path_.substr(0, path_.empty() ? 0 : path_.size() - 1);
  }

  TDataEngine& DirectoryEngine() const override { return engine_; }
  std::string DirectoryPath() const override { return path_; }
  std::string DirectoryLocation() const override { return location_; }
  bool DirectoryInMemory() const override { return inMemory; }
  bool DirectoryRemote() const override { return remote; }
  bool DirectoryReadOnly() const override { return readOnly; }
  bool DirectoryKeepsTablesOpen() const override { return keepOpen; }
  std::uint8_t SessionLockRetryCount() const override { return retries; }
  std::uint16_t SessionLockWaitTime() const override { return waitMs; }
  bool SessionStrictChangeDetection() const override { return strict; }
  bool SessionForceBufferFlush() const override { return forceFlush; }
  void AddSessionPassword(std::string_view) override {}
  const TTablePassword* FindSessionPassword(std::string_view) const override { return nullptr; }
  const TTablePassword* FindSessionPasswordByCheckBlock(const TCheckBlock&) const override {
    return nullptr;
  }
  bool DoSessionPassword() override { return false; }
  TDataTableLocks* GetTableLocks(std::string_view tableName) override {
    return locks == nullptr ? nullptr : &locks->GetTableLocks(tableName);
  }
  bool DirectoryHoldsAllTablesTransaction() const override { return allTables; }

  bool inMemory = false;
  bool remote = false;
  bool readOnly = false;
  bool keepOpen = false;
  std::uint8_t retries = 1;
  std::uint16_t waitMs = 1;
  bool strict = false;
  bool forceFlush = false;
  bool allTables = false;
  // Not owned; null: no slot locks.
  TDataDirectoryLocks* locks = nullptr;

 private:
  TDataEngine& engine_;
  std::string path_;
  std::string location_;
};

}  // namespace korvel::testing
