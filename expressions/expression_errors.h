#pragma once

// The error settings the parser and the verifier share: whose expression
// they work on, which engine error they raise and the names and words every
// message carries ("... in filter expression", "... in SELECT statement").

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/error_codes.h"
#include "foundation/safe_object.h"

namespace korvel {

// The words that end every message of a filter's errors.
inline constexpr char kFilterContextWords[] = "filter expression";

class TExpressionErrorSettings {
 public:
  // Owner: the cursor or statement that owns the parser or verifier (not
  // owned). The settings start as a filter's: code 10051, "filter
  // expression".
  explicit TExpressionErrorSettings(TSafeObject* owner) : owner_(owner) {}

  TSafeObject* Owner() const { return owner_; }
  ErrorCode GetErrorCode() const { return errorCode_; }
  void SetErrorCode(ErrorCode code) { errorCode_ = code; }
  // Names and words are cut to 255 characters.
  const std::string& DatabaseName() const { return databaseName_; }
  void SetDatabaseName(std::string_view name);
  const std::string& TableName() const { return tableName_; }
  void SetTableName(std::string_view name);
  const std::string& ContextWords() const { return contextWords_; }
  void SetContextWords(std::string_view words);

 protected:
  ~TExpressionErrorSettings() = default;
  // Raises the error code with "<message> in <context words>" (cut to 255
  // characters) at that line and column, naming database and table.
  [[noreturn]] void RaiseExpressionError(std::string_view message, std::int32_t line,
                                         std::int32_t column) const;

 private:
  TSafeObject* owner_;
  ErrorCode errorCode_ = KORVEL_INVALIDFILTER;
  std::string databaseName_;
  std::string tableName_;
  std::string contextWords_ = kFilterContextWords;
};

}  // namespace korvel
