#pragma once

// The engine's session: every data access of a user, thread or server
// connection runs through one. A local session opens database directories
// (on disk or "Memory") itself; a remote one turns every operation into a
// request to a database server. This holds the settings the lock, flush and
// progress code read, the table passwords the user gave, the private
// directory, the reference-counted directories and the handler slots.
//
// What a local and a remote session each do their own way (passwords,
// opening directories, settings, requests) is its host's (session_host.h),
// made when the session type is set. Remote requests all pass through
// RemoteExchange, under the request lock; for a remote session it is the
// exchange of its TRemoteConnection (remote_session.h: frames, handshake,
// login, reconnect, ping, server callbacks). A local session has no
// server: a remote request raises 11280 naming the request.
//
// Invariants: an entry in Passwords or RemovedPasswords is owned here and
// freed only by the destructor; Passwords never holds two entries with the
// same text (bytes); SessionType, RemoteEncryption and
// RemoteEncryptionPassword change only while not connected;
// LastAutoIncValue is 0 or a value an append of this session gave an
// auto-increment field (another session's appends never change it).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/locks.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/request_codes.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_password.h"
#include "storage/session/session_handler.h"
#include "storage/session/session_host.h"

namespace korvel {

struct TRemoteTraceRecord;
class TRemoteConnection;
class IRemoteCallbackSink;
class TServerThread;

using TRemoteLoginHandler = TSessionHandler<bool(std::string& user, std::string& password)>;
using TRemoteReconnectHandler = TSessionHandler<void(bool& continueOn, bool& stopAsking)>;
using TRemoteTimeoutHandler = TSessionHandler<void(bool& continueWaiting)>;
using TRemoteProgressHandler = TSessionHandler<void(std::int64_t bytes, std::uint8_t percent)>;
using TRemoteTraceHandler = TSessionHandler<void(const TRemoteTraceRecord& record)>;
using TDatabasePathHandler = TSessionHandler<void(const std::string& name, std::string& path)>;
using TDatabaseRightsHandler =
    TSessionHandler<void(const std::string& name, std::uint32_t& rights)>;
using TDatabaseRightCheckHandler =
    TSessionHandler<void(TDataDirectory& directory, std::uint32_t right, bool& granted)>;
// True: look for the password again.
using TPasswordHandler = TSessionHandler<bool(TDataSession& session)>;
using TProcedureProgressHandler =
    TSessionHandler<void(const std::string& status, std::int32_t progress, bool& continueOn)>;

// One request to the server and its reply, as lists of parameter bytes.
// A request with PackedReply gets its reply's values as the one payload
// they came in (Payload, Packed set), checked for their framing but not
// split: a reader that walks them once saves an allocation a value.
struct TRemoteRequest {
  std::uint16_t Code = 0;
  std::vector<std::vector<std::uint8_t>> Params;
  bool PackedReply = false;
  void AddBytes(std::span<const std::uint8_t> bytes) { Params.emplace_back(bytes.begin(), bytes.end()); }
  void AddText(std::string_view text) { Params.emplace_back(text.begin(), text.end()); }
  void AddInt32(std::int32_t value);
  void AddInt16(std::uint16_t value);
  void AddByte(std::uint8_t value) { Params.push_back({value}); }
};
struct TRemoteReply {
  TRemoteReply() = default;
  TRemoteReply(std::vector<std::vector<std::uint8_t>> params) : Params(std::move(params)) {}  // NOLINT(google-explicit-constructor)
  std::vector<std::vector<std::uint8_t>> Params;
  bool Packed = false;
  std::vector<std::uint8_t> Payload;
  // The values as one payload, whichever form they came in (`scratch`
  // holds them when they came as a list).
  std::span<const std::uint8_t> Values(std::vector<std::uint8_t>& scratch) const;
};

inline constexpr std::uint8_t kSessionLocal = 0;
inline constexpr std::uint8_t kSessionRemote = 1;

class TDataSession : public TDataSessionBase {
 public:
  explicit TDataSession(TDataEngine& engine);
  // Directories first (a table may still flush with a password's cipher),
  // then the passwords, the request lock and the rest.
  ~TDataSession() override;

