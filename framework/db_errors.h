#pragma once

// The framework's exceptions: EDatabaseError for misuse of a data set or
// component (the class library's texts), EAbort for a silent stop.
// EDatabaseError sits directly under std::runtime_error so that the
// engine's own error class can be its sibling.

#include <exception>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvel {

class TComponent;

class EDatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failed update reported to a provider: the error's own code, the code
// of the update error before it (0 when none) and the original exception.
class EUpdateError : public EDatabaseError {
 public:
  EUpdateError(const std::string& message, const std::string& context, int errorCode, int previousError,
               std::exception_ptr originalException)
      : EDatabaseError(message),
        context_(context),
        errorCode_(errorCode),
        previousError_(previousError),
        originalException_(std::move(originalException)) {}
  const std::string& Context() const { return context_; }
  int ErrorCode() const { return errorCode_; }
  int PreviousError() const { return previousError_; }
  std::exception_ptr OriginalException() const { return originalException_; }

 private:
  std::string context_;
  int errorCode_;
  int previousError_;
  std::exception_ptr originalException_;
};

// A deliberate stop that callers catch and do not report.
class EAbort : public std::runtime_error {
 public:
  EAbort() : std::runtime_error("Operation aborted") {}
};

[[noreturn]] void Abort();

// A failed read or write of a file, with the OS error number (Windows
// numbering, 0 when none applies).
class EInOutError : public std::runtime_error {
 public:
  EInOutError(const std::string& message, int errorCode) : std::runtime_error(message), errorCode_(errorCode) {}
  int ErrorCode() const { return errorCode_; }

 private:
  int errorCode_;
};

// The application's exception handler: where a data set sends an exception
// that must not stop the operation at hand (a filter callback that raises).
// The GUI installs its own; the default writes the message to stderr, and
// an EAbort is always dropped silently.
using TApplicationExceptionHandler = std::function<void(std::exception_ptr)>;
void SetApplicationExceptionHandler(TApplicationExceptionHandler handler);
void HandleApplicationException(std::exception_ptr error);

// Replaces each "%s" of the format with the next argument, "%d" too ("%%" is
// a percent sign); a missing argument leaves the rest as written.
std::string FormatMessage(std::string_view format, std::initializer_list<std::string_view> arguments);

// Raises EDatabaseError; with a component that has a name, the text is
// prefixed "<name>: " as the class library does.
[[noreturn]] void DatabaseError(std::string_view message, const TComponent* component = nullptr);
[[noreturn]] void DatabaseErrorFmt(std::string_view format,
                                   std::initializer_list<std::string_view> arguments,
                                   const TComponent* component = nullptr);

// The class library's texts used by the framework.
inline constexpr const char* kDataSetOpenMessage = "Cannot perform this operation on an open dataset";
inline constexpr const char* kDataSetClosedMessage = "Cannot perform this operation on a closed dataset";
inline constexpr const char* kNotEditingMessage = "Dataset not in edit or insert mode";
inline constexpr const char* kDataSetReadOnlyMessage = "Cannot modify a read-only dataset";
inline constexpr const char* kDataSetEmptyMessage = "Cannot perform this operation on an empty dataset";
inline constexpr const char* kRecordNotFoundMessage = "Record not found";
inline constexpr const char* kFieldNotFoundMessage = "Field '%s' not found";
inline constexpr const char* kFieldRequiredMessage = "Field '%s' must have a value";
inline constexpr const char* kFieldReadOnlyMessage = "Field '%s' cannot be modified";
inline constexpr const char* kFieldAccessMessage = "Cannot access field '%s' as type %s";
inline constexpr const char* kFieldRangeMessage = "%s is not a valid value for field '%s'. The allowed range is %s to %s";
inline constexpr const char* kNotBrowsingMessage = "Operation not allowed in a dataset in insert, edit or set key mode";
inline constexpr const char* kCircularDataLinkMessage = "Circular datalinks are not allowed";
inline constexpr const char* kDuplicateFieldNameMessage = "Duplicate field name '%s'";
inline constexpr const char* kParameterNotFoundMessage = "Parameter '%s' not found";
inline constexpr const char* kIndexNotFoundMessage = "Index '%s' not found";
inline constexpr const char* kNoIndexForFieldsMessage = "No index for fields '%s'";
inline constexpr const char* kFieldTypeMismatchMessage = "Type mismatch for field '%s', expecting: %s actual: %s";
inline constexpr const char* kInvalidFieldSizeMessage = "Invalid field size";
inline constexpr const char* kUnknownFieldTypeMessage = "Field '%s' is of an unknown type";
inline constexpr const char* kNotConnectedMessage = "Cannot perform this operation on a closed connection";

}  // namespace korvel
