#include "server/data_server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <random>
#include <thread>
#include <stdexcept>

#include "foundation/date_time.h"
#include "foundation/paths.h"
#include "server/event_schedule.h"
#include "server/server_callbacks.h"
#include "server/session_rights.h"
#include "sql/query_statement.h"
#include "foundation/error_codes.h"
#include "storage/engine/engine_error.h"
#include "storage/io/file_registry.h"
#include "storage/table/data_table.h"
#include "storage/engine/data_engine.h"

namespace korvel {

namespace {

std::string MessageOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// A configured directory ('\\' or '/' separators) made absolute here.
std::string FullDirectory(std::string directory) {
  std::replace(directory.begin(), directory.end(), '\\', '/');
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::absolute(directory, ec);
  return ec ? directory : path.lexically_normal().string();
}

}  // namespace

// ---------------------------------------------------------------------------
// TServerSession

TServerSession::TServerSession(TDataServer& server, double now)
    : TBaseSession(now), server_(server), engineSession_(std::make_unique<TDataSession>(server.Engine())) {
  // Statements of a client reach only files of a database's own directory.
  engineSession_->SetServerRun(true);
  // Canned results live in a directory of this session's own under the
  // server's temporary directory: no other session can name its tables, and
  // it goes with the session.
  std::random_device random;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
  resultDirectory_ = (std::filesystem::path(FullDirectory(server.Configuration().GetConfig().TempDirectory)) /
                      ("KorvelResults" + std::to_string(Id()) + "-" + suffix))
                         .string();
  std::error_code ec;
  std::filesystem::create_directories(resultDirectory_, ec);
  engineSession_->SetPrivateDir(resultDirectory_);
  InstallSessionCallbacks(*this);
}

TServerSession::~TServerSession() {
  // Statements go first: a result of one may live in another directory of
  // the session, which must still be there when the statement drops it.
  for (const std::uint32_t id : handles_.Ids(THandleKind::kStatement)) {
    delete TSafeObject::FromIdAs<TQueryStatement>(id);
  }
  handles_.Clear();
  engineSession_.reset();
  FreeMemoryTables();
  std::error_code ec;
  std::filesystem::remove_all(resultDirectory_, ec);
}

std::string MemoryPathOf(std::uint32_t sessionId) {
  return "KorvelSession" + std::to_string(sessionId) + "/";
}

std::string TServerSession::MemoryPath() const { return MemoryPathOf(Id()); }

std::string TServerSession::ResolveDatabasePath(const std::string& name) const {
  if (IsMemoryDatabase(name)) return MemoryPath();
  std::string directory;
  TConfiguration& configuration = server_.Configuration();
  if (IsKeepableName(name) && configuration.GetDatabaseDirectory(UserName(), name, directory) &&
      (configuration.GetDatabaseRights(UserName(), name) & (1u << rkRead)) != 0) {
    return directory;
  }
  TErrorContext context;
  context.DatabaseName = name.substr(0, name.find('\0'));
  throw EKORVELEngineError(KORVEL_REMOTENODB, context);
}

void TServerSession::AbandonWork() noexcept {
  TDataSession& session = *engineSession_;
  for (std::size_t i = 0; i < session.DirectoryCount(); ++i) {
    TDataDirectory& directory = session.DirectoryAt(i);
    try {
      if (directory.InTransaction()) directory.RollbackTransaction(true);
    } catch (...) {
      // The directory's own destructor rolls back again when it is freed.
    }
    // Record, table and semaphore locks of the session's cursors: a client
    // that may never come back keeps no writer out. Its cursors stay open
    // for a reconnect; a lock it needs again it takes again.
    for (std::size_t t = 0; t < directory.TableCount(); ++t) {
      TDataTable& table = directory.TableAt(t);
      TTableLockGuard guard(table);
      try {
        table.ReleaseRecordLocks(false);
      } catch (...) {
        // Each kind of lock goes on its own.
      }
      try {
        if (table.TableLocked()) table.UnlockTable();
      } catch (...) {
      }
      try {
        table.UnlockAllSemaphores();
      } catch (...) {
      }
    }
  }
}

void TServerSession::FreeMemoryTables() noexcept {
  try {
    auto* registry = dynamic_cast<TFileRegistry*>(server_.Engine().FileRegistry(true));
    if (registry == nullptr) return;
    const std::string prefix = MemoryPath();
    for (const std::string& name : registry->RegisteredNames()) {
      if (name.size() >= prefix.size() && SameConfigName(name.substr(0, prefix.size()), prefix)) {
        (void)registry->DeleteFile(name);
      }
    }
  } catch (...) {
    // Freeing a session never fails; a file still open stays registered.
  }
}

void TServerSession::DoConnect() { userData_ = server_.DoServerConnect(Encrypted(), RemoteAddress()); }

void TServerSession::DoReconnect() {
  server_.DoServerReconnect(Encrypted(), RemoteAddress(), userData_);
}

void TServerSession::DoLogin() { server_.DoServerLogin(UserName(), userData_); }

void TServerSession::DoLogout() { server_.DoServerLogout(userData_); }

void TServerSession::DoDisconnect() { server_.DoServerDisconnect(userData_, LastAddress()); }

// ---------------------------------------------------------------------------
// Creation and destruction

TDataServer::TDataServer(TDataEngine& engine, const TServerSettings& settings,
                         TListenerFactory listeners, TServerClock clock)
    : engine_(engine),
      settings_(settings),
      listenerFactory_(std::move(listeners)),
      clock_(clock ? std::move(clock) : TServerClock(&LocalNow)) {
  settings_.ConfigFileName = settings_.ConfigFileName.empty()
                                 ? std::string(kDefaultConfigFileName)
                                 : ForceExtension(settings_.ConfigFileName, ".scf", ".scf");
  if (settings_.ConfigPassword.empty()) settings_.ConfigPassword = kDefaultConfigPassword;
  encryptionDigest_ = MD5String(settings_.EncryptionPassword);
  configuration_ = std::make_unique<TConfiguration>(
      engine_, [this](std::uint8_t kind, const std::string& message) {
        LogServerEvent(kind, lcConfiguration, message);
      });
  configuration_->SetFileName(settings_.ConfigFileName);
  configuration_->SetConfigPassword(settings_.ConfigPassword);
  configuration_->LoadConfiguration();
  configuration_->EnsureTempDirectory();

  // Timer handlers run on timer threads: nothing may escape them.
  sweepTimer_ = std::make_unique<TThreadTimer>();
  sweepTimer_->SetInterval(configuration_->GetConfig().DeadSessionInterval * 1000);
  sweepTimer_->SetOnTimer([this](TThreadTimer*) {
    try {
      RemoveDeadSessions();
    } catch (...) {
      LogServerEvent(lkError, lcDeadSessionRemoved,
                     "Internal error removing dead session [" +
                         MessageOf(std::current_exception()) + "]");
    }
  });
  sweepTimer_->SetEnabled(true);
  eventTimer_ = std::make_unique<TThreadTimer>();
  eventTimer_->SetInterval(60000);
  eventTimer_->SetOnTimer([this](TThreadTimer*) {
    try {
      CheckScheduledEvents();
    } catch (...) {
      LogServerEvent(lkError, lcScheduledEvent,
                     "Internal error [" + MessageOf(std::current_exception()) + "]");
    }
  });
  eventTimer_->SetEnabled(true);
}

TDataServer::~TDataServer() { Destroy(); }

void TDataServer::Destroy() {
  // Nothing may call in once freeing starts: first the timers, then the
  // listeners with their connection threads, then the event threads.
  sweepTimer_.reset();
  eventTimer_.reset();
  {
    std::lock_guard guard(eventLock_);
    destroying_ = true;
  }
  {
    std::lock_guard guard(listenerLock_);
    for (auto* listener : {&mainListener_, &adminListener_}) {
      if (*listener == nullptr) continue;
      try {
        (*listener)->Close();
      } catch (...) {
        // Closing at destruction: nothing is left to report to.
      }
    }
    stopped_ = true;
  }
  WaitForScheduledEvents();
  try {
    configuration_->SaveConfiguration();
  } catch (...) {
    // Logged by the configuration; the server goes away regardless.
  }
  {
    std::lock_guard guard(sessionLock_);
    while (!sessions_.empty()) {
      try {
        sessions_.back().reset();
      } catch (...) {
      }
      sessions_.pop_back();
    }
    sessionCount_ = 0;
    connectedCount_ = 0;
  }
  {
    std::lock_guard guard(adminSessionLock_);
    while (!adminSessions_.empty()) {
      try {
        adminSessions_.back().reset();
      } catch (...) {
      }
      adminSessions_.pop_back();
    }
  }
  std::lock_guard guard(listenerLock_);
  mainListener_.reset();
  adminListener_.reset();
}

DataServerFactory MakeDataServerFactory(TListenerFactory listeners) {
  return [listeners](TDataEngine& engine, const TServerSettings& settings) {
    return std::unique_ptr<TDataServerBase>(std::make_unique<TDataServer>(engine, settings, listeners));
  };
}

// ---------------------------------------------------------------------------
// Listeners

void TDataServer::SetConnectionLimits(const TConnectionLimits& limits) {
  std::lock_guard guard(limitsLock_);
  limits_ = limits;
}

TConnectionLimits TDataServer::ConnectionLimits() const {
  std::lock_guard guard(limitsLock_);
  return limits_;
}

void TDataServer::StartListener(TListenerKind kind) {
  auto& listener = kind == TListenerKind::kData ? mainListener_ : adminListener_;
  if (listener == nullptr) {
    if (!listenerFactory_) throw std::runtime_error("no listener for this server");
    listener = listenerFactory_(*this, kind);
    if (listener == nullptr) throw std::runtime_error("no listener for this server");
  }
  if (kind == TListenerKind::kData) {
    listener->Open(settings_.MainAddress, settings_.MainPort, settings_.MainThreadCacheSize);
  } else {
    listener->Open(settings_.AdminAddress, settings_.AdminPort, settings_.AdminThreadCacheSize);
  }
}

void TDataServer::StopListener(TListenerKind kind) {
  auto& listener = kind == TListenerKind::kData ? mainListener_ : adminListener_;
  if (listener != nullptr) listener->Close();
}

void TDataServer::ChangeListener(bool start, TListenerKind kind, const std::function<void()>& step) {
  const bool data = kind == TListenerKind::kData;
  const std::string what = data ? "server" : "admin server";
  const std::uint8_t category = start ? lcServerStart : lcServerStop;
  LogServerEvent(lkInformation, category,
                 ListenerLogText(start ? "Starting" : "Stopping", what,
                                 data ? settings_.MainAddress : settings_.AdminAddress,
                                 data ? settings_.MainPort : settings_.AdminPort));
  try {
    step();
  } catch (const std::exception& error) {
    LogServerEvent(lkError, category,
                   std::string("Internal error ") + (start ? "starting " : "stopping ") + what +
                       " [" + error.what() + "]");
    throw;
  }
}

void TDataServer::StartServer() {
  std::lock_guard guard(listenerLock_);
  if (!stopped_) return;
  ChangeListener(true, TListenerKind::kData, [&] {
    StartListener(TListenerKind::kData);
    startTime_ = clock_();
    stopped_ = false;
    engine_.DoServerStart();
  });
}

void TDataServer::StopServer() {
  std::lock_guard guard(listenerLock_);
  if (stopped_) return;
  ChangeListener(false, TListenerKind::kData, [&] {
    stopped_ = true;
    StopListener(TListenerKind::kData);
    engine_.DoServerStop();
  });
}

void TDataServer::StartAdminServer() {
  std::lock_guard guard(listenerLock_);
  if (adminListener_ != nullptr && adminListener_->Active()) return;
  ChangeListener(true, TListenerKind::kAdmin, [&] { StartListener(TListenerKind::kAdmin); });
}

void TDataServer::StopAdminServer() {
  std::lock_guard guard(listenerLock_);
  if (adminListener_ == nullptr || !adminListener_->Active()) return;
  ChangeListener(false, TListenerKind::kAdmin, [&] { StopListener(TListenerKind::kAdmin); });
}

std::int32_t TDataServer::MainPort() const {
  std::lock_guard guard(listenerLock_);
  return mainListener_ != nullptr && mainListener_->Active() ? mainListener_->Port() : 0;
}

std::int32_t TDataServer::AdminPort() const {
  std::lock_guard guard(listenerLock_);
  return adminListener_ != nullptr && adminListener_->Active() ? adminListener_->Port() : 0;
}

// ---------------------------------------------------------------------------
// Counts and lists

std::int64_t TDataServer::GetUptime() const {
  if (stopped_) return -1;
  return WholeSecondsApart(clock_(), startTime_.load());
}

std::int32_t TDataServer::GetSessionCount() const {
  std::lock_guard guard(sessionLock_);
  return sessionCount_;
}

std::int32_t TDataServer::GetConnectedCount() const {
  std::lock_guard guard(sessionLock_);
  return stopped_ ? 0 : connectedCount_;
}

bool TDataServer::CanAcceptConnection() const {
  const std::int32_t limit = configuration_->GetConfig().MaxConnections;
  std::lock_guard guard(sessionLock_);
  return connectedCount_ < limit;
}

bool TDataServer::GetSessionInfo(std::int32_t n, TSessionInfo& info) const {
  std::lock_guard guard(sessionLock_);
  if (n < 1 || n > sessionCount_) return false;
  auto it = sessions_.begin();
  std::advance(it, n - 1);
  const TBaseSession& s = **it;
  info.SessionId = s.Id();
  info.Created = s.Created();
  info.LastChange = s.LastChange();
  info.UserName = s.UserName();
  info.RemoteAddress = s.RemoteAddress();
  info.Encrypted = s.Encrypted();
  info.LastAddress = s.LastAddress();
  return true;
}

std::list<TDataServer::TSessionPtr>::iterator TDataServer::Find(std::list<TSessionPtr>& list,
                                                                const TBaseSession* session) {
  return std::find_if(list.begin(), list.end(),
                      [session](const TSessionPtr& p) { return p.get() == session; });
}

TServerSession* TDataServer::AddSession(TSessionConnection& thread) {
  // Made outside the session lock (it makes its result directory); freed
  // outside it too when the limit refuses it.
  TSessionPtr made(new TServerSession(*this, clock_()));
  auto* session = static_cast<TServerSession*>(made.get());
  {
    const std::int32_t limit = configuration_->GetConfig().MaxConnections;
    std::lock_guard guard(sessionLock_);
    // The count is checked and taken in one step: concurrent connects
    // never pass the limit together.
    if (connectedCount_ < limit) {
      sessions_.push_back(std::move(made));
      ++sessionCount_;
      session->AttachThread(thread, clock_());
      ++connectedCount_;
    }
  }
  if (made != nullptr) return nullptr;
  session->DoConnect();
  return session;
}

void TDataServer::SetSessionUser(TBaseSession& session, const std::string& userName) {
  std::lock_guard guard(sessionLock_);
  session.SetUserName(userName);
  session.DoLogin();
}

namespace {

// The session of the list with this id whose client matches the thread's.
template <class List>
auto FindForReconnect(List& list, TSessionConnection& thread, std::uint32_t id) {
  return std::find_if(list.begin(), list.end(), [&](const auto& p) {
    return p->Id() == id && SameConfigName(p->ClientName(), thread.ClientName()) &&
           p->ProcessId() == thread.ProcessId();
  });
}

// A user connection for the session unless it holds one already (under
// its list's lock).
bool TakeConnectionFor(TConfiguration& configuration, TBaseSession& session) {
  if (session.HoldsUserConnection()) return true;
  if (!configuration.CanUserConnect(session.UserName())) return false;
  session.SetHoldsUserConnection(true);
  return true;
}

// A reconnect on either port (under the list's lock): the session of that
// id and client, holding the token every session gets; a session still
// connected is closed first and the client retries; a logged-in one takes
// its user connection again. `attached` is the session taken over.
template <class List>
TReconnectResult Reattach(List& list, TSessionConnection& thread, std::uint32_t id,
                          const std::optional<wire::TReconnectToken>& token,
                          TConfiguration& configuration, double now, bool full,
                          TBaseSession*& attached) {
  attached = nullptr;
  auto it = FindForReconnect(list, thread, id);
  if (it == list.end()) return TReconnectResult::kNotFound;
  TBaseSession& session = **it;
  if (!session.TokenMatches(token)) return TReconnectResult::kNotFound;
  if (session.IsConnected()) {
    session.Thread()->CloseConnection();
    return TReconnectResult::kRetry;
  }
  if (session.RemovePending()) return TReconnectResult::kNotFound;
  if (full) return TReconnectResult::kServerLimit;
  if (session.LoggedIn() && !TakeConnectionFor(configuration, session)) {
    return TReconnectResult::kUserLimit;
  }
  session.AttachThread(thread, now);
  attached = &session;
  return TReconnectResult::kAttached;
}

// A login on either port (under the list's lock): the user's connection
// taken, then the session's user set.
template <class SetUser>
bool LoginWith(TConfiguration& configuration, TBaseSession& session, const std::string& userName,
               SetUser&& setUser) {
  if (!configuration.CanUserConnect(userName)) return false;
  setUser();
  session.SetHoldsUserConnection(true);
  return true;
}

}  // namespace

TReconnectResult TDataServer::ReconnectSession(TSessionConnection& thread, std::uint32_t sessionId,
                                               const std::optional<wire::TReconnectToken>& token) {
  const std::int32_t limit = configuration_->GetConfig().MaxConnections;
  std::lock_guard guard(sessionLock_);
  TBaseSession* attached = nullptr;
  // A reconnect takes a connection too: checked with the count it changes.
  const TReconnectResult result = Reattach(sessions_, thread, sessionId, token, *configuration_,
                                           clock_(), connectedCount_ >= limit, attached);
  if (attached != nullptr) {
    ++connectedCount_;
    static_cast<TServerSession*>(attached)->DoReconnect();
  }
  return result;
}

bool TDataServer::LoginSessionUser(TBaseSession& session, const std::string& userName) {
  std::lock_guard guard(sessionLock_);
  return LoginWith(*configuration_, session, userName,
                   [&] { SetSessionUser(session, userName); });
}

bool TDataServer::LoginAdminSessionUser(TBaseSession& session, const std::string& userName) {
  std::lock_guard guard(adminSessionLock_);
  return LoginWith(*configuration_, session, userName,
                   [&] { SetAdminSessionUser(session, userName); });
}

bool TDataServer::TakeUserConnection(TBaseSession& session) {
  std::lock_guard guard(sessionLock_);
  return TakeConnectionFor(*configuration_, session);
}

namespace {

// Gives back the user connection a session holds, once.
void ReleaseHeldConnection(TConfiguration& configuration, TBaseSession& session) {
  if (!session.HoldsUserConnection()) return;
  session.SetHoldsUserConnection(false);
  configuration.ReleaseUserConnection(session.UserName());
}

// Lets a session go for good (under its list's lock): its user connection
// given back, its user forgotten, its thread detached, then freed and
// dropped from the list whatever the detach did; a failed detach is raised
// after that.
template <class List, class Free>
void DropSession(List& list, typename List::iterator it, TConfiguration& configuration, double now,
                 Free&& free) {
  TBaseSession& session = **it;
  ReleaseHeldConnection(configuration, session);
  session.SetUserName("");
  std::exception_ptr failure;
  try {
    session.DetachThread(now);
  } catch (...) {
    failure = std::current_exception();
  }
  free(*it);
  list.erase(it);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

bool TDataServer::DisconnectSessionById(std::uint32_t sessionId) {
  std::lock_guard guard(sessionLock_);
  auto it = std::find_if(sessions_.begin(), sessions_.end(),
                         [&](const TSessionPtr& p) { return p->Id() == sessionId; });
  if (it == sessions_.end()) return false;
  TBaseSession* session = it->get();
  if (session->IsConnected()) {
    // Its thread detaches it (dead, or freed when never logged in).
    session->Thread()->CloseConnection();
    return true;
  }
  return true;
}

bool TDataServer::RemoveSessionById(std::uint32_t sessionId) {
  TSessionPtr doomed;
  std::exception_ptr failure;
  {
    std::lock_guard guard(sessionLock_);
    auto it = std::find_if(sessions_.begin(), sessions_.end(),
                           [&](const TSessionPtr& p) { return p->Id() == sessionId; });
    if (it == sessions_.end()) return false;
    TBaseSession* session = it->get();
    if (session->IsConnected()) {
      session->SetRemovePending();
      session->Thread()->CloseConnection();
      return true;
    }
    failure = TakeOut(sessions_, it, doomed);
  }
  FreeSession(doomed, lcConnectionClosed, "Internal error removing session [");
  if (failure) std::rethrow_exception(failure);
  return true;
}

std::exception_ptr TDataServer::TakeOut(std::list<TSessionPtr>& list,
                                        std::list<TSessionPtr>::iterator it, TSessionPtr& doomed) {
  // Only the data port's sessions are counted.
  if (&list == &sessions_) {
    if ((*it)->IsConnected()) --connectedCount_;
    --sessionCount_;
  }
  try {
    DropSession(list, it, *configuration_, clock_(),
                [&](TSessionPtr& p) { doomed = std::move(p); });
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

bool TDataServer::DetachSession(TBaseSession* session) {
  // A session whose client went away rolls its transactions back first,
  // before the session lock is taken: a rollback that waits for a lock
  // must not hold up logins and listings. The session is still connected
  // then, so no other thread frees it meanwhile.
  bool abandon = false;
  {
    std::lock_guard guard(sessionLock_);
    if (Find(sessions_, session) == sessions_.end()) return false;
    abandon = !session->RemovePending() && session->LoggedIn();
  }
  if (abandon) {
    if (auto* server = dynamic_cast<TServerSession*>(session)) server->AbandonWork();
  }
  const std::int32_t deadBound = configuration_->GetConfig().MaxDeadSessions;
  TSessionPtr doomed;
  std::vector<TDeadSession> tooMany;
  std::exception_ptr failure;
  {
    std::lock_guard guard(sessionLock_);
    auto it = Find(sessions_, session);
    if (it == sessions_.end()) return false;
    if (session->RemovePending()) {
      failure = TakeOut(sessions_, it, doomed);
    } else {
      ReleaseHeldConnection(*configuration_, *session);
      if (session->IsConnected()) --connectedCount_;
      if (session->LoggedIn()) {
        // Kept for its client's reconnect, within the maximum: past it the
        // oldest dead ones go now rather than at the next sweep, so a storm
        // of dropped connections cannot pile sessions up between sweeps.
        session->DetachThread(clock_());
        TrimDeadSessions(deadBound, tooMany);
      } else {
        --sessionCount_;
        try {
          session->DetachThread(clock_());
        } catch (...) {
          failure = std::current_exception();
        }
        doomed = std::move(*it);
        sessions_.erase(it);
      }
    }
  }
  // Freed outside the session lock: closing tables and deleting result
  // directories hold up no other session.
  FreeSession(doomed, lcConnectionClosed, "Internal error removing session [");
  FreeDeadSessions(tooMany);
  if (failure) std::rethrow_exception(failure);
  return true;
}

bool TDataServer::RemoveFrom(TListenerKind kind, TBaseSession* session) {
  const bool data = kind == TListenerKind::kData;
  std::list<TSessionPtr>& list = data ? sessions_ : adminSessions_;
  TSessionPtr doomed;
  std::exception_ptr failure;
  {
    std::lock_guard guard(data ? sessionLock_ : adminSessionLock_);
    auto it = Find(list, session);
    if (it == list.end()) return false;
    failure = TakeOut(list, it, doomed);
  }
  // Freed outside the list's lock: closing tables and deleting result
  // directories hold up no login or listing.
  FreeSession(doomed, lcConnectionClosed,
              data ? "Internal error removing session [" : "Internal error removing admin session [");
  if (failure) std::rethrow_exception(failure);
  return true;
}

bool TDataServer::RemoveSession(TBaseSession* session) { return RemoveFrom(TListenerKind::kData, session); }

void TDataServer::FreeSession(TSessionPtr& session, std::uint8_t category,
                              const std::string& what) {
  try {
    session.reset();
  } catch (...) {
    LogServerEvent(lkError, category, what + MessageOf(std::current_exception()) + "]");
  }
}

TAdminSession* TDataServer::AddAdminSession(TSessionConnection& thread) {
  std::lock_guard guard(adminSessionLock_);
  auto* session = new TAdminSession(clock_());
  adminSessions_.emplace_back(session);
  session->AttachThread(thread, clock_());
  return session;
}

void TDataServer::SetAdminSessionUser(TBaseSession& session, const std::string& userName) {
  std::lock_guard guard(adminSessionLock_);
  session.SetUserName(userName);
}

TReconnectResult TDataServer::ReconnectAdminSession(TSessionConnection& thread,
                                                    std::uint32_t sessionId,
                                                    const std::optional<wire::TReconnectToken>& token) {
  std::lock_guard guard(adminSessionLock_);
  // An administrator's session is worth more than any other to take over:
  // the same token rule.
  TBaseSession* attached = nullptr;
  return Reattach(adminSessions_, thread, sessionId, token, *configuration_, clock_(), false,
                  attached);
}

bool TDataServer::DetachAdminSession(TBaseSession* session) {
  TSessionPtr doomed;
  {
    std::lock_guard guard(adminSessionLock_);
    auto it = Find(adminSessions_, session);
    if (it == adminSessions_.end()) return false;
    ReleaseHeldConnection(*configuration_, *session);
    session->DetachThread(clock_());
    if (session->LoggedIn()) return true;  // kept for its client's reconnect
    doomed = std::move(*it);
    adminSessions_.erase(it);
  }
  FreeSession(doomed, lcConnectionClosed, "Internal error removing admin session [");
  return true;
}

bool TDataServer::RemoveAdminSession(TBaseSession* session) {
  return RemoveFrom(TListenerKind::kAdmin, session);
}

std::int32_t TDataServer::GetAdminSessionCount() const {
  std::lock_guard guard(adminSessionLock_);
  return static_cast<std::int32_t>(adminSessions_.size());
}

// ---------------------------------------------------------------------------
// Dead-session sweep

void TDataServer::RemoveDeadSessions() {
  const TConfigSettings limits = configuration_->GetConfig();
  std::vector<TDeadSession> doomed;
  std::vector<TSessionPtr> doomedAdmins;
  {
    std::lock_guard guard(sessionLock_);
    const double now = clock_();
    auto expired = [&](const TBaseSession& session) {
      return limits.DeadSessionExpires != 0 &&
             WholeSecondsApart(now, session.LastChange()) > limits.DeadSessionExpires;
    };
    // The expired ones first; then, of those left, the oldest past the
    // maximum (a maximum lowered since the last detach).
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      it = !(*it)->IsConnected() && expired(**it) ? TakeOutDead(it, doomed) : std::next(it);
    }
    TrimDeadSessions(limits.MaxDeadSessions, doomed);
    // Dead admin sessions expire like the others.
    std::lock_guard adminGuard(adminSessionLock_);
    for (auto it = adminSessions_.begin(); it != adminSessions_.end();) {
      TBaseSession& session = **it;
      if (session.IsConnected() || !expired(session)) {
        ++it;
        continue;
      }
      doomedAdmins.push_back(std::move(*it));
      it = adminSessions_.erase(it);
    }
  }
  // Out of the list, freed outside the locks: a rollback or a table close
  // that waits holds up no login or listing.
  FreeDeadSessions(doomed);
  for (auto& session : doomedAdmins) {
    FreeSession(session, lcDeadSessionRemoved, "Internal error removing dead session [");
  }
}

std::list<TDataServer::TSessionPtr>::iterator TDataServer::TakeOutDead(
    std::list<TSessionPtr>::iterator it, std::vector<TDeadSession>& doomed) {
  TBaseSession& session = **it;
  --sessionCount_;
  TLogEntry entry;
  entry.Kind = lkWarning;
  entry.Category = lcDeadSessionRemoved;
  entry.Message = "Dead session removed";
  entry.SessionId = session.Id();
  entry.UserName = session.UserName();
  entry.RemoteAddress = session.LastAddress();
  doomed.push_back(TDeadSession{std::move(*it), std::move(entry)});
  return sessions_.erase(it);
}

void TDataServer::TrimDeadSessions(std::int32_t bound, std::vector<TDeadSession>& doomed) {
  bound = std::max<std::int32_t>(bound, 0);
  deadBound_ = bound;
  // Every session not connected is a dead one: within the bound there is
  // nothing to walk (the common detach).
  if (sessionCount_ - connectedCount_ <= bound) return;
  std::vector<std::list<TSessionPtr>::iterator> dead;
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (!(*it)->IsConnected()) dead.push_back(it);
  }
  if (dead.size() <= static_cast<std::size_t>(bound)) return;
  // Oldest first: the longer a client has stayed away, the less likely it
  // comes back.
  std::stable_sort(dead.begin(), dead.end(),
                   [](const auto& a, const auto& b) { return (*a)->LastChange() < (*b)->LastChange(); });
  dead.resize(dead.size() - static_cast<std::size_t>(bound));
  for (const auto& it : dead) (void)TakeOutDead(it, doomed);
}

void TDataServer::FreeDeadSessions(std::vector<TDeadSession>& doomed) {
  for (auto& [session, entry] : doomed) {
    try {
      session->DoLogout();
      session.reset();
      LogServerEvent(entry);
    } catch (...) {
      LogServerEvent(lkError, lcDeadSessionRemoved,
                     "Internal error removing dead session [" +
                         MessageOf(std::current_exception()) + "]");
    }
  }
  doomed.clear();
}

// ---------------------------------------------------------------------------
// Scheduled events

void TDataServer::CheckScheduledEvents() {
  ReapEventThreads(false);
  const double now = clock_();
  double previous = 0;
  {
    std::lock_guard guard(eventLock_);
    previous = previousCheck_ != 0 ? previousCheck_ : now - 60.0 / 86400.0;
    previousCheck_ = now;
  }
  for (const std::string& name : configuration_->GetEventNames()) {
    TConfigEvent event;
    if (!configuration_->GetEvent(name, event) || event.Running) continue;
    if (IsEventDue(event, now, previous)) StartScheduledEvent(name);
  }
}

void TDataServer::StartScheduledEvent(const std::string& eventName) {
  std::lock_guard guard(eventLock_);
  if (destroying_) return;
  TConfigEvent event;
  if (!configuration_->GetEvent(eventName, event) || event.Running) return;
  // Marked running before the thread exists, so no later check starts it
  // a second time.
  if (!configuration_->SetEventRunning(eventName, true, clock_())) return;
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    eventThreads_.push_back(TEventThread{std::thread([this, eventName, done] {
                                           RunScheduledEvent(eventName);
                                           done->store(true);
                                         }),
                                         done});
  } catch (...) {
    (void)configuration_->SetEventRunning(eventName, false, clock_());
    throw;
  }
}

void TDataServer::RunScheduledEvent(const std::string& name) {
  // The top of a thread: nothing escapes.
  try {
    LogServerEvent(lkInformation, lcScheduledEvent, "Scheduled event " + name + " started");
    try {
      bool completed = false;
      engine_.DoServerScheduledEvent(name, completed);
      if (completed) {
        (void)configuration_->SetEventLastRun(name);
        LogServerEvent(lkInformation, lcScheduledEvent, "Scheduled event " + name + " completed");
      } else {
        LogServerEvent(lkWarning, lcScheduledEvent,
                       "Scheduled event " + name + " did not complete");
      }
    } catch (...) {
      LogServerEvent(lkError, lcScheduledEvent,
                     "Scheduled event " + name + " error [" +
                         MessageOf(std::current_exception()) + "]");
    }
  } catch (...) {
    // Only the log itself can fail here; there is nowhere left to report.
  }
  try {
    (void)configuration_->SetEventRunning(name, false, clock_());
  } catch (...) {
  }
}

void TDataServer::ReapEventThreads(bool all) {
  std::vector<std::thread> finished;
  {
    std::lock_guard guard(eventLock_);
    for (auto it = eventThreads_.begin(); it != eventThreads_.end();) {
      if (all || it->Done->load()) {
        finished.push_back(std::move(it->Thread));
        it = eventThreads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& thread : finished) thread.join();
}

void TDataServer::WaitForScheduledEvents() { ReapEventThreads(true); }

// ---------------------------------------------------------------------------
// Log and session events

void TDataServer::LogServerEvent(TLogEntry entry) {
  if (entry.DateTime == 0) entry.DateTime = clock_();
  const TServerLogRecord record = EncodeLogRecord(entry);
  std::lock_guard guard(logLock_);
  try {
    engine_.DoServerLogEvent(record);
  } catch (...) {
    // A failing log host must not take the server down with it.
  }
}

void TDataServer::LogServerEvent(std::uint8_t kind, std::uint8_t category,
                                 const std::string& message) {
  TLogEntry entry;
  entry.Kind = kind;
  entry.Category = category;
  entry.Message = message;
  LogServerEvent(std::move(entry));
}

std::int32_t TDataServer::GetLogCount() {
  std::lock_guard guard(logLock_);
  return engine_.DoServerLogCount();
}

void TDataServer::GetLogRecord(std::int32_t n, TServerLogRecord& record) {
  std::lock_guard guard(logLock_);
  engine_.DoServerLogRecord(n, record);
}

TServerUserData TDataServer::DoServerConnect(bool encrypted, const std::string& address) {
  return engine_.DoServerConnect(encrypted, address);
}

void TDataServer::DoServerReconnect(bool encrypted, const std::string& address,
                                    const TServerUserData& data) {
  engine_.DoServerReconnect(encrypted, address, data);
}

void TDataServer::DoServerLogin(const std::string& userName, const TServerUserData& data) {
  engine_.DoServerLogin(userName, data);
}

void TDataServer::DoServerLogout(TServerUserData& data) { engine_.DoServerLogout(data); }

void TDataServer::DoServerDisconnect(const TServerUserData& data, const std::string& lastAddress) {
  engine_.DoServerDisconnect(data, lastAddress);
}

void TDataServer::SetSweepInterval(std::uint16_t seconds) {
  if (sweepTimer_ != nullptr) sweepTimer_->SetInterval(static_cast<std::int32_t>(seconds) * 1000);
}

bool TLoginThrottle::Blocked(const std::string& address, std::int64_t nowMs) const {
  std::lock_guard guard(lock_);
  auto it = entries_.find(address);
  if (it == entries_.end() || it->second.Failures < allowed_) return false;
  return nowMs - it->second.LastMs < lockoutMs_;
}

void TLoginThrottle::Failed(const std::string& address, std::int64_t nowMs) {
  std::lock_guard guard(lock_);
  TEntry& entry = entries_[address];
  // A failure after the lock-out ran out starts a new count.
  if (entry.Failures >= allowed_ && nowMs - entry.LastMs >= lockoutMs_) entry.Failures = 0;
  ++entry.Failures;
  entry.LastMs = nowMs;
  // Bounded memory: an address list this long is an attack; forget the
  // oldest view of it rather than grow.
  if (entries_.size() > 4096) {
    for (auto e = entries_.begin(); e != entries_.end();) {
      e = nowMs - e->second.LastMs >= lockoutMs_ ? entries_.erase(e) : std::next(e);
    }
  }
}

void TLoginThrottle::Succeeded(const std::string& address) {
  std::lock_guard guard(lock_);
  entries_.erase(address);
}

void TLoginThrottle::SetLimits(int allowed, int lockoutMs) {
  std::lock_guard guard(lock_);
  allowed_ = allowed;
  lockoutMs_ = lockoutMs;
}

void TDataServer::CheckInvariants() const {
  {
    std::lock_guard guard(sessionLock_);
    if (static_cast<std::int32_t>(sessions_.size()) != sessionCount_) {
      throw std::logic_error("server: 1: session count");
    }
    std::int32_t connected = 0;
    for (const auto& s : sessions_) {
      if (s->IsConnected()) ++connected;
      if (!s->IsValid()) throw std::logic_error("server: 2: session is not a live handle");
      s->CheckInvariants();
    }
    if (connected != connectedCount_) throw std::logic_error("server: 1: connected count");
    if (sessionCount_ - connected > deadBound_) {
      throw std::logic_error("server: 4: more dead sessions than the maximum");
    }
  }
  {
    std::lock_guard guard(adminSessionLock_);
    for (const auto& s : adminSessions_) {
      if (!s->IsValid()) throw std::logic_error("server: 2: admin session is not a live handle");
      s->CheckInvariants();
    }
  }
  if ((GetUptime() == -1) != stopped_.load()) throw std::logic_error("server: 3: uptime");
}

}  // namespace korvel
