#pragma once
// The database server object: configuration, the data and admin listeners,
// the session lists, the dead-session sweep, scheduled events and the log.
//
// Threads: connection threads (owned by the listeners), the two timer threads
// (sweep, events) and one thread per running scheduled event call in. The
// destructor stops the timers, closes both listeners (which stop accepting,
// shut every connection down and join its thread), joins the event threads,
// and only then saves the configuration and frees the sessions, so no thread
// is left holding a pointer into a freed server.
//
// Locks, in the order they may be taken: the session lock (or the admin
// session lock), then the configuration's, then the log lock; nothing is
// taken while the log lock is held.
//
// Invariants (CheckInvariants):
//  1. The session count equals the size of the session list, and the
//     connected count the number of its sessions with a connection.
//  2. Every session of both lists satisfies its own invariants and is a
//     live handle.
//  3. Uptime is -1 exactly while stopped.
//  4. The dead sessions of the data list (kept, without a connection, for
//     their client's reconnect) number at most the maximum dead sessions
//     applied at the last detach or sweep: a detach that leaves one more
//     than the configured maximum frees the oldest dead ones (earliest last
//     change) first, so a reconnect storm holds no more sessions, tables or
//     result directories than the configuration allows. A lowered maximum
//     applies from the next detach or sweep on.

#include <atomic>
#include <exception>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/md5.h"
#include "foundation/thread_timer.h"
#include "server/base_session.h"
#include "server/base_thread.h"
#include "server/configuration.h"
#include "server/handle_registry.h"
#include "server/log_record.h"
#include "storage/engine/server_factory.h"
#include "storage/session/data_session.h"
#include "wire/messages.h"

namespace korvel {

class TDataServer;
class TDataEngine;

// A listening socket with its connection threads. The server opens it at
// start and closes it at stop; Close stops accepting, shuts every connection
// down and joins their threads before it returns.
class TConnectionListener {
 public:
  virtual ~TConnectionListener() = default;
  // Raises on failure (address in use, bad address).
  virtual void Open(const std::string& address, std::int32_t port, std::int32_t threadCacheSize) = 0;
  virtual void Close() = 0;
  virtual bool Active() const = 0;
  // The port bound (the one the system chose when 0 was asked for).
  virtual std::int32_t Port() const = 0;
};

enum class TListenerKind { kData, kAdmin };
using TListenerFactory =
    std::function<std::unique_ptr<TConnectionListener>(TDataServer& server, TListenerKind kind)>;

// The local date-time; tests give a clock of their own.
using TServerClock = std::function<double()>;

// A data session: it owns the engine session that does the client's work,
// the handles handed to the client, the reconnect token, and its in-memory
// tables (kept under a path of its own, freed with it). It keeps the value
// its host returned at connect and forwards its session events to the
// engine's hooks.
class TServerSession : public TBaseSession {
 public:
  TServerSession(TDataServer& server, double now);
  ~TServerSession() override;
  void DoConnect() override;
  void DoReconnect() override;
  void DoLogin() override;
  void DoLogout() override;
  void DoDisconnect() override;
  const TServerUserData& UserData() const { return userData_; }

  TDataSession& EngineSession() const { return *engineSession_; }
  THandleRegistry& Handles() { return handles_; }
  // The directory path of this session's "Memory" database: its own, so no
  // client can reach another's in-memory tables.
  std::string MemoryPath() const;
  TDataServer& Server() const { return server_; }
  // The directory of a database for this session: its own memory path for
  // "Memory" (any case), else the configured directory when the user may
  // read the database; else 11294 naming the database, as if it did not
  // exist. The engine session's resolver asks it through its path handler.
  std::string ResolveDatabasePath(const std::string& name) const;
  // Rolls back every open transaction of the engine session, so a session
  // that lost its client holds no transaction locks while it waits.
  void AbandonWork() noexcept;
  // The directory of this session's canned results (its engine session's
  // private directory), removed with the session.
  const std::string& ResultDirectory() const { return resultDirectory_; }
  // Frees every in-memory table file of this session.
  void FreeMemoryTables() noexcept;

 private:
  TDataServer& server_;
  TServerUserData userData_;
  std::unique_ptr<TDataSession> engineSession_;
  THandleRegistry handles_;
  std::string resultDirectory_;
};

class TAdminSession : public TBaseSession {
 public:
  using TBaseSession::TBaseSession;
};

// The directory path of a data session's in-memory database.
std::string MemoryPathOf(std::uint32_t sessionId);

enum class TReconnectResult { kAttached, kRetry, kNotFound, kUserLimit, kServerLimit };

// Repeated failed logins from one address: after `Allowed` failures in a
// row, logins from that address are refused (11287, credentials not even
// checked) until `LockoutMs` passed since the last failure.
class TLoginThrottle {
 public:
  bool Blocked(const std::string& address, std::int64_t nowMs) const;
  void Failed(const std::string& address, std::int64_t nowMs);
  void Succeeded(const std::string& address);
  void SetLimits(int allowed, int lockoutMs);

