#pragma once

// TKORVELSession: one engine session (TDataSession) as a component, local
// or remote, with its settings, its database components and its events.
//
// Invariants (CheckInvariants):
//  1. The session is active exactly when it holds a core session.
//  2. Every database in the list names this session as its session, and
//     none appears twice.
//  3. With AutoSessionName set the session holds an automatic number (>= 0);
//     without it, none (-1).
//  4. RemoteTimeout is at least 60, RemotePingInterval at least 30,
//     ProgressSteps at most 100.
//
// Settings marked "inactive only" raise "Cannot perform this operation on
// an active session" when changed on an active session; "live" settings
// reach the core session at once.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "components/korvel_engine.h"
#include "components/korvel_params.h"
#include "framework/component.h"
#include "storage/session/data_session.h"
#include "storage/session/remote_session.h"

namespace korvel {

class TKORVELDatabase;

inline constexpr const char* kRemoteWithServerMessage =
    "Cannot activate a remote session with the server engine";
inline constexpr const char* kSessionNameMissingMessage = "Session name is missing";
inline constexpr const char* kSessionNameExistsMessage = "Session name '%s' already exists";
inline constexpr const char* kSessionActiveMessage = "Cannot perform this operation on an active session";
inline constexpr const char* kSessionInactiveMessage =
    "Cannot perform this operation on an inactive session";
inline constexpr const char* kActiveAutoSessionMessage =
    "Cannot perform this operation on the active auto-session";
inline constexpr const char* kAutoSessionOnlyMessage =
    "The active auto-session can be the only active session";
inline constexpr const char* kAutoSessionExistsMessage = "This auto-session already exists";

class TKORVELSession : public TComponent {
 public:
  using TNotifyEvent = std::function<void(TKORVELSession& sender)>;
  using TPasswordEvent = std::function<void(TKORVELSession& sender, bool& continueOn)>;
  using TLoginEvent = std::function<void(TKORVELSession& sender, std::string& userName,
                                         std::string& password, bool& continueOn)>;
  using TTimeoutEvent = std::function<void(TKORVELSession& sender, bool& stayConnected)>;
  using TSendReceiveProgressEvent =
      std::function<void(TKORVELSession& sender, std::int64_t numBytes, std::uint16_t percentDone)>;
  using TReconnectEvent =
      std::function<void(TKORVELSession& sender, bool& continueOn, bool& stopAsking)>;
  using TProcedureProgressEvent = std::function<void(
      TKORVELSession& sender, const std::string& status, std::uint16_t percentDone, bool& abort)>;
  // A copy of the core's record: the event may keep it.
  using TTraceEvent =
      std::function<void(TKORVELSession& sender, const TRemoteTraceRecord& traceRecord)>;

  // Raises "This auto-session already exists" when the owner already holds
  // an auto-named session. Needs the global engine (StartupComponents).
  explicit TKORVELSession(TComponent* owner);
  ~TKORVELSession() override;

  TDataSession* Handle() const { return core_; }
  bool Attached() const { return attached_; }

  std::string EngineVersion() const { return kEngineVersionText; }
  bool Active() const { return core_ != nullptr; }
  void SetActive(bool active);
  bool AutoSessionName() const { return autoSessionName_; }
  void SetAutoSessionName(bool on);
  const std::string& SessionName() const { return sessionName_; }
  void SetSessionName(const std::string& name);
  void SetName(const std::string& name) override;

  bool ForceBufferFlush() const { return forceBufferFlush_; }
  void SetForceBufferFlush(bool on);
  bool KeepConnections() const { return keepConnections_; }
  void SetKeepConnections(bool on) { keepConnections_ = on; }
  std::uint8_t LockRetryCount() const { return lockRetryCount_; }
  void SetLockRetryCount(std::uint8_t count);
  std::uint16_t LockWaitTime() const { return lockWaitTime_; }
  void SetLockWaitTime(std::uint16_t ms);
  TLockProtocol LockProtocol() const { return lockProtocol_; }
  void SetLockProtocol(TLockProtocol protocol);
  const std::string& PrivateDir() const { return privateDir_; }
  void SetPrivateDir(const std::string& path);
  std::uint16_t ProgressSteps() const { return progressSteps_; }
  void SetProgressSteps(std::uint16_t steps);
  bool StrictChangeDetection() const { return strictChangeDetection_; }
  void SetStrictChangeDetection(bool on);

