/*
 * Binds a data set to a named database for as long as at least one reason bit is set. Use drives
 * the normal path: the first bit runs Bind, which opens the database through its session and
 * registers the client, and clearing the last bit runs Release. A disconnect reported through the
 * registered callback ends the use from the other side, whatever bits are still set.
 */
#include "components/tables/database_use.h"

#include <stdexcept>

#include "components/component_globals.h"
#include "components/korvel_database.h"
#include "components/korvel_engine.h"
#include "components/korvel_session.h"
#include "framework/data_set.h"
#include "framework/db_errors.h"

namespace korvel {

namespace {

// Bits 0, 3, 4, 5 and 6, together 0x79, match the enum's values; a new reason needs its bit here
// or CheckInvariants rejects it.
constexpr std::uint16_t kDefinedReasons = (1u << 0) | (1u << 3) | (1u << 4) | (1u << 5) | (1u << 6);

TKORVELEngine& Engine() {
  TKORVELEngine* engine = GetDefaultEngine();
  if (engine == nullptr) throw std::logic_error("the components are not started");
  return *engine;
}

}  // namespace

TDatabaseUse::~TDatabaseUse() {
  if (database_ == nullptr) return;
  reasons_ = 0;
  try {
    Release();
  } catch (...) {
    // A destructor must not throw, so a failing close goes to the application's handler.
    HandleApplicationException(std::current_exception());
  }
}

bool TDatabaseUse::Use(TDatabaseUseReason reason, bool on, const std::string& sessionName,
                       const std::string& databaseName) {
  const bool was = Holds(reason);
  if (on && !was) {
    // The names count for the first reason only. Taking druOpen and then druFieldDefs gives 0x01,
    // then 0x11; dropping druOpen leaves 0x10 and the database stays bound.
    if (reasons_ == 0) Bind(sessionName, databaseName);
    reasons_ = static_cast<std::uint16_t>(reasons_ | Bit(reason));
  } else if (!on && was) {
    reasons_ = static_cast<std::uint16_t>(reasons_ & ~Bit(reason));
    if (reasons_ == 0) Release();
  }
  return was;
}

void TDatabaseUse::Bind(const std::string& sessionName, const std::string& databaseName) {
  TKORVELEngine& engine = Engine();
  if (!sessionName.empty() && !databaseName.empty()) {
    // A database component placed in the global session but meant for a
    // named one joins its own session before that session looks for it.
    TKORVELSession* named = engine.FindSession(sessionName);
    TKORVELSession* global = GetDefaultSession();
    if (named != nullptr && global != nullptr && named != global &&
        named->FindDatabase(databaseName) == nullptr) {
      TKORVELDatabase* placed = global->FindDatabase(databaseName);
      if (placed != nullptr && !placed->SessionName().empty()) placed->Open();
    }
  }
  TKORVELSession* session = engine.SessionByName(sessionName);
  TKORVELDatabase* database = session->OpenDatabase(databaseName);
  try {
    database->RegisterClient(client_, [this](bool connecting) {
      if (!connecting) Disconnected();
    });
  } catch (...) {
    // OpenDatabase has already counted a reference, which must be given back when registering
    // fails.
    session->CloseDatabase(database);
    throw;
  }
  database_ = database;
}

void TDatabaseUse::Release() {
  TKORVELDatabase* database = database_;
  database_ = nullptr;
  if (database == nullptr) return;
  database->UnRegisterClient(client_);
  if (disconnecting_) return;
  TKORVELSession* session = database->Session();
  if (session != nullptr) session->CloseDatabase(database);
}

void TDatabaseUse::Disconnected() {
  // Closing the client may give back the last reason through Use and so reach Release early; the
  // later Release then finds no database and does nothing.
  if (database_ == nullptr || disconnecting_) return;
  disconnecting_ = true;
  std::exception_ptr failure;
  try {
    client_->Close();
  } catch (...) {
    // The first failure is kept for the report, and the remaining steps still run.
    failure = std::current_exception();
  }
  try {
    if (OnDisconnect) OnDisconnect();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  reasons_ = 0;
  try {
    Release();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  // Reset only after Release, which reads the flag to skip CloseDatabase.
  disconnecting_ = false;
  // The database is in the middle of disconnecting: nothing may be raised
  // into it.
  if (failure) HandleApplicationException(failure);
}

void TDatabaseUse::CheckInvariants() const {
  if ((database_ != nullptr) != (reasons_ != 0)) {
    throw std::logic_error("database held without a reason, or a reason without a database");
  }
  if ((reasons_ & ~kDefinedReasons) != 0) throw std::logic_error("undefined database-use reason");
}

}  // namespace korvel
