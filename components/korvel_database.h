#pragma once

// TKORVELDatabase: one database of a session as a connection component: a
// directory of table files, the in-memory database "Memory", or a database
// a server publishes (RemoteDatabase). Connecting opens the core directory
// (TDataDirectory) through the session's core session; the database also
// runs transactions on it.
//
// Invariants (CheckInvariants):
//  1. The core directory is set exactly while connected.
//  2. The open count is 0 while closed, never negative.
//  3. While the session is set, the session lists this database once.
//  4. Directory has no trailing separator; RemoteDatabase none at either end.
//
// Paths and names keep the engine's form ("\" separators). A name or path
// longer than the engine's 255 characters is refused when connecting, not
// cut: a cut name could name another database.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/connection.h"
#include "storage/session/data_directory.h"

namespace korvel {

class TKORVELSession;
class TKORVELParams;
class TKORVELQuery;

inline constexpr const char* kDatabaseNameMissingMessage = "Database name is missing";
inline constexpr const char* kDatabaseNameInvalidMessage = "Database name '%s' is not valid";
inline constexpr const char* kDatabaseNameExistsMessage = "Database name '%s' already exists";
inline constexpr const char* kDatabaseOpenMessage = "Cannot perform this operation on an open database";
inline constexpr const char* kDatabaseClosedMessage = "Cannot perform this operation on a closed database";
inline constexpr const char* kTransactionActiveMessage = "Database '%s' already has an active transaction";
inline constexpr const char* kNoTransactionMessage = "Database '%s' has no active transaction";

class TKORVELDatabase : public TCustomConnection {
 public:
  using TSteppedProgressEvent =
      std::function<void(TKORVELDatabase& sender, const std::string& step, std::uint16_t percentDone)>;
  using TLogEvent = std::function<void(TKORVELDatabase& sender, const std::string& logMessage)>;

  // The session is the owner when the owner is a session, else the global
  // session.
  explicit TKORVELDatabase(TComponent* owner);
  ~TKORVELDatabase() override;

  std::string EngineVersion() const;
  const std::string& DatabaseName() const { return databaseName_; }
  void SetDatabaseName(const std::string& name);
  const std::string& Directory() const { return directory_; }
  void SetDirectory(const std::string& path);
  const std::string& RemoteDatabase() const { return remoteDatabase_; }
  void SetRemoteDatabase(const std::string& name);
  bool KeepConnection() const { return keepConnection_; }
  void SetKeepConnection(bool on);
  bool KeepTablesOpen() const { return keepTablesOpen_; }
  void SetKeepTablesOpen(bool on);
  const std::string& SessionName() const { return sessionName_; }
  void SetSessionName(const std::string& name);

  TSteppedProgressEvent OnBackupProgress, OnRestoreProgress;
  TLogEvent OnBackupLog, OnRestoreLog;

  TKORVELSession* Session() const { return session_; }
  // The core directory while connected.
  TDataDirectory* Handle() const { return handle_; }

  void CheckOpen() const;
  void CheckClosed() const;
  bool InTransaction() const;

  // An empty list means every table.
  virtual void StartTransaction(const std::vector<std::string>& tables = {});
  virtual void Commit(bool forceFlush = false);
  virtual void Rollback();

  // The one step that ends a transaction, for Commit, Rollback and the
  // provider: "Database '%s' has no active transaction" without one.
  void EndTransaction(bool commit, bool forceFlush);

  // Runs SQL (a statement or a script) through the given query, else a
  // temporary one, bound to this database; opens the database first.
  // Answers the rows affected.
  std::int32_t Execute(const std::string& sql, const TKORVELParams* params = nullptr,
                       TKORVELQuery* query = nullptr);

  // Takes a core directory that is open already (trigger and record-error
  // bridges); it is not closed by this component.
  void AttachDirectory(TDataDirectory* directory);

  // Used by the session.
  bool CreatedBySession() const { return createdBySession_; }
  void MarkCreatedBySession() { createdBySession_ = true; }
  int OpenCount() const { return openCount_; }
  void AddUser() { ++openCount_; }
  // One user less; the count left.
  int RemoveUser() { return openCount_ > 0 ? --openCount_ : 0; }
  // The session is going: close and forget it.
  void SessionGone(TKORVELSession* session);

  void CheckInvariants() const;

 protected:
  void DoConnect() override;
  void DoDisconnect() override;
  bool GetConnected() const override { return handle_ != nullptr; }
  void Notification(TComponent* component, TOperation operation) override;

 private:
  void BindSession(bool opening);
  void CheckDuplicateName(const std::string& name);
  void JoinSession(TKORVELSession* session);
  void LeaveSession();

  TKORVELSession* session_ = nullptr;
  TDataDirectory* handle_ = nullptr;
  bool createdBySession_ = false;
  bool borrowed_ = false;
  int openCount_ = 0;

  std::string databaseName_;
  std::string directory_;
  std::string remoteDatabase_;
  bool keepConnection_ = true;
  bool keepTablesOpen_ = false;
  std::string sessionName_;
};

}  // namespace korvel
