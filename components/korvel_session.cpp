/*
 * Wraps a core data session in a component that can be configured before the core session exists.
 * Settings live in fields; Activate creates the core session, copies them into it and, for a
 * remote session, connects and logs in. Deactivate goes the other way: databases first, then the
 * connection, then the core session. Core callbacks come back through static functions that
 * receive this object as their data pointer and call the matching event. The session also lists
 * its databases, and OpenDatabase and CloseDatabase count their users to decide when one may go.
 */
#include "components/korvel_session.h"

#include <algorithm>
#include <stdexcept>

#include "components/component_globals.h"
#include "components/component_text.h"
#include "components/korvel_database.h"
#include "components/remote_session_link.h"
#include "foundation/paths.h"
#include "framework/db_errors.h"

namespace korvel {

namespace {

// Throws instead of returning null, so engine_ is valid for the rest of the constructor.
TKORVELEngine& RequireEngine() {
  TKORVELEngine* engine = GetDefaultEngine();
  if (engine == nullptr) throw std::logic_error("the components are not started");
  return *engine;
}

}  // namespace

// The base class gets no owner at first; the object joins the owner's list only once the check
// below has passed.
TKORVELSession::TKORVELSession(TComponent* owner) : TComponent(nullptr), engine_(&RequireEngine()) {
  // The owner's sessions are checked before this one joins the owner.
  if (owner != nullptr) {
    for (int i = 0; i < owner->ComponentCount(); ++i) {
      auto* other = dynamic_cast<TKORVELSession*>(owner->Components(i));
      if (other != nullptr && other->AutoSessionName()) DatabaseError(kAutoSessionExistsMessage);
    }
    owner->InsertComponent(this);
  }
  // Registration comes last because a constructor that throws never runs its own destructor, which
  // is where the session is unregistered.
  engine_->RegisterSession(this);
}

TKORVELSession::~TKORVELSession() {
  Destroying();
  // An exception must not leave a destructor, as that would end the program.
  try {
    SetActive(false);
  } catch (...) {
    // Deactivation frees the core session on every path; nothing to report.
  }
  if (autoSessionName_) engine_->FreeAutoSessionNumber(autoNumber_);
  autoNumber_ = -1;
  engine_->UnregisterSession(this);
  // Databases the session made belong to it; any other one forgets it.
  while (!databases_.empty()) {
    TKORVELDatabase* database = databases_.back();
    // Taken off the list before the call, so the loop ends whatever SessionGone does, and a
    // RemoveDatabase call made from it finds nothing to erase.
    databases_.pop_back();
    database->SessionGone(this);
  }
  DestroyComponents();
  // Otherwise the global default would point to a destroyed session.
  if (GetDefaultSession() == this) SetDefaultSession(nullptr);
}

// ---- Activation ------------------------------------------------------------

void TKORVELSession::SetActive(bool active) {
  if (active == Active()) return;
  if (active) {
    Activate();
  } else {
    Deactivate();
  }
}

// Creates and configures the core session. The engine is made active first, and a different
// default session is activated before this one gets its core.
void TKORVELSession::Activate() {
  if (engine_->EngineType() == TEngineType::etServer && sessionType_ == TSessionType::stRemote) {
    DatabaseError(kRemoteWithServerMessage);
  }
  engine_->SetActive(true);
  // Runs before the name check and before the core session exists, so the handler can still supply
  // the session name and other settings.
  if (OnStartup) OnStartup(*this);
  if (sessionName_.empty()) DatabaseError(kSessionNameMissingMessage);
  TKORVELSession* global = GetDefaultSession();
  if (global != nullptr && global != this) global->SetActive(true);
  auto* core = dynamic_cast<TDataSession*>(engine_->Core().CreateSession());
  if (core == nullptr) throw std::logic_error("the engine made a session of another kind");
  // Stored before the try block so that Deactivate can find and free it if a later step fails.
  core_ = core;
  try {
    core_->SetPrivateDir(ShortComponentText(privateDir_));
    core_->SetStrictChangeDetection(strictChangeDetection_);
    core_->SetForceBufferFlush(forceBufferFlush_);
    core_->SetLockRetryCount(lockRetryCount_);
    core_->SetLockWaitTime(lockWaitTime_);
    core_->SetLockProtocol(static_cast<std::uint8_t>(lockProtocol_));
    core_->SetProgressSteps(progressSteps_);
    InstallPasswordHandler();
    core_->SetTriggerMode(true);
    if (sessionType_ == TSessionType::stLocal) {
      core_->SetSessionType(kSessionLocal);
    } else {
      ActivateRemote();
    }
  } catch (...) {
    // Undoes a half-finished activation, including a remote connection, and then passes the error
    // on. OnShutdown fires on this path too.
    Deactivate();
    throw;
  }
}

// Runs inside Activate's try block, so a failed connect or login ends in Deactivate. The order
// matters: settings, session type, handlers, connect, login, and finally the session parameters.
void TKORVELSession::ActivateRemote() {
  core_->SetRemoteEncryption(remoteEncryption_);
  core_->SetRemoteEncryptionPassword(ShortComponentText(remoteEncryptionPassword_));
  core_->SetRemoteCompression(remoteCompression_);
  core_->SetRemoteHost(ShortComponentText(remoteHost_));
  core_->SetRemoteAddress(ShortComponentText(remoteAddress_));
  core_->SetRemotePort(remotePort_);
  core_->SetRemoteService(ShortComponentText(remoteService_));
  core_->SetRemoteTrace(remoteTrace_);
  // The first login try uses these; the login handler is asked only when
  // one of them is empty or a try failed.
  core_->SetRemoteUser(ShortComponentText(remoteUser_));
  core_->SetRemotePassword(ShortComponentText(remotePassword_));
  core_->SetRemoteTimeout(remoteTimeout_);
  core_->SetRemotePing(remotePing_);
  core_->SetRemotePingInterval(remotePingInterval_);
  core_->SetSessionType(kSessionRemote);
  // The handlers first, so that the connect is traced and its progress heard.
  InstallRemoteHandlers(true);
  ConnectRemote(*core_);
  // Installed for the login and the sending of the parameters only; both ways out of the try block
  // remove it again.
  core_->SetRemoteLoginHandler({&TKORVELSession::LoginBridge, this});
  try {
    LoginRemote(*core_);
    core_->SendSessionParams();
  } catch (...) {
    core_->SetRemoteLoginHandler({});
    throw;
  }
  core_->SetRemoteLoginHandler({});
}

// Closes the databases while the core session is still there, then lets go of the core session.
void TKORVELSession::Deactivate() {
  // Runs backwards because deleting or closing a database may shorten the list. With three
  // entries, i starts at 2; if handling that one leaves a single entry, i = 1 is skipped by the
  // check and i = 0 is still handled.
  for (std::size_t i = databases_.size(); i-- > 0;) {
    if (i >= databases_.size()) continue;
    TKORVELDatabase* database = databases_[i];
    // The session deletes the databases it made itself; the others belong to someone else and are
    // just closed.
    if (database->CreatedBySession()) {
      delete database;
    } else {
      database->Close();
    }
  }
  if (core_ != nullptr) {
    // An attached core session belongs to the caller of Attach, so it is neither disconnected nor
    // freed here.
    if (attached_) {
      attached_ = false;
    } else {
      // A local session has no connection to end and no remote handlers:
      // both do nothing there.
      DisconnectRemote(*core_);
      InstallRemoteHandlers(false);
      core_->SetRemoteLoginHandler({});
      engine_->Core().FreeSession(core_);
    }
  }
  // Cleared before OnShutdown, so the handler meets a session that no longer has a core.
  core_ = nullptr;
  if (OnShutdown) OnShutdown(*this);
}

// Adopts an existing core session instead of creating one. The settings flow the other way here:
// the fields are filled from the core. The engine is not activated, OnStartup does not fire, and
// the password handler is the one handler installed.
void TKORVELSession::Attach(TDataSession* core) {
  if (core == nullptr) throw std::invalid_argument("no core session to attach");
  CheckInactive();
  core_ = core;
  attached_ = true;
  privateDir_ = core->GetPrivateDir();
  strictChangeDetection_ = core->StrictChangeDetection();
  forceBufferFlush_ = core->ForceBufferFlush();
  lockRetryCount_ = core->LockRetryCount();
  lockWaitTime_ = core->LockWaitTime();
  // Any nonzero protocol number is taken as 1, so 3 becomes 1 and 0 stays 0.
  lockProtocol_ = static_cast<TLockProtocol>(core->LockProtocol() != 0 ? 1 : 0);
  progressSteps_ = core->ProgressSteps();
  InstallPasswordHandler();
}

// ---- Handlers --------------------------------------------------------------

bool TKORVELSession::PasswordBridge(void* data, TDataSession&) {
  auto* self = static_cast<TKORVELSession*>(data);
  if (self->OnPassword) {
    // The handler has to set this to true; leaving it untouched means no.
    bool continueOn = false;
    self->OnPassword(*self, continueOn);
    return continueOn;
  }
  // No dialog hooks here: without a handler the answer is false.
  return false;
}

bool TKORVELSession::LoginBridge(void* data, std::string& user, std::string& password) {
  // The handler works on copies, which are written back after it returns; if it throws, the core's
  // user and password are unchanged.
  auto* self = static_cast<TKORVELSession*>(data);
  // What the core holds: empty after a refused try.
  std::string userName = user;
  std::string pass = password;
  bool continueOn = false;
  if (self->OnRemoteLogin) {
    // With a handler the default is to go on, unlike in PasswordBridge. Without one the answer
    // stays false.
    continueOn = true;
    self->OnRemoteLogin(*self, userName, pass, continueOn);
  }
  user = ShortComponentText(userName);
  password = ShortComponentText(pass);
  return continueOn;
}

void TKORVELSession::InstallPasswordHandler() {
  core_->SetPasswordHandler({&TKORVELSession::PasswordBridge, this});
}

void TKORVELSession::InstallRemoteHandlers(bool install) {
  // Empty handlers replace all six, so the core no longer holds a pointer to this session through
  // them.
  if (!install) {
    core_->SetRemoteSendProgressHandler({});
    core_->SetRemoteReceiveProgressHandler({});
    core_->SetRemoteTraceHandler({});
    core_->SetRemoteTimeoutHandler({});
    core_->SetRemoteReconnectHandler({});
    core_->SetProcedureProgressHandler({});
    return;
  }
  // These functions capture nothing and reach the session through the data pointer. Each looks up
  // its event when called, so an event assigned after activation is still heard.
  core_->SetRemoteSendProgressHandler(
      {[](void* data, std::int64_t bytes, std::uint8_t percent) {
         auto* self = static_cast<TKORVELSession*>(data);
         if (self->OnRemoteSendProgress) self->OnRemoteSendProgress(*self, bytes, percent);
       },
       this});
  core_->SetRemoteReceiveProgressHandler(
      {[](void* data, std::int64_t bytes, std::uint8_t percent) {
         auto* self = static_cast<TKORVELSession*>(data);
         if (self->OnRemoteReceiveProgress) self->OnRemoteReceiveProgress(*self, bytes, percent);
       },
       this});
  core_->SetRemoteTraceHandler({[](void* data, const TRemoteTraceRecord& record) {
                                  auto* self = static_cast<TKORVELSession*>(data);
                                  if (!self->OnRemoteTrace) return;
                                  const TRemoteTraceRecord copy = record;
                                  self->OnRemoteTrace(*self, copy);
                                },
                                this});
  core_->SetRemoteTimeoutHandler({[](void* data, bool& stay) {
                                    auto* self = static_cast<TKORVELSession*>(data);
                                    // Without a handler, stay keeps the value the core passed in.
                                    if (self->OnRemoteTimeout) self->OnRemoteTimeout(*self, stay);
                                  },
                                  this});
  core_->SetRemoteReconnectHandler(
      {[](void* data, bool& continueOn, bool& stopAsking) {
         auto* self = static_cast<TKORVELSession*>(data);
         if (self->OnRemoteReconnect) self->OnRemoteReconnect(*self, continueOn, stopAsking);
       },
       this});
  core_->SetProcedureProgressHandler(
      {[](void* data, const std::string& status, std::int32_t progress, bool& continueOn) {
         auto* self = static_cast<TKORVELSession*>(data);
         if (!self->OnRemoteProcedureProgress) return;
         // The event speaks of aborting and the core of continuing, so the flag is inverted both
         // ways: continueOn true arrives as abort false, and a handler that sets abort to true
         // returns continueOn false.
         bool abort = !continueOn;
         self->OnRemoteProcedureProgress(*self, status, static_cast<std::uint16_t>(progress), abort);
         continueOn = !abort;
       },
       this});
}

// ---- Names -----------------------------------------------------------------

void TKORVELSession::SetSessionName(const std::string& name) {
  if (name == sessionName_) return;
  // While automatic naming is on, a name change is accepted only from ApplyAutoSessionName, which
  // raises applyingAutoName_ around its call.
  if (autoSessionName_ && !applyingAutoName_) DatabaseError(kActiveAutoSessionMessage);
  CheckInactive();
  // An empty name is accepted here without a search; Activate refuses it if it is still empty
  // then.
  if (!name.empty()) {
    TKORVELSession* other = engine_->FindSession(name);
    if (other != nullptr && other != this) DatabaseErrorFmt(kSessionNameExistsMessage, {name});
  }
  sessionName_ = name;
}

// An automatically named session must be its owner's only session. This check finds sessions that
// are already there; the constructor turns away those that come later.
void TKORVELSession::CheckOwnerAutoSessions(bool turningOn) const {
  TComponent* owner = Owner();
  if (owner == nullptr) return;
  for (int i = 0; i < owner->ComponentCount(); ++i) {
    auto* other = dynamic_cast<TKORVELSession*>(owner->Components(i));
    if (other == nullptr || other == this) continue;
    if (turningOn) DatabaseError(kAutoSessionOnlyMessage);
  }
}

void TKORVELSession::SetAutoSessionName(bool on) {
  if (on == autoSessionName_) return;
  CheckInactive();
  if (on) {
    CheckOwnerAutoSessions(true);
    autoNumber_ = engine_->AllocAutoSessionNumber();
    // Set together with the number, since CheckInvariants expects automatic naming to be on
    // exactly when autoNumber_ is 0 or more. The catch block takes both back.
    autoSessionName_ = true;
    try {
      ApplyAutoSessionName();
    } catch (...) {
      autoSessionName_ = false;
      engine_->FreeAutoSessionNumber(autoNumber_);
      autoNumber_ = -1;
      throw;
    }
  } else {
    // Turning it off gives the number back but keeps the current session name.
    autoSessionName_ = false;
    engine_->FreeAutoSessionNumber(autoNumber_);
    autoNumber_ = -1;
  }
}

void TKORVELSession::ApplyAutoSessionName() {
  applyingAutoName_ = true;
  try {
    // Numbers count from 0 and names from 1: a component named Main with number 0 becomes Main_1.
    SetSessionName(FormatMessage("%s_%d", {Name(), std::to_string(autoNumber_ + 1)}));
  } catch (...) {
    applyingAutoName_ = false;
    throw;
  }
  applyingAutoName_ = false;
  TComponent* owner = Owner();
  if (owner == nullptr) return;
  for (int i = 0; i < owner->ComponentCount(); ++i) {
    auto* database = dynamic_cast<TKORVELDatabase*>(owner->Components(i));
    // Databases of the same owner follow the new name; those that already match are left alone.
    if (database != nullptr && !SameComponentText(database->SessionName(), sessionName_)) {
      database->SetSessionName(sessionName_);
    }
  }
}

void TKORVELSession::SetName(const std::string& name) {
  // The base call goes first because the automatic name is built from Name().
  TComponent::SetName(name);
  if (autoSessionName_) ApplyAutoSessionName();
}

void TKORVELSession::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  // Covers a database announced after the name was applied; ApplyAutoSessionName deals with those
  // already present.
  if (!autoSessionName_ || operation != TOperation::opInsert) return;
  if (auto* database = dynamic_cast<TKORVELDatabase*>(component)) {
    database->SetSessionName(sessionName_);
  }
}

