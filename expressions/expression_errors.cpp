// The error settings of the parser and the verifier.

#include "expressions/expression_errors.h"

#include "storage/engine/data_engine.h"

namespace korvel {

namespace {

constexpr std::size_t kMaxMessage = 255;

// substr clamps the length, so a shorter or empty text comes back whole.
std::string Cut(std::string_view text) {
  return std::string(text.substr(0, kMaxMessage));
}

}  // namespace

void TExpressionErrorSettings::SetDatabaseName(std::string_view name) {
  databaseName_ = Cut(name);
}

void TExpressionErrorSettings::SetTableName(std::string_view name) {
  tableName_ = Cut(name);
}

void TExpressionErrorSettings::SetContextWords(std::string_view words) {
  contextWords_ = Cut(words);
}

void TExpressionErrorSettings::RaiseExpressionError(std::string_view message, std::int32_t line,
                                                    std::int32_t column) const {
  // The cut comes after the parts are joined, so a long message loses its context words first: 250
  // characters plus " in " leave room for one more. Line and column are passed on unchanged.
  // Control must not come back from the engine call, as this method is declared noreturn.
  std::string detail(message);
  detail += " in ";
  detail += contextWords_;
  TErrorContext context;
  context.DatabaseName = databaseName_;
  context.TableName = tableName_;
  context.DetailText = Cut(detail);
  context.ErrorLine = line;
  context.ErrorColumn = column;
  GetDataEngine().RaiseDataEngineError(errorCode_, context);
}

}  // namespace korvel
