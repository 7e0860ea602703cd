// The record trigger and record error bridges: the core calls them while it
// writes a record; they find (or make) the session and database components
// of the core's session and directory and hand the events a TKORVELRecord
// bound to the core's own buffers.
//
// Each call binds a record of its own: an event always sees the buffers of
// its own call, and nothing is left pointing at a buffer the core has freed
// once the call returns.

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "components/korvel_database.h"
#include "components/korvel_engine.h"
#include "components/korvel_record.h"
#include "components/korvel_session.h"
#include "cursor/core/data_cursor.h"
#include "storage/engine/engine_error.h"
#include "storage/session/data_session.h"

namespace korvel {

namespace {

// The context texts of the core hold at most this many characters.
constexpr std::size_t kMaxTriggerMessage = 255;

}  // namespace

void TKORVELEngine::InstallRecordBridges() {
  core_->SetTriggerHandler([this](const TTriggerCall& call) { RunTrigger(call); });
  core_->SetRecordErrorHandler(
      [this](const TRecordErrorCall& call, TDataAction& action) { RunRecordError(call, action); });
}

TKORVELSession& TKORVELEngine::SessionFor(TDataSessionBase& core) {
  auto* coreSession = dynamic_cast<TDataSession*>(&core);
  for (int i = 0; i < sessions_.Count(); ++i) {
    TKORVELSession* session = sessions_.At(i);
    if (session != nullptr && coreSession != nullptr && session->Handle() == coreSession) return *session;
  }
  if (coreSession == nullptr) throw EDatabaseError("The trigger's session is not a local session");
  // Registered with this engine, which frees it at its last release.
  auto* session = new TKORVELSession(nullptr);
  try {
    session->Attach(coreSession);
  } catch (...) {
    delete session;
    throw;
  }
  return *session;
}

TKORVELDatabase& TKORVELEngine::DatabaseFor(TKORVELSession& session, TDataDirectory* directory) {
  for (int i = 0; i < session.DatabaseCount(); ++i) {
    TKORVELDatabase* database = session.Databases(i);
    if (database != nullptr && database->Handle() == directory) return *database;
  }
  // Owned by the session.
  auto* database = new TKORVELDatabase(&session);
  database->AttachDirectory(directory);
  return *database;
}

void TKORVELEngine::RunTrigger(const TTriggerCall& call) {
  const TTriggerEvent* events[6] = {&BeforeInsertTrigger, &AfterInsertTrigger, &BeforeUpdateTrigger,
                                    &AfterUpdateTrigger,  &BeforeDeleteTrigger, &AfterDeleteTrigger};
  if (std::none_of(std::begin(events), std::end(events), [](const TTriggerEvent* e) { return bool(*e); })) {
    return;
  }
  if (call.Cursor == nullptr) return;
  TDataCursor& cursor = *call.Cursor;
  TKORVELSession& session = SessionFor(call.Session);
  TKORVELDatabase& database = DatabaseFor(session, call.Directory);
  TKORVELRecord record;
  const int kind = static_cast<int>(call.Kind);
  const TTriggerEvent& event = *events[kind];
  const bool before = kind % 2 == 0;
  try {
    if ((kind == 2 || kind == 4) && (event || *events[kind + 1]) && cursor.GetBlobFieldCount() > 0 &&
        call.NewRecord != nullptr) {
      cursor.OpenAllBlobs(call.NewRecord, true);
    }
    if (before) {
      if (!event || call.NewRecord == nullptr) return;
      record.Bind(&cursor, call.RecordNumber, true, call.OldRecord, call.NewRecord);
      record.BeginEdit();
      try {
        event(*this, session, database, cursor.GetDisplayName(), record);
        record.EndEdit();
      } catch (...) {
        record.Close();
        throw;
      }
      record.Close();
    } else {
      if (!event) return;
      record.BindOnly(&cursor, call.RecordNumber, true, call.OldRecord, call.NewRecord);
      event(*this, session, database, cursor.GetDisplayName(), record);
    }
  } catch (const EKORVELEngineError&) {
    throw;
  } catch (const std::exception& error) {
    std::string message = error.what();
    if (message.size() > kMaxTriggerMessage) message.resize(kMaxTriggerMessage);
    TErrorContext context;
    context.TableName = cursor.GetDisplayName();
    context.DetailText = message;
    core_->RaiseDataEngineError(KORVEL_TRIGGERERROR, context);
  }
}

void TKORVELEngine::RunRecordError(const TRecordErrorCall& call, TDataAction& action) {
  if (!OnInsertError && !OnUpdateError && !OnDeleteError) return;
  if (call.Cursor == nullptr) return;
  TDataCursor& cursor = *call.Cursor;
  TKORVELSession& session = SessionFor(call.Session);
  TKORVELDatabase& database = DatabaseFor(session, call.Directory);
  const TRecordErrorEvent* event = call.Kind == TRecordErrorKind::rkInsert   ? &OnInsertError
                                   : call.Kind == TRecordErrorKind::rkUpdate ? &OnUpdateError
                                                                             : &OnDeleteError;
  if (!*event || call.Record == nullptr) return;
  TKORVELRecord record;
  record.Bind(&cursor, call.RecordNumber, true, call.Record, call.Record);
  record.BeginEdit();
  TDataAction chosen = TDataAction::daFail;
  try {
    (*event)(*this, session, database, cursor.GetDisplayName(), record, call.Error, chosen);
    record.EndEdit();
  } catch (...) {
    // A handler's own exception goes on in place of the write's error.
    record.Close();
    throw;
  }
  record.Close();
  action = chosen;
}

}  // namespace korvel