 private:
  struct TEntry {
    int Failures = 0;
    std::int64_t LastMs = 0;
  };
  mutable std::mutex lock_;
  std::map<std::string, TEntry> entries_;
  int allowed_ = 10;
  int lockoutMs_ = 30000;
};

struct TSessionInfo {
  std::uint32_t SessionId = 0;
  double Created = 0;
  double LastChange = 0;
  std::string UserName;
  std::string RemoteAddress;
  bool Encrypted = false;
  std::string LastAddress;
};

class TDataServer : public TDataServerBase {
 public:
  // Loads the configuration and starts both timers. Listeners come from the
  // factory (none: StartServer raises).
  TDataServer(TDataEngine& engine, const TServerSettings& settings,
              TListenerFactory listeners = nullptr, TServerClock clock = nullptr);
  ~TDataServer() override;
  TDataServer(const TDataServer&) = delete;
  TDataServer& operator=(const TDataServer&) = delete;

  TDataEngine& Engine() const { return engine_; }
  TConfiguration& Configuration() { return *configuration_; }
  const TServerSettings& Settings() const { return settings_; }
  const TDigest& EncryptionDigest() const { return encryptionDigest_; }
  double Now() const { return clock_(); }
  // Applies to connections accepted afterwards.
  void SetConnectionLimits(const TConnectionLimits& limits);
  TConnectionLimits ConnectionLimits() const;

  void StartServer() override;
  void StopServer();
  void StartAdminServer() override;
  void StopAdminServer();
  bool Stopped() const { return stopped_.load(); }
  // The bound ports (0 while the listener is closed).
  std::int32_t MainPort() const;
  std::int32_t AdminPort() const;

  std::int64_t GetUptime() const;
  std::int32_t GetSessionCount() const;
  std::int32_t GetConnectedCount() const;
  bool CanAcceptConnection() const;
  bool GetSessionInfo(std::int32_t n, TSessionInfo& info) const;

  // Data sessions. The pointers stay valid while the session is in the list;
  // callers other than the session's own connection go by id. AddSession
  // gives nullptr, nothing added, when the connected count is at the
  // limit (checked and taken under one lock).
  [[nodiscard]] TServerSession* AddSession(TSessionConnection& thread);
  void SetSessionUser(TBaseSession& session, const std::string& userName);
  // The reconnect of the data port: the session must match the client's
  // name and id and, when it was given a token, the token; a logged-in
  // session takes one connection of its user before it is attached, so a
  // refusal leaves every count as it was.
  [[nodiscard]] TReconnectResult ReconnectSession(TSessionConnection& thread,
                                                 std::uint32_t sessionId,
                                                 const std::optional<wire::TReconnectToken>& token);
  [[nodiscard]] bool DetachSession(TBaseSession* session);
  [[nodiscard]] bool RemoveSession(TBaseSession* session);
  // Admin requests 1220 and 1230, by id from another thread. A session whose
  // connection is live is only marked and its connection closed: its own
  // thread detaches (or removes) it when it lets go, so nothing is freed
  // under a running request and the user count goes back exactly once.
  [[nodiscard]] bool DisconnectSessionById(std::uint32_t sessionId);
  [[nodiscard]] bool RemoveSessionById(std::uint32_t sessionId);
  // Takes one connection of the session's user and records it on the
  // session; false (nothing taken) at the user's limit.
  [[nodiscard]] bool TakeUserConnection(TBaseSession& session);
  // Login: one connection of the user taken, then the user set (DoLogin);
  // false, nothing changed, at the user's limit.
  [[nodiscard]] bool LoginSessionUser(TBaseSession& session, const std::string& userName);
  [[nodiscard]] bool LoginAdminSessionUser(TBaseSession& session, const std::string& userName);

  TAdminSession* AddAdminSession(TSessionConnection& thread);
  void SetAdminSessionUser(TBaseSession& session, const std::string& userName);
  [[nodiscard]] TReconnectResult ReconnectAdminSession(TSessionConnection& thread,
                                                      std::uint32_t sessionId,
                                                      const std::optional<wire::TReconnectToken>& token);
  [[nodiscard]] bool DetachAdminSession(TBaseSession* session);
  [[nodiscard]] bool RemoveAdminSession(TBaseSession* session);
  std::int32_t GetAdminSessionCount() const;
  TLoginThrottle& LoginThrottle() { return loginThrottle_; }
  // The dead-session sweep's period (admin request 1050).
  void SetSweepInterval(std::uint16_t seconds);

