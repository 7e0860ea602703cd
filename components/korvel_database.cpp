/*
 * Ties a connection component to a session and, while connected, to a core directory opened
 * through it. Construction joins a session at once; connecting looks the session up again by name,
 * activates it and lets the resolver open the directory. A non-null `handle_` is what connected
 * means, and the setters that decide what gets opened demand that it be null. Disconnecting hands
 * the directory back through the same session, so the session link has to last until the close is
 * done.
 */
#include "components/korvel_database.h"

#include <algorithm>
#include <stdexcept>

#include "components/component_globals.h"
#include "components/component_text.h"
#include "components/korvel_engine.h"
#include "components/korvel_session.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "framework/db_errors.h"
#include "storage/session/database_resolver.h"

namespace korvel {

namespace {

// Fails with a logic error when the owner is no session and no global session exists yet.
TKORVELSession& OwningSession(TComponent* owner) {
  if (auto* session = dynamic_cast<TKORVELSession*>(owner)) return *session;
  TKORVELSession* global = GetDefaultSession();
  if (global == nullptr) throw std::logic_error("the components are not started");
  return *global;
}

// A name or path the engine cannot hold whole is refused, never cut.
void CheckEngineLength(const std::string& text) {
  // A text of exactly kShortStringMax bytes passes. Only the copy carried by the error is
  // shortened.
  if (text.size() > kShortStringMax) {
    GetDataEngine().RaiseDataEngineError(KORVEL_REMOTEINVDB,
                                         {.DatabaseName = text.substr(0, kShortStringMax)});
  }
}

}  // namespace

TKORVELDatabase::TKORVELDatabase(TComponent* owner) : TCustomConnection(owner) {
  TKORVELSession& session = OwningSession(owner);
  sessionName_ = session.SessionName();
  JoinSession(&session);
}

TKORVELDatabase::~TKORVELDatabase() {
  Destroying();
  try {
    // Closes here because the base destructor could no longer reach this class's DoDisconnect, and
    // before LeaveSession because DoDisconnect closes the directory through `session_`.
    Close();
  } catch (...) {
    // Closing releases the directory on every path; nothing to report.
  }
  LeaveSession();
  DestroyComponents();
}

std::string TKORVELDatabase::EngineVersion() const { return kEngineVersionText; }

void TKORVELDatabase::JoinSession(TKORVELSession* session) {
  session_ = session;
  session->AddDatabase(this);
  // A session that owns this component is not asked for a notification. LeaveSession makes the
  // same test, so requests and removals stay paired.
  if (session != Owner()) FreeNotification(session);
}

void TKORVELDatabase::LeaveSession() {
  if (session_ == nullptr) return;
  session_->RemoveDatabase(this);
  if (session_ != Owner()) RemoveFreeNotification(session_);
  session_ = nullptr;
}

void TKORVELDatabase::SessionGone(TKORVELSession* session) {
  // Ignores any session but the current one. Since `session_` is null after the first call, a
  // second report of the same session does nothing.
  if (session != session_) return;
  try {
    Close();
  } catch (...) {
    // The session is going; the directory goes with its core session.
  }
  // Cleared again for the case where Close threw before it got that far.
  handle_ = nullptr;
  session_ = nullptr;
  // Drops the name so that a later bind does not look for the vanished session; the default
  // session's name is kept.
  if (session != GetDefaultSession()) sessionName_.clear();
}

void TKORVELDatabase::Notification(TComponent* component, TOperation operation) {
  TCustomConnection::Notification(component, operation);
  if (operation == TOperation::opRemove && component == session_ && session_ != nullptr) {
    SessionGone(session_);
  }
}

// ---- Session binding -------------------------------------------------------

void TKORVELDatabase::BindSession(bool opening) {
  TKORVELEngine* engine = GetDefaultEngine();
  if (engine == nullptr) throw std::logic_error("the components are not started");
  // Opening goes through SessionByName, while a mere name change uses FindSession and accepts a
  // null answer, staying with the current session.
  TKORVELSession* found =
      opening ? engine->SessionByName(sessionName_) : engine->FindSession(sessionName_);
  if (found != nullptr && found != session_) {
    LeaveSession();
    JoinSession(found);
  }
  try {
    // Checked after the move, because the name has to be unique in the session just joined. On a
    // clash the name is emptied, so two databases there do not share it; the new session link
    // stays.
    CheckDuplicateName(databaseName_);
  } catch (...) {
    databaseName_.clear();
    throw;
  }
  // Activated last, so a name clash does not start the session.
  if (opening && session_ != nullptr) session_->SetActive(true);
}

void TKORVELDatabase::CheckDuplicateName(const std::string& name) {
  if (name.empty() || session_ == nullptr) return;
  // Deleting a database changes the list being walked, so the search starts over after each
  // deletion. It ends when no namesake is left or one may not be removed.
  for (;;) {
    TKORVELDatabase* other = nullptr;
    for (int i = 0; i < session_->DatabaseCount(); ++i) {
      TKORVELDatabase* candidate = session_->Databases(i);
      if (candidate != this && SameComponentText(candidate->DatabaseName(), name)) {
        other = candidate;
        break;
      }
    }
    if (other == nullptr) return;
    // Only a database the session made itself and that has no users gives way to the new name.
    if (!other->CreatedBySession() || other->OpenCount() != 0) {
      DatabaseErrorFmt(kDatabaseNameExistsMessage, {name});
    }
    delete other;  // made on demand by the session and unused
  }
}

// ---- Connecting ------------------------------------------------------------

void TKORVELDatabase::DoConnect() {
  // Also covers an attached directory, which counts as connected and must not be replaced.
  if (handle_ != nullptr) return;
  if (databaseName_.empty() && !createdBySession_) DatabaseError(kDatabaseNameMissingMessage);
  // Must run before the handle test below, since it may switch sessions and activates the one
  // found.
  BindSession(true);
  if (session_ == nullptr || session_->Handle() == nullptr) DatabaseError(kSessionInactiveMessage);
  TDataSession& core = *session_->Handle();
  const std::uint8_t flag = keepTablesOpen_ ? 1 : 0;
  // The session's resolver places the database and checks the right to
  // read it: a remote database by the server's name for it, a local one at
  // this component's directory under its name.
  if (session_->SessionType() == TSessionType::stRemote) {
    CheckEngineLength(remoteDatabase_);
    handle_ = &OpenDatabase(core, remoteDatabase_, rkRead, flag);
  } else {
    const std::string name = TrimBackslashes(databaseName_);
    CheckEngineLength(name);
    CheckEngineLength(directory_);
    handle_ = &OpenDatabaseAt(core, name, directory_, rkRead, flag);
  }
  // This directory was opened here, so DoDisconnect has to close it.
  borrowed_ = false;
}

void TKORVELDatabase::DoDisconnect() {
  if (handle_ == nullptr) return;
  // The data sets using this database heard the disconnect before this
  // runs (TCustomConnection sends it) and closed themselves then.
  if (!borrowed_ && session_ != nullptr && session_->Active()) {
    session_->Handle()->CloseDirectory(handle_, false);
  }
  borrowed_ = false;
  handle_ = nullptr;
  // Keeps the count at 0 while closed. Users that sign off afterwards get 0 from RemoveUser
  // instead of driving it negative.
  openCount_ = 0;
}

void TKORVELDatabase::AttachDirectory(TDataDirectory* directory) {
  if (directory == nullptr) throw std::invalid_argument("no directory to attach");
  // Without this an open directory would be overwritten and never closed.
  CheckClosed();
  handle_ = directory;
  borrowed_ = true;
  // Name and path are taken over directly, without the checks the setters make.
  databaseName_ = directory->Name();
  directory_ = directory->Path();
}

void TKORVELDatabase::CheckOpen() const {
  if (handle_ == nullptr) DatabaseError(kDatabaseClosedMessage);
}

void TKORVELDatabase::CheckClosed() const {
  if (handle_ != nullptr) DatabaseError(kDatabaseOpenMessage);
}

// ---- Transactions ------------------------------------------------------------

bool TKORVELDatabase::InTransaction() const {
  return handle_ != nullptr && handle_->InTransaction();
}

void TKORVELDatabase::StartTransaction(const std::vector<std::string>& tables) {
  // Has to come first because the next line dereferences `handle_`.
  CheckOpen();
  if (handle_->InTransaction()) DatabaseErrorFmt(kTransactionActiveMessage, {databaseName_});
  handle_->StartTransaction(false, tables);
}

void TKORVELDatabase::Commit(bool forceFlush) { EndTransaction(true, forceFlush); }

void TKORVELDatabase::Rollback() { EndTransaction(false, false); }

void TKORVELDatabase::EndTransaction(bool commit, bool forceFlush) {
  CheckOpen();
  if (!handle_->InTransaction()) DatabaseErrorFmt(kNoTransactionMessage, {databaseName_});
  if (commit) {
    handle_->CommitTransaction(forceFlush, true, false);
  } else {
    handle_->RollbackTransaction(false);
  }
}

// ---- Properties ------------------------------------------------------------

void TKORVELDatabase::SetDatabaseName(const std::string& name) {
  const std::string normalized = NormalizeSlashes(name);
  // Compared after the slashes are normalized, so "a/b" against a stored "a\b" is no change and
  // passes even while open.
  if (normalized == databaseName_) return;
  CheckClosed();
  // A path as a name is accepted only for databases the session made on demand.
  if (!normalized.empty() && IsPathName(normalized) && !createdBySession_) {
    DatabaseErrorFmt(kDatabaseNameInvalidMessage, {normalized});
  }
  // May delete an unused database the session made under this name, and throws before the old name
  // is lost.
  CheckDuplicateName(normalized);
  databaseName_ = normalized;
}

void TKORVELDatabase::SetDirectory(const std::string& path) {
  const std::string normalized = NormalizeSlashes(path);
  if (normalized == directory_) return;
  CheckClosed();
  directory_ = RemoveTrailingBackslashes(normalized);
}

void TKORVELDatabase::SetRemoteDatabase(const std::string& name) {
  const std::string trimmed = TrimBackslashes(NormalizeSlashes(name));
  if (trimmed == remoteDatabase_) return;
  CheckClosed();
  remoteDatabase_ = trimmed;
}

void TKORVELDatabase::SetKeepConnection(bool on) {
  keepConnection_ = on;
  // With users left the connection stays open for now.
  if (!on && openCount_ == 0) Close();
}

void TKORVELDatabase::SetKeepTablesOpen(bool on) {
  // The flag is handed over only when the directory is opened, so a change while open would have
  // no effect on it.
  CheckClosed();
  keepTablesOpen_ = on;
}

void TKORVELDatabase::SetSessionName(const std::string& name) {
  if (name == sessionName_) return;
  // Moving to another session with an open directory would later close it through the wrong one.
  CheckClosed();
  sessionName_ = name;
  // The named session need not exist yet; DoConnect binds again by name.
  BindSession(false);
}

void TKORVELDatabase::CheckInvariants() const {
  if (handle_ == nullptr && openCount_ != 0) throw std::logic_error("users of a closed database");
  if (openCount_ < 0) throw std::logic_error("negative open count");
  if (session_ != nullptr) {
    int listed = 0;
    // Each comparison adds 1 or 0, so 0 means the session lost this database and 2 that it joined
    // twice.
    for (int i = 0; i < session_->DatabaseCount(); ++i) listed += session_->Databases(i) == this;
    if (listed != 1) throw std::logic_error("the session does not list this database once");
  }
  if (!directory_.empty() && IsPathSeparator(directory_.back())) {
    throw std::logic_error("directory keeps a trailing separator");
  }
  // The test for empty comes first because front and back are undefined on an empty string.
  if (!remoteDatabase_.empty() &&
      (IsPathSeparator(remoteDatabase_.front()) || IsPathSeparator(remoteDatabase_.back()))) {
    throw std::logic_error("remote database keeps a separator at an end");
  }
}

}  // namespace korvel