// ---- Settings --------------------------------------------------------------

void TKORVELSession::SetInactiveOnly(std::string& field, const std::string& value) {
  // Setting the same value again is accepted even while the session is active; a real change is
  // not.
  if (value == field) return;
  CheckInactive();
  field = value;
}

void TKORVELSession::SetForceBufferFlush(bool on) {
  forceBufferFlush_ = on;
  // Passed on at once when there is a core session; otherwise Activate copies the field later. The
  // setters for locking, private directory, progress and change detection work alike.
  if (core_ != nullptr) core_->SetForceBufferFlush(on);
}
void TKORVELSession::SetLockRetryCount(std::uint8_t count) {
  lockRetryCount_ = count;
  if (core_ != nullptr) core_->SetLockRetryCount(count);
}
void TKORVELSession::SetLockWaitTime(std::uint16_t ms) {
  lockWaitTime_ = ms;
  if (core_ != nullptr) core_->SetLockWaitTime(ms);
}
void TKORVELSession::SetLockProtocol(TLockProtocol protocol) {
  lockProtocol_ = protocol;
  if (core_ != nullptr) core_->SetLockProtocol(static_cast<std::uint8_t>(protocol));
}
void TKORVELSession::SetPrivateDir(const std::string& path) {
  privateDir_ = path;
  if (core_ != nullptr) core_->SetPrivateDir(ShortComponentText(path));
}
void TKORVELSession::SetProgressSteps(std::uint16_t steps) {
  // A value over 100 is ignored and the previous one stays; 100 itself is accepted.
  if (steps > 100) return;
  progressSteps_ = steps;
  if (core_ != nullptr) core_->SetProgressSteps(steps);
}
void TKORVELSession::SetStrictChangeDetection(bool on) {
  strictChangeDetection_ = on;
  if (core_ != nullptr) core_->SetStrictChangeDetection(on);
}
void TKORVELSession::SetSessionType(TSessionType type) {
  if (type == sessionType_) return;
  // Activate chooses between the local and remote path by this type, so it cannot change under an
  // active session.
  CheckInactive();
  sessionType_ = type;
}
void TKORVELSession::SetRemoteEncryption(bool on) {
  if (on == remoteEncryption_) return;
  CheckInactive();
  remoteEncryption_ = on;
}
void TKORVELSession::SetRemoteEncryptionPassword(const std::string& v) {
  SetInactiveOnly(remoteEncryptionPassword_, v);
}
void TKORVELSession::SetRemoteHost(const std::string& v) { SetInactiveOnly(remoteHost_, v); }
void TKORVELSession::SetRemoteAddress(const std::string& v) { SetInactiveOnly(remoteAddress_, v); }
void TKORVELSession::SetRemotePort(std::int32_t port) {
  if (port == remotePort_) return;
  CheckInactive();
  remotePort_ = port;
}
void TKORVELSession::SetRemoteService(const std::string& v) { SetInactiveOnly(remoteService_, v); }
void TKORVELSession::SetRemoteUser(const std::string& v) { SetInactiveOnly(remoteUser_, v); }
void TKORVELSession::SetRemotePassword(const std::string& v) { SetInactiveOnly(remotePassword_, v); }
void TKORVELSession::SetRemoteTimeout(std::uint16_t seconds) {
  // Short values are raised to the minimum: 10 becomes 60. The field reaches the core at the next
  // ActivateRemote.
  remoteTimeout_ = seconds < 60 ? 60 : seconds;
}
void TKORVELSession::SetRemotePingInterval(std::uint16_t seconds) {
  remotePingInterval_ = seconds < 30 ? 30 : seconds;
}

