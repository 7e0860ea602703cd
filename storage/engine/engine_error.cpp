/*
 * Pairs an engine error code with a finished message in one exception, and turns a caught
 * exception back into a code. The message text is fixed at construction from the same code and
 * context that the object stores.
 */
#include "storage/engine/engine_error.h"

#include "storage/engine/data_engine.h"

namespace korvel {

std::string FormatEngineErrorText(ErrorCode code, const std::string& message) {
  return "KORVEL Engine Error # " + std::to_string(code) + " " + message;
}

EKORVELEngineError::EKORVELEngineError(korvel::ErrorCode code, const TErrorContext& context)
    : std::runtime_error(FormatEngineErrorText(code, BuildEngineErrorMessage(code, context))),
      code_(code),
      context_(context) {}

EKORVELEngineError::EKORVELEngineError(korvel::ErrorCode code)
    : EKORVELEngineError(code, GetDataEngine().ErrorContext()) {}

ErrorCode GetExceptionErrorCode(const std::exception& error) {
  if (const auto* engineError = dynamic_cast<const EKORVELEngineError*>(&error)) {
    return engineError->ErrorCode();
  }
  return KORVEL_OSUNKNOWN;
}

ErrorCode GetExceptionErrorCode(const std::exception_ptr& error) {
  if (!error) return KORVEL_NONE;
  try {
    // A stored exception's type can only be examined by throwing it again; both handlers return,
    // so nothing escapes from here.
    std::rethrow_exception(error);
  } catch (const EKORVELEngineError& engineError) {
    return engineError.ErrorCode();
  } catch (...) {
    return KORVEL_OSUNKNOWN;
  }
}

}  // namespace korvel