  // Run by the timers; public for tests, which drive them on a fake clock.
  void RemoveDeadSessions();
  void CheckScheduledEvents();
  void StartScheduledEvent(const std::string& eventName);
  // Joins every event thread started so far.
  void WaitForScheduledEvents();

  // Fills in the date-time (when 0) and hands the record to the engine.
  void LogServerEvent(TLogEntry entry);
  void LogServerEvent(std::uint8_t kind, std::uint8_t category, const std::string& message);
  std::int32_t GetLogCount();
  void GetLogRecord(std::int32_t n, TServerLogRecord& record);

  // Session-event forwarding to the engine's hooks.
  TServerUserData DoServerConnect(bool encrypted, const std::string& address);
  void DoServerReconnect(bool encrypted, const std::string& address, const TServerUserData& data);
  void DoServerLogin(const std::string& userName, const TServerUserData& data);
  void DoServerLogout(TServerUserData& data);
  void DoServerDisconnect(const TServerUserData& data, const std::string& lastAddress);

  void CheckInvariants() const;

 private:
  using TSessionPtr = std::unique_ptr<TBaseSession, TSafeObjectDeleter>;
  struct TEventThread {
    std::thread Thread;
    std::shared_ptr<std::atomic<bool>> Done;
  };

  void StartListener(TListenerKind kind);
  void StopListener(TListenerKind kind);
  void RunScheduledEvent(const std::string& eventName);
  void ReapEventThreads(bool all);
  void Destroy();
  static std::list<TSessionPtr>::iterator Find(std::list<TSessionPtr>& list,
                                               const TBaseSession* session);
  void FreeSession(TSessionPtr& session, std::uint8_t category, const std::string& what);
  // A dead data session let go for good, with its log record.
  struct TDeadSession {
    TSessionPtr Session;
    TLogEntry Entry;
  };
  // Under the session lock: the dead session moved out of the list (and
  // counted out), its log record made; the next entry is returned.
  std::list<TSessionPtr>::iterator TakeOutDead(std::list<TSessionPtr>::iterator it,
                                               std::vector<TDeadSession>& doomed);
  // Under the session lock: while more than `bound` dead sessions are kept,
  // the oldest goes (earliest last change, the earlier in the list on a
  // tie). Records the bound applied (invariant 4).
  void TrimDeadSessions(std::int32_t bound, std::vector<TDeadSession>& doomed);
  // Outside the locks: each fires its logout, is freed (its tables closed,
  // its result directory deleted) and is logged.
  void FreeDeadSessions(std::vector<TDeadSession>& doomed);
  // Under the list's lock: the session's counts and user connection given
  // back and its entry moved out of the list into `doomed`, to be freed
  // once the lock is left; a failed detach is returned.
  std::exception_ptr TakeOut(std::list<TSessionPtr>& list, std::list<TSessionPtr>::iterator it,
                             TSessionPtr& doomed);
  // RemoveSession and RemoveAdminSession: out of the port's list under its
  // lock, freed after it.
  [[nodiscard]] bool RemoveFrom(TListenerKind kind, TBaseSession* session);
  // Logs the start or stop of a port's listener, runs the step, and logs
  // and raises again what it raised.
  void ChangeListener(bool start, TListenerKind kind, const std::function<void()>& step);

  TDataEngine& engine_;
  TServerSettings settings_;
  TListenerFactory listenerFactory_;
  TServerClock clock_;
  TDigest encryptionDigest_{};
  std::unique_ptr<TConfiguration> configuration_;

  std::unique_ptr<TConnectionListener> mainListener_;
  std::unique_ptr<TConnectionListener> adminListener_;
  mutable std::mutex listenerLock_;
  std::atomic<bool> stopped_{true};
  std::atomic<double> startTime_{0};

  mutable std::recursive_mutex sessionLock_;
  std::list<TSessionPtr> sessions_;
  std::int32_t sessionCount_ = 0;
  std::int32_t connectedCount_ = 0;
  // The maximum dead sessions applied at the last detach or sweep
  // (invariant 4); unbounded until the first.
  std::int32_t deadBound_ = INT32_MAX;
  mutable std::recursive_mutex adminSessionLock_;
  std::list<TSessionPtr> adminSessions_;

  std::mutex logLock_;
  TLoginThrottle loginThrottle_;
  mutable std::mutex limitsLock_;
  TConnectionLimits limits_;

  std::mutex eventLock_;
  std::vector<TEventThread> eventThreads_;
  double previousCheck_ = 0;
  bool destroying_ = false;

  // Last: destroyed first, so no timer handler runs on a half-destroyed
  // server.
  std::unique_ptr<TThreadTimer> sweepTimer_;
  std::unique_ptr<TThreadTimer> eventTimer_;
};

// The engine's server factory for this server (listeners from `listeners`).
DataServerFactory MakeDataServerFactory(TListenerFactory listeners);

}  // namespace korvel