  // ---- Settings.
  const std::string& PrivateDir() const { return privateDir_; }
  // Empty stays empty; else trimmed with a trailing separator, stored when
  // it differs.
  void SetPrivateDir(std::string_view path);
  // PrivateDir, or the current directory, with a trailing "/".
  std::string GetPrivateDir() const;
  std::uint16_t ProgressSteps() const { return progressSteps_; }
  void SetProgressSteps(std::uint16_t steps);
  // 100 div ProgressSteps; 100 when it is 0.
  std::uint8_t GetProgressStep() const;
  bool ForceBufferFlush() const { return forceBufferFlush_; }
  void SetForceBufferFlush(bool on);
  bool StrictChangeDetection() const { return strictChangeDetection_; }
  void SetStrictChangeDetection(bool on);
  std::uint8_t LockRetryCount() const { return lockRetryCount_; }
  void SetLockRetryCount(std::uint8_t count);
  std::uint16_t LockWaitTime() const { return lockWaitTime_; }
  void SetLockWaitTime(std::uint16_t ms);
  std::uint8_t LockProtocol() const { return lockProtocol_; }
  void SetLockProtocol(std::uint8_t protocol);
  std::uint8_t SessionType() const { return sessionType_; }
  // Only while not connected; a new type brings the host of its side.
  void SetSessionType(std::uint8_t type);
  bool IsRemote() const { return sessionType_ != kSessionLocal; }
  bool RemoteEncryption() const { return remoteEncryption_; }
  void SetRemoteEncryption(bool on);
  const std::string& RemoteEncryptionPassword() const { return remoteEncryptionPassword_; }
  void SetRemoteEncryptionPassword(std::string_view password);
  const std::string& RemoteHost() const { return remoteHost_; }
  void SetRemoteHost(std::string_view host);
  const std::string& RemoteAddress() const { return remoteAddress_; }
  void SetRemoteAddress(std::string_view address);
  std::int32_t RemotePort() const { return remotePort_; }
  void SetRemotePort(std::int32_t port) { remotePort_ = port; }
  std::uint16_t RemoteTimeout() const { return remoteTimeout_; }
  void SetRemoteTimeout(std::uint16_t seconds) { remoteTimeout_ = seconds; }
  std::uint8_t RemoteCompression() const { return remoteCompression_; }
  // 0..9; larger values are taken as 9.
  void SetRemoteCompression(std::uint8_t level) { remoteCompression_ = level > 9 ? 9 : level; }
  const std::string& RemoteService() const { return remoteService_; }
  void SetRemoteService(std::string_view service);
  const std::string& RemoteUser() const { return remoteUser_; }
  void SetRemoteUser(std::string_view user);
  const std::string& RemotePassword() const { return remotePassword_; }
  void SetRemotePassword(std::string_view password);
  bool RemoteTrace() const { return remoteTraceOn_; }
  void SetRemoteTrace(bool on) { remoteTraceOn_ = on; }
  bool RemotePing() const { return remotePing_; }
  // On a change while logged in the ping starts or stops.
  void SetRemotePing(bool on);
  std::uint16_t RemotePingInterval() const { return remotePingInterval_; }
  // On a change the running ping restarts with the new interval.
  void SetRemotePingInterval(std::uint16_t seconds);
  bool Connected() const { return connected_.load(std::memory_order_acquire); }
  // The server's engine version (x 10,000), known once logged in; 0 before.
  std::int64_t RemoteEngineVersion() const { return remoteEngineVersion_; }
  bool LoggedIn() const { return loggedIn_.load(std::memory_order_acquire); }

  // ---- The last auto-increment value an append through this session
  // generated (SELECT @@IDENTITY reads it); 0 before the first. The record
  // write path sets it once the append has succeeded, and only for a value
  // taken from the table's counter: a value the caller gave, or a copy that
  // keeps its values, generates nothing.
  std::int32_t LastAutoIncValue() const { return lastAutoInc_.load(std::memory_order_relaxed); }
  void SetLastAutoIncValue(std::int32_t value) {
    lastAutoInc_.store(value, std::memory_order_relaxed);
  }

  // ---- Passwords.
  void AddPassword(std::string_view text);
  void RemovePassword(std::string_view text);
  void RemoveAllPasswords();
  bool HasPassword(std::string_view text) const { return FindPassword(text) != nullptr; }
  TDataPassword* FindPassword(std::string_view text) const;
  // The first entry, in list order, whose check accepts the block.
  TDataPassword* FindPasswordByCheckBlock(const TCheckBlock& block) const;
  std::size_t PasswordCount() const { return passwords_.size(); }
  TDataPassword& PasswordAt(std::size_t i) const { return *passwords_.at(i); }
  std::size_t RemovedPasswordCount() const { return removedPasswords_.size(); }

