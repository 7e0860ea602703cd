#pragma once

// The tables of a directory as a database of a server: every operation is
// a request on the directory's server handle (TDataDirectory::RemoteHandle),
// sent through TDataDirectory::SendRemoteRequest. The layouts are those of
// docs/formats/protocol.md. The server holds the tables, their locks and
// their transaction; the directory here keeps only the transaction's state.

#include "storage/session/directory_store.h"

namespace korvel {

class TDataDirectory;

class TRemoteDirectoryStore final : public IDirectoryStore {
 public:
  explicit TRemoteDirectoryStore(TDataDirectory& directory) : directory_(directory) {}

  std::unique_ptr<TDataDirectoryLocks> OpenLocks() override;
  std::unique_ptr<TKeptTables> MakeKeptTables() override;
  bool Remote() const override { return true; }
  std::string Location() const override;
  void ListTableNames(std::vector<std::string>& list, bool wideSearch) override;
  [[nodiscard]] bool TableFileExists(const std::string& fileName) override;
  std::string NewTempTableName() override;

  void AnnounceStart(const std::vector<std::string>& names) override;
  void AnnounceCommit(bool flush, bool end) override;
  void AnnounceRollback() override;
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

  void Closed(bool noRequest) noexcept override;

 private:
  TDataDirectory& directory_;
};

}  // namespace korvel
