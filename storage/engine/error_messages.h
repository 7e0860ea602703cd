#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/error_codes.h"

namespace korvel {

// What a failure names: the texts and numbers that fill a message template,
// plus the OS and socket error codes pending when the error was raised.
// Texts longer than kMaxContextText characters are cut when an error is raised.
struct TErrorContext {
  std::string ServerAddress{};
  std::string UserName{};
  std::string DatabaseName{};
  std::string TableName{};
  std::string FieldName{};
  std::string IndexName{};
  std::string DetailText{};
  std::string ProcedureName{};
  std::string EventName{};
  std::int32_t ErrorLine = 0;
  std::int32_t ErrorColumn = 0;
  // Engine code that the last OS failure was mapped to (11010-11047), else 0.
  std::uint32_t OsErrorCode = 0;
  // Socket error number recorded by the client socket, else 0.
  std::uint32_t SocketErrorCode = 0;
};

inline constexpr std::size_t kMaxContextText = 255;
// A built message is at most this long (it travels in a 255-byte buffer).
inline constexpr std::size_t kMaxErrorMessage = 254;

inline constexpr std::string_view kUnknownErrorText = "An unknown error occurred";

// The message of an engine error code filled from a context, at most
// kMaxErrorMessage characters; a code without a template gives
// kUnknownErrorText.
std::string BuildEngineErrorMessage(ErrorCode code, const TErrorContext& context);

// True when the code has a message template of its own.
bool HasErrorMessage(ErrorCode code);

// The KORVEL_ name of an error code; empty when the code has none.
std::string GetErrorName(ErrorCode code);

// The REQUEST_ name of a client/server request code; empty when it has none.
std::string GetRequestName(std::uint16_t code);

}  // namespace korvel
