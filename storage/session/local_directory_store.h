#pragma once

// The tables of a directory as files of this machine (a folder, or the
// engine's in-memory registry for "Memory"): the directory's lock file,
// the file listing, the named-tables transaction over the directory's own
// table list, and backup and restore of the files
// (local_directory_backup.cpp).

#include "storage/session/directory_store.h"

namespace korvel {

class TDataDirectory;

class TLocalDirectoryStore final : public IDirectoryStore {
 public:
  explicit TLocalDirectoryStore(TDataDirectory& directory) : directory_(directory) {}

  std::unique_ptr<TDataDirectoryLocks> OpenLocks() override;
  std::unique_ptr<TKeptTables> MakeKeptTables() override;
  bool Remote() const override { return false; }
  std::string Location() const override;
  void ListTableNames(std::vector<std::string>& list, bool wideSearch) override;
  [[nodiscard]] bool TableFileExists(const std::string& fileName) override;
  std::string NewTempTableName() override;

  // The tables below are the transaction: nothing to tell.
  void AnnounceStart(const std::vector<std::string>&) override {}
  void AnnounceCommit(bool, bool) override {}
  void AnnounceRollback() override {}
  void StartNamedTables(const std::vector<std::string>& names) override;

  [[nodiscard]] bool Backup(const std::string& backupFileName, const std::string& description,
                            bool logWanted, bool progressWanted,
                            const std::vector<std::string>& tableNames,
                            std::uint8_t compressionLevel) override;
  [[nodiscard]] bool ReadBackupInfo(const std::string& backupFileName, std::string& description,
                                    double& backupTime,
                                    std::vector<std::string>& tableNames) override;
  [[nodiscard]] bool Restore(const std::string& backupFileName,
                             const std::vector<std::string>& tableNames, bool logWanted,
                             bool progressWanted) override;

  void Closed(bool) noexcept override {}

 private:
  TDataDirectory& directory_;
};

}  // namespace korvel
