// The SQL statement parser on any text: the first byte places the text in a
// script (start line 1 + its low three bits, start column 1 + the rest),
// the other bytes are the text. Every text must give a statement whose
// model passes the invariant check, or engine error 11949 with the handle
// left with nothing prepared; nothing else may leave the parser. One handle
// serves every input, so each preparation also replaces the one before.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "sql/query_statement.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"

namespace {

using namespace korvel;

struct TStatementHost {
  TStatementHost() {
    engine.StartEngine("korvel.lck");
    engine.LoadLocales();
    GetDataEngine().LoadLocales();
    session = std::make_unique<TDataSession>(engine);
    directory = &session->OpenDirectory("Memory", "", false, false, 0);
    statement = std::make_unique<TQueryStatement>(*directory);
  }
  TDataEngine engine;
  std::unique_ptr<TDataSession> session;
  TDataDirectory* directory = nullptr;
  std::unique_ptr<TQueryStatement> statement;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static TStatementHost host;
  TQueryStatement& statement = *host.statement;
  const std::int32_t line = 1 + (data[0] & 7);
  const std::int32_t column = 1 + (data[0] >> 3);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    statement.PrepareStatement(text, line, column);
    if (statement.Kind() == SqlStatementKind::kNone) std::abort();
  } catch (const EKORVELEngineError& error) {
    if (error.ErrorCode() != KORVEL_SQLPARSE) std::abort();
    if (error.ErrorLine() < line || error.ErrorColumn() < 1) std::abort();
    if (statement.Kind() != SqlStatementKind::kNone || statement.ParamCount() != 0) std::abort();
  }
  statement.CheckInvariants();
  statement.Parser()->CheckInvariants();
  return 0;
}