// ---- Passwords ---------------------------------------------------------------

void TKORVELSession::AddPassword(const std::string& password) {
  // Passwords are handed directly to the core session and not kept in a field here, so they need
  // an active session and are not copied in by a later activation.
  CheckActive();
  core_->AddPassword(ShortComponentText(password));
}
void TKORVELSession::RemovePassword(const std::string& password) {
  CheckActive();
  core_->RemovePassword(ShortComponentText(password));
}
void TKORVELSession::RemoveAllPasswords() {
  CheckActive();
  core_->RemoveAllPasswords();
}

// ---- Databases ---------------------------------------------------------------

TKORVELDatabase* TKORVELSession::OpenDatabase(const std::string& name) {
  // Activates the session if need be, then reuses a listed database of that name or makes one. A
  // successful call adds one user, to be given back through CloseDatabase.
  SetActive(true);
  TKORVELDatabase* database = FindDatabase(name);
  bool created = false;
  if (database == nullptr) {
    database = new TKORVELDatabase(this);
    created = true;
    try {
      database->MarkCreatedBySession();
      database->SetDatabaseName(name);
      // The name serves as more than a label: a remote session takes it as the remote database, a
      // local one as the directory if it is a path and not a memory directory.
      if (sessionType_ == TSessionType::stRemote) {
        database->SetRemoteDatabase(name);
      } else if (IsPathName(name) && !IsMemoryDirectory(name)) {
        database->SetDirectory(name);
      }
      database->SetKeepConnection(keepConnections_);
    } catch (...) {
      delete database;
      throw;
    }
  }
  try {
    database->Open();
  } catch (...) {
    // Only a database made by this call is deleted; one that was found in the list stays.
    if (created) delete database;
    throw;
  }
  // Counted after the open, so a failed attempt leaves no user behind.
  database->AddUser();
  return database;
}