  // ---- Directories.
  // The directory of that path (and name, with matchName), one more
  // reference; a new one when none is open.
  TDataDirectory& OpenDirectory(std::string_view name, std::string_view path, bool matchName,
                                bool serverSide, std::uint8_t flag);
  // One reference less; the last frees it. Unknown directories and a count
  // of 0 are ignored. Never raises.
  void CloseDirectory(TDataDirectory* directory, bool noRequest);
  std::size_t DirectoryCount() const { return directories_.size(); }
  TDataDirectory& DirectoryAt(std::size_t i) const { return *directories_.at(i); }

  // ---- Modes and handlers.
  std::string GetRemoteAddressText() const;
  bool IsServerClientSession() const;
  // Set by the server on each session it runs for a client: statements of
  // such a session reach only files of a database's own directory.
  bool ServerRun() const { return serverRun_; }
  void SetServerRun(bool on) { serverRun_ = on; }
  // Entering saves the password handler; leaving puts it back.
  void SetTriggerMode(bool on) override;
  // The password handler's answer; false without one.
  [[nodiscard]] bool DoPassword();
  void DoServerProcedure(const std::string& procedureName, std::span<const std::uint8_t> params,
                         TProcedureResult& result);

  void SetRemoteLoginHandler(TRemoteLoginHandler h) { remoteLogin_ = h; }
  void SetRemoteReconnectHandler(TRemoteReconnectHandler h) { remoteReconnect_ = h; }
  void SetRemoteTimeoutHandler(TRemoteTimeoutHandler h) { remoteTimeoutHandler_ = h; }
  void SetRemoteSendProgressHandler(TRemoteProgressHandler h) { remoteSendProgress_ = h; }
  void SetRemoteReceiveProgressHandler(TRemoteProgressHandler h) { remoteReceiveProgress_ = h; }
  void SetRemoteTraceHandler(TRemoteTraceHandler h) { remoteTrace_ = h; }
  void SetDatabasePathHandler(TDatabasePathHandler h) { databasePath_ = h; }
  void SetDatabaseRightsHandler(TDatabaseRightsHandler h) { databaseRights_ = h; }
  void SetDatabaseRightCheckHandler(TDatabaseRightCheckHandler h) { databaseRightCheck_ = h; }
  void SetPasswordHandler(TPasswordHandler h) { passwordHandler_ = h; }
  void SetProcedureProgressHandler(TProcedureProgressHandler h) { procedureProgress_ = h; }
  const TPasswordHandler& PasswordHandler() const { return passwordHandler_; }
  const TPasswordHandler& SavedPasswordHandler() const { return savedPasswordHandler_; }
  const TRemoteLoginHandler& RemoteLoginHandler() const { return remoteLogin_; }
  const TRemoteReconnectHandler& RemoteReconnectHandler() const { return remoteReconnect_; }
  const TRemoteTimeoutHandler& RemoteTimeoutHandler() const { return remoteTimeoutHandler_; }
  const TRemoteProgressHandler& RemoteSendProgressHandler() const { return remoteSendProgress_; }
  const TRemoteProgressHandler& RemoteReceiveProgressHandler() const {
    return remoteReceiveProgress_;
  }
  const TRemoteTraceHandler& RemoteTraceHandler() const { return remoteTrace_; }
  const TProcedureProgressHandler& ProcedureProgressHandler() const { return procedureProgress_; }

  // Each leaves its out-value alone without a handler. The path is cut to
  // 255 characters.
  void GetDatabasePath(const std::string& name, std::string& path);
  void GetUserDatabaseRights(const std::string& name, std::uint32_t& rights);
  void CheckUserRight(TDataDirectory& directory, std::uint32_t right, bool& granted);

  // ---- The remote connection (remote_session.h). Each raises the
  // engine's error; see TRemoteConnection.
  // Opens the socket and runs the handshake; nothing when connected.
  void ConnectRemote();
  // Up to three tries, the login handler asked for the second and third.
  void LoginRemote();
  // Logout (code 30, no reply) when logged in, then the socket closes.
  // Never raises.
  void DisconnectRemote() noexcept;
  void CloseConnection() noexcept;
  void EnsureConnected();
  void Reconnect();
  // The connection of a remote session (made on first use).
  TRemoteConnection& RemoteConnection();
  // Server callbacks of a request go to the innermost registered sink.
  void PushCallbackSink(IRemoteCallbackSink* sink);
  void PopCallbackSink(IRemoteCallbackSink* sink);
  // For the server, when a client reconnects on another thread: every
  // installed handler slot (of the password slots the one live for the
  // trigger mode) and every directory is pointed at that thread.
  void SetCallbackThread(TServerThread* thread);

