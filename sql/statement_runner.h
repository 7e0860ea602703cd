#pragma once

// Where a statement's work is done: in this process, through a parser, a
// verifier and a root query block (local_statement_runner.cpp), or on a
// database server, each operation one request (remote_statement_runner.cpp).
// TQueryStatement keeps its public face and the state both sides share
// (kind, parameters, settings, callbacks, plan, results' figures) and
// forwards to its runner what each side does its own way. The runner is
// made with the statement, from its directory's side, and kept for the
// statement's life, so that no method of the statement asks which side it
// is on.
//
// Invariants:
//  1. A statement has exactly one runner, made with it, of its directory's
//     side.
//  2. Only a local runner holds a parser, a verifier and a root block; only
//     a remote one a server handle and a result cursor of the server's.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "sql/statement_kinds.h"

namespace korvel {

class TDataCursor;
class TDataQuery;
class TExpressionParser;
class TExpressionVerifier;
class TQueryStatement;
struct TStatementParam;

// What a successful preparation tells the statement.
struct TPreparedFacts {
  SqlStatementKind Kind = SqlStatementKind::kNone;
  std::int32_t ParamCount = 0;
  bool ResultIsLive = false;
  bool ResultIsSourceCursor = false;
  bool SelectsAllColumns = false;
  std::string TableName;
};

// What a successful execution tells the statement.
struct TExecutedFacts {
  double ExecutionTime = 0;
  std::int32_t RowsAffected = 0;
  // A plan that came whole (a server's text); a local plan is added line
  // by line while the statement runs.
  std::string PlanEntry;
};

class IStatementRunner {
 public:
  virtual ~IStatementRunner() = default;

  // The tables are a server's: the one place that says so for the
  // statement (TQueryStatement::IsRemote).
  virtual bool Remote() const = 0;
  // Drops what the last preparation left (its root block, its result).
  virtual void Clear() = 0;
  // Parses and prepares one text (see TQueryStatement::PrepareStatement).
  virtual TPreparedFacts Prepare(std::string_view text, std::int32_t startLine,
                                 std::int32_t startColumn) = 0;
  // Runs the prepared statement with these values.
  virtual TExecutedFacts Execute(std::span<const TStatementParam> params, bool generatePlan) = 0;
  virtual void SaveResult(const std::string& databaseName, const std::string& tableName,
                          bool wantTableProgress) = 0;
  // See TQueryStatement::ResultCursor.
  virtual TDataCursor* ResultCursor() const = 0;
  // The row limit changed (see TQueryStatement::SetMaxRowCount).
  virtual void MaxRowCountChanged(std::int32_t count) = 0;

  // Null on a remote runner.
  virtual TDataQuery* Query() const = 0;
  virtual TExpressionParser* Parser() const = 0;
  virtual TExpressionVerifier* Verifier() const = 0;
  // 0 and "" on a local runner (see TQueryStatement).
  virtual std::int32_t RemoteHandle() const = 0;
  virtual const std::string& RemoteDatabaseName() const = 0;

  // Throws std::logic_error naming the first broken invariant of the
  // runner's own state (the statement's numbers).
  virtual void CheckInvariants() const = 0;
};

std::unique_ptr<IStatementRunner> MakeLocalStatementRunner(TQueryStatement& statement);
// Raises when the server gives no statement.
std::unique_ptr<IStatementRunner> MakeRemoteStatementRunner(TQueryStatement& statement);

}  // namespace korvel
