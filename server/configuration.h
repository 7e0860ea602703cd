#pragma once
// The server's run-time configuration and its file: addresses allowed and
// blocked, limits, users, databases and procedures with their rights, and
// scheduled events. Every change is saved at once; nothing is written before
// the first change. The file is the 8-byte version, then the body deflated at
// level 9 and enciphered with the key made from the MD5 digest of the
// configuration password (docs/formats/configuration_file.md).
//
// Saving goes through the platform's crash-safe replacement: the previous
// file is first copied to the backup (".scb") the same way, then the new
// image takes the file's name. A failed save raises, and the change that
// caused it is undone in memory, so the caller's error and the stored state
// agree.
//
// Loading falls back from the file to its backup, and from the backup to the
// defaults; falling back is logged (category 14). A file that did not load is
// never copied over the backup.
//
// Invariants (CheckInvariants):
//  1. The data satisfies CheckConfigInvariants.
//  2. The cipher context is the one made from the digest of the current
//     configuration password, and the digest is that password's MD5.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "foundation/md5.h"
#include "server/config_body.h"

namespace korvel {

class TDataEngine;
class TCipherContext;

inline constexpr char kDefaultConfigPassword[] = "quillonmarv";
inline constexpr char kDefaultConfigFileName[] = "rediza.scf";
inline constexpr char kConfigCorruptMessage[] =
    "Configuration file corrupted or invalid, server starting using default settings";
inline constexpr char kConfigBackupMessage[] =
    "Configuration file corrupted or invalid, server starting using the backup copy";
inline constexpr char kConfigSaveFailedMessage[] =
    "Server could not save configuration file to disk - ";
// Largest configuration file and body accepted when loading.
inline constexpr std::size_t kMaxConfigFileSize = 16u << 20;
inline constexpr std::size_t kMaxConfigBodySize = 64u << 20;

// Receives the configuration's log messages (category 14): kind 1 warning,
// 2 error.
using TConfigLogSink = std::function<void(std::uint8_t kind, const std::string& message)>;

// The name of the backup of a configuration file: ".scf" replaced by ".scb",
// any other name with ".scb" appended.
std::string ConfigBackupName(const std::string& fileName);

// Limits and address lists, as GetConfig and SetConfig exchange them.
struct TConfigSettings {
  bool DenyLogins = false;
  std::uint16_t MaxConnections = 100;
  std::uint16_t IdleTimeout = 300;
  std::uint16_t DeadSessionInterval = 30;
  std::uint16_t DeadSessionExpires = 43200;
  std::uint16_t MaxDeadSessions = 64;
  std::string TempDirectory;
  std::vector<std::string> AuthorizedAddresses;
  std::vector<std::string> BlockedAddresses;
  bool operator==(const TConfigSettings&) const = default;
};

enum class TAddDatabaseResult { kAdded, kNameExists, kUnknownName, kDirectoryFailed };

class TConfiguration {
 public:
  TConfiguration(TDataEngine& engine, TConfigLogSink log);
  ~TConfiguration();
  TConfiguration(const TConfiguration&) = delete;
  TConfiguration& operator=(const TConfiguration&) = delete;

  void SetFileName(const std::string& fileName);
  std::string FileName() const;
  // A password that differs in any way, letter case included, changes the key.
  void SetConfigPassword(const std::string& password);
  std::string ConfigPassword() const;

  // Loads the file (see above) and clears the modified flag.
  void LoadConfiguration();
  void SetDefaultConfiguration();
  void EnsureTempDirectory();
  // Writes the file when modified; raises EKORVELEngineError on failure after
  // logging it.
  void SaveConfiguration();
  bool Modified() const;
  // The file image of the current data (version, then the sealed body).
  std::vector<std::uint8_t> FileImage() const;
  // Opens a file image made with this configuration's key; raises
  // KORVEL_FILECORRUPT (or the decompression error) when it does not open.
  TConfigData OpenImage(std::span<const std::uint8_t> image) const;

  bool IsAddressAllowed(const std::string& address) const;
  bool CheckLogin(const std::string& userName, const std::string& password) const;
  bool CanUserConnect(const std::string& userName);
  void ReleaseUserConnection(const std::string& userName);
  bool IsAdministrator(const std::string& userName) const;
  static std::uint32_t GetAllRights() { return kAllRights; }
  std::uint32_t GetDatabaseRights(const std::string& userName,
                                  const std::string& databaseName) const;
  bool GetDatabaseDirectory(const std::string& userName, const std::string& databaseName,
                            std::string& directory) const;
  bool CanUseProcedure(const std::string& userName, const std::string& procedureName) const;