  // The side the session's work is done on (session_host.h).
  ISessionHost& Host() const { return *host_; }

  // ---- Remote requests.
  void EnterRequestLock() { EnterLock(requestLock_); }
  void LeaveRequestLock() { LeaveLock(requestLock_); }
  // Sends under the request lock (left in every case) and returns the reply.
  TRemoteReply SendRemoteRequest(const TRemoteRequest& request);
  // A request whose reply is read later (a fetch's next block, asked for
  // while the caller uses the current one): its ticket, 0 when none went.
  // Any other request first reads that reply and drops it, so replies stay
  // in step (TRemoteConnection::SendAhead).
  std::uint64_t SendRemoteRequestAhead(const TRemoteRequest& request);
  // The reply of the request sent ahead with that ticket, waited for now;
  // none when it was dropped meanwhile (another request went, the
  // connection closed): the caller then sends the request again.
  std::optional<TRemoteReply> ClaimRemoteReply(std::uint64_t ticket);
  // Drops that request's reply when it is still outstanding.
  void DropRemoteReply(std::uint64_t ticket);
  // Request 40 with the session settings.
  void SendSessionParams();

  void SetAttachedObject(std::unique_ptr<TAttachedObject> object) { attached_ = std::move(object); }

 protected:
  // The one way a request leaves the session; the client protocol fills it.
  virtual TRemoteReply RemoteExchange(const TRemoteRequest& request);
  void SetConnected(bool on) { connected_.store(on, std::memory_order_release); }
  void SetLoggedIn(bool on) { loggedIn_.store(on, std::memory_order_release); }
  void SetRemoteEngineVersion(std::int64_t version) { remoteEngineVersion_ = version; }

 private:
  friend class TRemoteConnection;
  friend class TLocalSessionHost;
  friend class TRemoteSessionHost;
  void SettingChanged();
  TDataDirectory* FindDirectoryByName(std::string_view name) const;
  TDataDirectory& AddDirectory(std::unique_ptr<TDataDirectory> directory, std::uint8_t flag);

  std::vector<std::unique_ptr<TDataDirectory>> directories_;
  std::string privateDir_;
  std::uint16_t progressSteps_ = 20;
  std::vector<std::unique_ptr<TDataPassword>> passwords_;
  std::vector<std::unique_ptr<TDataPassword>> removedPasswords_;
  bool forceBufferFlush_ = false;
  bool strictChangeDetection_ = false;
  std::uint8_t lockRetryCount_ = 15;
  std::uint16_t lockWaitTime_ = 100;
  std::uint8_t lockProtocol_ = 0;
  std::uint8_t sessionType_ = kSessionLocal;
  std::unique_ptr<ISessionHost> host_;
  TLock* requestLock_ = nullptr;
  std::atomic<std::int32_t> lastAutoInc_{0};

  // Remote part (the protocol uses these).
  bool remotePing_ = false;
  std::uint16_t remotePingInterval_ = 60;
  std::atomic<bool> loggedIn_{false};
  std::atomic<bool> connected_{false};
  bool serverRun_ = false;
  bool remoteEncryption_ = false;
  std::string remoteEncryptionPassword_ = "quillonmarv";
  std::uint8_t remoteCompression_ = 0;
  std::string remoteHost_;
  std::string remoteAddress_ = "127.0.0.1";
  std::int32_t remotePort_ = 12005;
  std::uint16_t remoteTimeout_ = 300;
  std::string remoteService_;
  std::string remoteUser_;
  std::string remotePassword_;
  bool remoteTraceOn_ = false;
  std::int64_t remoteEngineVersion_ = 0;
  std::unique_ptr<TRemoteConnection> remote_;

  TRemoteLoginHandler remoteLogin_;
  TRemoteReconnectHandler remoteReconnect_;
  TRemoteTimeoutHandler remoteTimeoutHandler_;
  TRemoteProgressHandler remoteSendProgress_;
  TRemoteProgressHandler remoteReceiveProgress_;
  TRemoteTraceHandler remoteTrace_;
  TDatabasePathHandler databasePath_;
  TDatabaseRightsHandler databaseRights_;
  TDatabaseRightCheckHandler databaseRightCheck_;
  TPasswordHandler passwordHandler_;
  TPasswordHandler savedPasswordHandler_;
  TProcedureProgressHandler procedureProgress_;

  std::unique_ptr<TAttachedObject> attached_;
};

// Makes the engine create TDataSession objects (TDataEngine::CreateSession).
void InstallSessionFactory(TDataEngine& engine);

}  // namespace korvel
