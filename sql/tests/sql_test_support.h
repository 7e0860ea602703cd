#pragma once

// What the SQL tests share: an engine with its locales, a session and the
// in-memory database, a statement on it, the error a preparation raises,
// and the model dumper (model_dump.cpp) that renders a parsed block as one
// line of text.

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "sql/query_statement.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"

namespace korvel::testing {

// The parsed block as text: every field that differs from its default, in
// a fixed order (model_dump.cpp lists the notation).
std::string DumpQuery(const TDataQuery& query);

struct TRaised {
  ErrorCode Code = KORVEL_NONE;
  std::string Message;
  std::int32_t Line = 0;
  std::int32_t Column = 0;
  std::string Database;
};

class SqlFixture {
 protected:
  SqlFixture() {
    engine_.StartEngine("korvel.lck");
    engine_.LoadLocales();
    GetDataEngine().LoadLocales();
    session_ = std::make_unique<TDataSession>(engine_);
    directory_ = &session_->OpenDirectory("Memory", "", false, false, 0);
    statement_ = std::make_unique<TQueryStatement>(*directory_);
  }
  ~SqlFixture() {
    statement_.reset();
    session_->CloseDirectory(directory_, true);
  }

  // Prepares the text; the error it raised, or nothing.
  std::optional<TRaised> Prepare(const std::string& text, std::int32_t line = 1,
                                 std::int32_t column = 1) {
    try {
      statement_->PrepareStatement(text, line, column);
    } catch (const EKORVELEngineError& error) {
      return TRaised{error.ErrorCode(), error.ErrorMessage(), error.ErrorLine(),
                     error.ErrorColumn(), error.ErrorDatabaseName()};
    }
    statement_->CheckInvariants();
    return std::nullopt;
  }

  // The model of a text that must parse, with its parameter count.
  std::string Model(const std::string& text) {
    const auto raised = Prepare(text);
    if (raised) return "ERROR " + raised->Message;
    std::string dump = DumpQuery(*statement_->Query());
    if (statement_->ParamCount() != 0) dump += " params=" + std::to_string(statement_->ParamCount());
    return dump;
  }

  TDataEngine engine_;
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* directory_ = nullptr;
  std::unique_ptr<TQueryStatement> statement_;
};

}  // namespace korvel::testing