  std::vector<std::string> GetUserNames() const;
  std::vector<std::string> GetDatabaseNames(const std::string& userName,
                                            bool onlyAccessible) const;
  std::vector<std::string> GetProcedureNames(const std::string& userName,
                                             bool onlyAccessible) const;
  bool GetDatabaseUserNames(const std::string& databaseName, std::vector<std::string>& names) const;
  bool GetProcedureUserNames(const std::string& procedureName,
                             std::vector<std::string>& names) const;
  std::vector<std::string> GetEventNames() const;

  bool AddUser(const std::string& name, const std::string& password, std::uint16_t maxConnections,
               bool administrator, const std::string& description);
  bool ModifyUser(const std::string& name, const std::string& password,
                  std::uint16_t maxConnections, bool administrator, const std::string& description);
  bool SetUserPassword(const std::string& name, const std::string& password);
  bool DeleteUser(const std::string& name);
  bool GetUser(const std::string& name, TConfigUser& user) const;

  TAddDatabaseResult AddDatabase(const std::string& name, const std::string& description,
                                 const std::string& directory);
  TAddDatabaseResult ModifyDatabase(const std::string& name, const std::string& description,
                                    const std::string& directory);
  bool DeleteDatabase(const std::string& name);
  bool GetDatabase(const std::string& name, std::string& description,
                   std::string& directory) const;
  bool AddDatabaseUser(const std::string& databaseName, const std::string& pattern,
                       std::uint32_t rights);
  bool ModifyDatabaseUser(const std::string& databaseName, const std::string& pattern,
                          std::uint32_t rights);
  bool DeleteDatabaseUser(const std::string& databaseName, const std::string& pattern);
  bool GetDatabaseUser(const std::string& databaseName, const std::string& pattern,
                       std::uint32_t& rights) const;

  bool AddProcedure(const std::string& name, const std::string& description);
  bool ModifyProcedure(const std::string& name, const std::string& description);
  bool DeleteProcedure(const std::string& name);
  bool GetProcedure(const std::string& name, std::string& description) const;
  bool AddProcedureUser(const std::string& procedureName, const std::string& pattern,
                        std::uint32_t rights);
  bool ModifyProcedureUser(const std::string& procedureName, const std::string& pattern,
                           std::uint32_t rights);
  bool DeleteProcedureUser(const std::string& procedureName, const std::string& pattern);
  bool GetProcedureUser(const std::string& procedureName, const std::string& pattern,
                        std::uint32_t& rights) const;

  // The event's fields except last run, running and the pending stamp.
  bool AddEvent(const std::string& name, const TConfigEvent& event);
  bool ModifyEvent(const std::string& name, const TConfigEvent& event);
  bool DeleteEvent(const std::string& name);
  bool GetEvent(const std::string& name, TConfigEvent& event) const;
  // Setting also computes the pending run stamp from `now` (local): hourly
  // runs count from now, the others from their start time today, or
  // yesterday when now is before it.
  bool SetEventRunning(const std::string& name, bool running, double now);
  // Last run := the pending run stamp; saved.
  bool SetEventLastRun(const std::string& name);

  TConfigSettings GetConfig() const;
  void SetConfig(const TConfigSettings& settings);
  // GetConfig's idle time-out (seconds) alone, without copying the rest.
  std::uint16_t IdleTimeout() const;

  // A copy of the whole configuration (for tests and the admin lists).
  TConfigData Data() const;
  void CheckInvariants() const;

 private:
  // Runs a change: applies it, saves, and undoes it when the save fails.
  template <class F>
  auto Change(F&& change);
  void Rekey();
  bool TryLoad(const std::string& path, TConfigData& data) const;
  void Log(std::uint8_t kind, const std::string& message) const;
  std::vector<std::uint8_t> ImageOf(const TConfigData& data) const;

  TDataEngine& engine_;
  TConfigLogSink log_;
  mutable std::recursive_mutex lock_;
  std::string fileName_ = kDefaultConfigFileName;
  std::string password_ = kDefaultConfigPassword;
  TDigest digest_{};
  std::unique_ptr<TCipherContext> cipher_;
  TConfigData data_;
  bool modified_ = false;
  // The file on disk loaded (or was written by us): only then is it copied
  // to the backup before the next save.
  bool fileSound_ = false;
};

// Defaults of a fresh configuration (the system temporary directory is
// given).
TConfigData DefaultConfigData(const std::string& tempDirectory);

}  // namespace korvel
