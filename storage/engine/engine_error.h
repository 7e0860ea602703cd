#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include "foundation/error_codes.h"
#include "storage/engine/error_messages.h"

namespace korvel {

// The exception that carries every engine failure to its caller: the 16-bit
// engine error code, the context that names what failed, and the message
// "KORVEL Engine Error # <code> <text of the code>".
class EKORVELEngineError : public std::runtime_error {
 public:
  // Builds the message from the given context.
  EKORVELEngineError(korvel::ErrorCode code, const TErrorContext& context);
  // Takes the context of the last error raised through the global engine.
  explicit EKORVELEngineError(korvel::ErrorCode code);

  korvel::ErrorCode ErrorCode() const noexcept { return code_; }
  std::uint32_t OsErrorCode() const noexcept { return context_.OsErrorCode; }
  std::uint32_t SocketErrorCode() const noexcept { return context_.SocketErrorCode; }
  const std::string& ErrorRemoteName() const noexcept { return context_.ServerAddress; }
  const std::string& ErrorUserName() const noexcept { return context_.UserName; }
  const std::string& ErrorDatabaseName() const noexcept { return context_.DatabaseName; }
  const std::string& ErrorTableName() const noexcept { return context_.TableName; }
  const std::string& ErrorFieldName() const noexcept { return context_.FieldName; }
  const std::string& ErrorIndexName() const noexcept { return context_.IndexName; }
  // Free text: parser, filter, import, export, stream and trigger messages.
  const std::string& ErrorMessage() const noexcept { return context_.DetailText; }
  const std::string& ErrorProcedureName() const noexcept { return context_.ProcedureName; }
  const std::string& ErrorEventName() const noexcept { return context_.EventName; }
  std::int32_t ErrorLine() const noexcept { return context_.ErrorLine; }
  std::int32_t ErrorColumn() const noexcept { return context_.ErrorColumn; }

  const TErrorContext& Context() const noexcept { return context_; }

 private:
  korvel::ErrorCode code_;
  TErrorContext context_;
};

// "KORVEL Engine Error # <code> <message>".
std::string FormatEngineErrorText(ErrorCode code, const std::string& message);

// The code an engine error carries; KORVEL_OSUNKNOWN (11047) for any other
// exception.
ErrorCode GetExceptionErrorCode(const std::exception& error);
// The same for whatever was thrown, also objects that are not std::exception;
// KORVEL_NONE for an empty pointer.
ErrorCode GetExceptionErrorCode(const std::exception_ptr& error);

}  // namespace korvel
