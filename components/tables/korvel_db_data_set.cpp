/*
 * Binds a cursor data set to a named database for as long as a use reason is held. Opening takes
 * the open reason before the base class opens the cursor, and closing returns it afterwards. Both
 * steps and TUseScope go through the virtual DatabaseUse, which passes on the session and database
 * names stored at that moment.
 */
#include "components/tables/korvel_db_data_set.h"

#include <stdexcept>

#include "components/korvel_database.h"
#include "foundation/paths.h"
#include "framework/db_errors.h"

namespace korvel {

TKORVELDBDataSet::TKORVELDBDataSet(TComponent* owner) : TKORVELDataSet(owner), use_(this) {
  use_.OnDisconnect = [this] { DatabaseDisconnecting(); };
}

TKORVELDBDataSet::~TKORVELDBDataSet() = default;

bool TKORVELDBDataSet::DatabaseUse(TDatabaseUseReason reason, bool on) {
  return use_.Use(reason, on, sessionName_, databaseName_);
}

void TKORVELDBDataSet::SetDatabaseName(const std::string& name) {
  const std::string normalized = NormalizeSlashes(name);
  if (normalized == databaseName_) return;
  CheckInactive();
  CloseForBindingChange();
  // Closing the data set returns the open reason, but another reason, such as one taken by a
  // TUseScope, can still hold the database.
  if (use_.Held()) DatabaseError(kDatabaseOpenMessage, this);
  databaseName_ = normalized;
  DataEvent(TDataEvent::dePropertyChange, 0);
}

void TKORVELDBDataSet::SetSessionName(const std::string& name) {
  if (name == sessionName_) return;
  CheckInactive();
  CloseForBindingChange();
  sessionName_ = name;
  DataEvent(TDataEvent::dePropertyChange, 0);
}

void TKORVELDBDataSet::OpenCursor(bool infoQuery) {
  (void)DatabaseUse(TDatabaseUseReason::druOpen, true);
  TKORVELDataSet::OpenCursor(infoQuery);
}

// Both steps run even if the first raises, so a failed cursor close still releases the open
// reason. The first failure is the one rethrown.
void TKORVELDBDataSet::CloseCursor() {
  std::exception_ptr failure;
  try {
    TKORVELDataSet::CloseCursor();
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    (void)DatabaseUse(TDatabaseUseReason::druOpen, false);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

void TKORVELDBDataSet::CheckInvariants() const {
  TKORVELDataSet::CheckInvariants();
  use_.CheckInvariants();
  const bool opening = State() == TDataSetState::dsOpening;
  if (!opening && Cursor() != nullptr && !use_.Holds(TDatabaseUseReason::druOpen)) {
    throw std::logic_error("an open cursor without the database's open reason");
  }
}

TKORVELDBDataSet::TUseScope::TUseScope(TKORVELDBDataSet& dataSet, TDatabaseUseReason reason)
    : dataSet_(dataSet), reason_(reason), wasHeld_(dataSet.DatabaseUse(reason, true)) {}

TKORVELDBDataSet::TUseScope::~TUseScope() {
  // With two nested scopes for one reason, the outer got false and releases it; the inner got true
  // and must leave it held.
  if (wasHeld_) return;
  try {
    (void)dataSet_.DatabaseUse(reason_, false);
  } catch (...) {
    // Destructors are noexcept by default, so an exception leaving this one would end the program.
    HandleApplicationException(std::current_exception());
  }
}

}  // namespace korvel
