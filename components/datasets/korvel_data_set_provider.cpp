// TKORVELDataSet: what a provider asks of any data set of the engine.

#include "components/datasets/korvel_data_set.h"
#include "cursor/core/data_cursor.h"
#include "storage/engine/engine_error.h"

namespace korvel {

// An engine error becomes an EUpdateError that carries its message and code, the previous error's
// code (0 without one) and the original exception.
std::exception_ptr TKORVELDataSet::PSGetUpdateException(std::exception_ptr error,
                                                        const EUpdateError* previous) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const EKORVELEngineError& engineError) {
    return std::make_exception_ptr(EUpdateError(engineError.what(), "", engineError.ErrorCode(),
                                                previous != nullptr ? previous->ErrorCode() : 0,
                                                error));
  } catch (...) {
  }
  // Reached for other exceptions and also for a null error, where nothing is thrown.
  return TDataSet::PSGetUpdateException(error, previous);
}

void TKORVELDataSet::PSReset() {
  TDataSet::PSReset();
  if (Cursor() != nullptr) Cursor()->ResyncCursor();
}

bool TKORVELDataSet::PSUpdateRecord(TUpdateKind kind, TDataSet& delta) {
  if (!OnUpdateRecord) return false;
  // Starts as a failure, so a handler that does not set the action reports the record as not
  // applied.
  TUpdateAction action = TUpdateAction::uaFail;
  OnUpdateRecord(delta, kind, action);
  return action == TUpdateAction::uaApplied;
}

}  // namespace korvel