  TSessionType SessionType() const { return sessionType_; }
  void SetSessionType(TSessionType type);
  bool RemoteEncryption() const { return remoteEncryption_; }
  void SetRemoteEncryption(bool on);
  const std::string& RemoteEncryptionPassword() const { return remoteEncryptionPassword_; }
  void SetRemoteEncryptionPassword(const std::string& v);
  std::uint8_t RemoteCompression() const { return remoteCompression_; }
  void SetRemoteCompression(std::uint8_t level) { remoteCompression_ = level; }
  const std::string& RemoteHost() const { return remoteHost_; }
  void SetRemoteHost(const std::string& v);
  const std::string& RemoteAddress() const { return remoteAddress_; }
  void SetRemoteAddress(const std::string& v);
  std::int32_t RemotePort() const { return remotePort_; }
  void SetRemotePort(std::int32_t port);
  const std::string& RemoteService() const { return remoteService_; }
  void SetRemoteService(const std::string& v);
  bool RemoteTrace() const { return remoteTrace_; }
  void SetRemoteTrace(bool on) { remoteTrace_ = on; }
  const std::string& RemoteUser() const { return remoteUser_; }
  void SetRemoteUser(const std::string& v);
  const std::string& RemotePassword() const { return remotePassword_; }
  void SetRemotePassword(const std::string& v);
  std::uint16_t RemoteTimeout() const { return remoteTimeout_; }
  void SetRemoteTimeout(std::uint16_t seconds);
  bool RemotePing() const { return remotePing_; }
  void SetRemotePing(bool on) { remotePing_ = on; }
  std::uint16_t RemotePingInterval() const { return remotePingInterval_; }
  void SetRemotePingInterval(std::uint16_t seconds);

  TPasswordEvent OnPassword;
  TNotifyEvent OnStartup, OnShutdown;
  TLoginEvent OnRemoteLogin;
  TTimeoutEvent OnRemoteTimeout;
  TSendReceiveProgressEvent OnRemoteSendProgress, OnRemoteReceiveProgress;
  TReconnectEvent OnRemoteReconnect;
  TProcedureProgressEvent OnRemoteProcedureProgress;
  // Each connect, reconnect, disconnect, request and reply of a remote
  // session while RemoteTrace is on.
  TTraceEvent OnRemoteTrace;

  // The parameters of a server procedure this session runs: the engine's
  // procedure bridge loads the caller's values here before OnServerProcedure
  // and sends back what the event leaves here.
  TKORVELParams& Params() { return params_; }
  const TKORVELParams& Params() const { return params_; }

  // Table passwords (the session must be active).
  void AddPassword(const std::string& password);
  void RemovePassword(const std::string& password);
  void RemoveAllPasswords();

  // Databases.
  TKORVELDatabase* OpenDatabase(const std::string& name);
  void CloseDatabase(TKORVELDatabase* database);
  // The first database component of this session with that DatabaseName,
  // ignoring case; nullptr when none.
  TKORVELDatabase* FindDatabase(std::string_view name) const;
  int DatabaseCount() const { return static_cast<int>(databases_.size()); }
  TKORVELDatabase* Databases(int index) const;
  void AddDatabase(TKORVELDatabase* database);
  void RemoveDatabase(TKORVELDatabase* database);

  void CheckActive() const;
  void CheckInactive() const;

  // Binds the component to a core session that exists already; such a
  // session is never freed or disconnected here.
  void Attach(TDataSession* core);

  void CheckInvariants() const;

 protected:
  void Notification(TComponent* component, TOperation operation) override;

 private:
  void Activate();
  void Deactivate();
  void ActivateRemote();
  void ApplyAutoSessionName();
  void CheckOwnerAutoSessions(bool turningOn) const;
  void SetInactiveOnly(std::string& field, const std::string& value);
  void InstallPasswordHandler();
  void InstallRemoteHandlers(bool install);
  static bool PasswordBridge(void* data, TDataSession& session);
  static bool LoginBridge(void* data, std::string& user, std::string& password);

  TKORVELEngine* engine_;
  TDataSession* core_ = nullptr;
  bool attached_ = false;
  std::vector<TKORVELDatabase*> databases_;
  int autoNumber_ = -1;
  bool applyingAutoName_ = false;

  bool autoSessionName_ = false;
  std::string sessionName_;
  bool forceBufferFlush_ = false;
  bool keepConnections_ = true;
  std::uint8_t lockRetryCount_ = 15;
  std::uint16_t lockWaitTime_ = 100;
  TLockProtocol lockProtocol_ = TLockProtocol::lpPessimistic;
  std::string privateDir_;
  std::uint16_t progressSteps_ = 20;
  bool strictChangeDetection_ = false;
  TSessionType sessionType_ = TSessionType::stLocal;
  bool remoteEncryption_ = false;
  std::string remoteEncryptionPassword_ = "quillonmarv";
  std::uint8_t remoteCompression_ = 0;
  std::string remoteHost_;
  std::string remoteAddress_ = "127.0.0.1";
  std::int32_t remotePort_ = 12005;
  std::string remoteService_;
  bool remoteTrace_ = false;
  std::string remoteUser_;
  std::string remotePassword_;
  std::uint16_t remoteTimeout_ = 300;
  bool remotePing_ = false;
  std::uint16_t remotePingInterval_ = 60;
  TKORVELParams params_{this};
};

}  // namespace korvel