void TKORVELSession::CloseDatabase(TKORVELDatabase* database) {
  if (database == nullptr) return;
  // The user is removed first, so the count drops even when the connection is kept. After two
  // OpenDatabase calls for one name, the first CloseDatabase leaves the database open.
  if (database->RemoveUser() > 0 || database->KeepConnection()) return;
  if (database->CreatedBySession()) {
    // Avoids a second delete when the database is already being destroyed.
    if (!database->IsDestroying()) delete database;
  } else {
    database->Close();
  }
}

TKORVELDatabase* TKORVELSession::FindDatabase(std::string_view name) const {
  for (TKORVELDatabase* database : databases_) {
    if (SameComponentText(database->DatabaseName(), name)) return database;
  }
  return nullptr;
}

TKORVELDatabase* TKORVELSession::Databases(int index) const {
  if (index < 0 || index >= DatabaseCount()) throw std::out_of_range("List index out of bounds");
  return databases_[static_cast<std::size_t>(index)];
}

void TKORVELSession::AddDatabase(TKORVELDatabase* database) {
  // Adding a listed database again changes nothing, which keeps the list free of duplicates.
  if (std::find(databases_.begin(), databases_.end(), database) == databases_.end()) {
    databases_.push_back(database);
  }
}

void TKORVELSession::RemoveDatabase(TKORVELDatabase* database) {
  auto it = std::find(databases_.begin(), databases_.end(), database);
  // Removing a database that is not listed is allowed.
  if (it != databases_.end()) databases_.erase(it);
}

void TKORVELSession::CheckActive() const {
  if (!Active()) DatabaseError(kSessionInactiveMessage);
}

void TKORVELSession::CheckInactive() const {
  if (Active()) DatabaseError(kSessionActiveMessage);
}

void TKORVELSession::CheckInvariants() const {
  // Sorts a copy, so duplicates end up side by side while the real list keeps its order.
  std::vector<TKORVELDatabase*> sorted = databases_;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    throw std::logic_error("a database is listed twice");
  }
  for (TKORVELDatabase* database : databases_) {
    if (database->Session() != this) throw std::logic_error("a listed database names another session");
  }
  // Both must agree: automatic naming on with a number of 0 or more, or off with a negative one.
  if (autoSessionName_ != (autoNumber_ >= 0)) throw std::logic_error("automatic number out of step");
  if (remoteTimeout_ < 60 || remotePingInterval_ < 30 || progressSteps_ > 100) {
    throw std::logic_error("a session setting is out of range");
  }
}

}  // namespace korvel
