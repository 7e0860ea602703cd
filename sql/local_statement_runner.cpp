// A statement run in this process: the parser and verifier read the text
// into the root query block, the kind's executor prepares and runs it, and
// the result is the run's cursor.

#include <memory>
#include <stdexcept>
#include <string>

#include "cursor/tables/table_names.h"
#include "expressions/constant_list.h"
#include "expressions/expression_parser.h"
#include "expressions/expression_verifier.h"
#include "foundation/error_codes.h"
#include "sql/data_query.h"
#include "sql/function_tables.h"
#include "sql/query_statement.h"
#include "sql/run/select_run.h"
#include "sql/statement_execution.h"
#include "sql/statement_runner.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "storage/session/database_resolver.h"

namespace korvel {

namespace {

// Before preparation opens the tables a statement reads: each of them,
// in every block, readable by the session's user (an unknown database is
// refused here too). The rights a statement's kind needs on its target are
// checked when it runs (TDataQuery::CheckTableRights).
void CheckSourcesReadable(const TDataQuery& block) {
  // The block's own directory decides which database counts as the statement's own; tables of
  // other databases are checked through the session.
  TDataDirectory& own = block.Directory();
  TDataSession& session = own.Session();
  for (const auto& table : block.sourceTables) {
    // The name is checked before any right is asked for, in either branch.
    CheckTableName(own.Engine(), table->TableName, own.GetLocation());
    if (IsDatabaseOf(session, own, table->DatabaseName)) {
      block.CheckRightOn(own, rkRead);
    } else {
      CheckDatabaseRight(session, own, table->DatabaseName, rkRead);
    }
  }
  // Descends into subqueries and the further blocks of set operations, so a table named only there
  // is checked as well.
  for (const auto& sub : block.subQueries) CheckSourcesReadable(*sub);
  for (const auto& next : block.setOperationBlocks) CheckSourcesReadable(*next);
}

// Carries one statement through parsing, preparation and execution within a single root block.
// Prepare fills the block and reports facts about it, Execute runs it, and ResultCursor and
// SaveResult then work on what it holds. Parser and verifier live as long as the runner, while the
// block is replaced by Clear. Prepare itself parses into whichever block is there.
class TLocalStatementRunner final : public IStatementRunner {
 public:
  // The statement is held by reference and handed to every block made later, so it must outlive
  // the runner.
  explicit TLocalStatementRunner(TQueryStatement& statement)
      : statement_(statement),
        parser_(std::make_unique<TExpressionParser>(&statement)),
        verifier_(std::make_unique<TExpressionVerifier>(&statement)),
        query_(std::make_unique<TDataQuery>(statement)) {}

  bool Remote() const override { return false; }

  // Dropping the block drops the parsed statement and its execution state together. The parser is
  // not told of the new block here; Prepare does that.
  void Clear() override { query_ = std::make_unique<TDataQuery>(statement_); }

  // Parses, checks read rights, prepares, and only then collects the facts. An error raised on the
  // way leaves the block partly filled.
  TPreparedFacts Prepare(std::string_view text, std::int32_t startLine,
                         std::int32_t startColumn) override {
    const std::string location = statement_.Location();
    // Parser and verifier get the same error settings, so a failure in either names the same code,
    // database and context. The casts give both pointers the one type the list needs.
    for (TExpressionErrorSettings* settings :
         {static_cast<TExpressionErrorSettings*>(parser_.get()),
          static_cast<TExpressionErrorSettings*>(verifier_.get())}) {
      settings->SetErrorCode(KORVEL_SQLPARSE);
      settings->SetDatabaseName(location);
      settings->SetTableName("");
      settings->SetContextWords("SQL statement");
    }
    // Set on each call, since Clear may have replaced the block the parser last knew.
    parser_->SetCurrentQuery(query_.get());
    parser_->SetText(text, startLine, startColumn);
    // Reads the first token, so that ParseStatement starts with one at hand.
    parser_->NextToken();
    query_->ParseStatement(nullptr);

    TPreparedFacts facts;
    facts.Kind = query_->kind;
    if (facts.Kind == SqlStatementKind::kSelect) {
      // INTO makes a result table, never a live result.
      query_->requestLive = statement_.RequestLive() && query_->targetTableName.empty();
      query_->maxRowCount = statement_.MaxRowCount();
    } else {
      // For other kinds the statement's own live and row limit settings are not consulted.
      query_->requestLive = true;
      query_->maxRowCount = -1;
    }
    // Has to follow the parse, which supplies the table lists, and come ahead of PrepareQuery.
    CheckSourcesReadable(*query_);
    // A kind without an executor is still prepared without an error here; Execute is what refuses
    // it.
    if (IQueryExecutor* executor = FindQueryExecutor(facts.Kind)) {
      // Before anything is verified or folded: a call may be evaluated there.
      query_->FunctionTables().PrepareTables();
      executor->PrepareQuery(*query_);
    }

    // Read after PrepareQuery, so that the facts include what it settled.
    facts.ResultIsLive = query_->resultIsLive;
    facts.ResultIsSourceCursor = query_->resultIsSourceCursor;
    facts.SelectsAllColumns = query_->selectsAllColumns;
    facts.ParamCount = static_cast<std::int32_t>(statement_.ParamPositions());
    switch (facts.Kind) {
      case SqlStatementKind::kInsert:
      case SqlStatementKind::kUpdate:
      case SqlStatementKind::kDelete:
        // The name stays empty when the block has no source table.
        if (const TSourceTable* first = query_->FirstSourceTable()) {
          facts.TableName = first->TableName;
        }
        break;
      default:
        // A range test that includes both ends, so it depends on the order of the kinds from
        // kCreateTable to kDropIndex.
        if (facts.Kind >= SqlStatementKind::kCreateTable &&
            facts.Kind <= SqlStatementKind::kDropIndex) {
          facts.TableName = query_->targetTableName;
        }
        break;
    }
    return facts;
  }

  // Refuses kinds without an executor first, then checks rights, then refreshes the function
  // tables, and runs the statement last. Keep the rights check ahead of the refresh, or tables
  // could be read before it.
  TExecutedFacts Execute(std::span<const TStatementParam> params, bool) override {
    const SqlStatementKind kind = statement_.Kind();
    // Values passed to a statement without parameters are ignored.
    if (statement_.ParamCount() != 0) statement_.BindParams(params);
    IQueryExecutor* executor = FindQueryExecutor(kind);
    if (executor == nullptr) {
      statement_.RaiseExecError(std::string(StatementKindName(kind)) +
                                " statements cannot be executed yet");
    }
    // Every table the statement touches is checked for the right it needs
    // (a server's session: the user's rights on each database) before
    // anything is read or changed.
    query_->CheckTableRights();
    query_->FunctionTables().RefreshTables();
    executor->ExecuteQuery(*query_);
    return {query_->executionTime, query_->rowsAffected, {}};
  }

  // Refuses anything but a SELECT with an executor; beyond that, the executor gets the current
  // block as it stands.
  void SaveResult(const std::string& databaseName, const std::string& tableName,
                  bool) override {
    IQueryExecutor* executor = FindQueryExecutor(statement_.Kind());
    if (statement_.Kind() != SqlStatementKind::kSelect || executor == nullptr) {
      statement_.RaiseExecError("There is no result set to save");
    }
    executor->SaveResultTable(*query_, databaseName, tableName);
  }

  // Gives nullptr until the block has both a run and a finished execution, so a prepared SELECT
  // has no cursor to offer yet.
  TDataCursor* ResultCursor() const override {
    if (!query_->selectRun || !query_->executed) return nullptr;
    return query_->selectRun->ResultCursor();
  }

  // Reaches the current block only; the next Prepare sets the count again.
  void MaxRowCountChanged(std::int32_t count) override { query_->maxRowCount = count; }

  TDataQuery* Query() const override { return query_.get(); }
  TExpressionParser* Parser() const override { return parser_.get(); }
  TExpressionVerifier* Verifier() const override { return verifier_.get(); }
  std::int32_t RemoteHandle() const override { return 0; }
  const std::string& RemoteDatabaseName() const override { return noDatabase_; }

  // Throws on the first broken rule. The three objects are tested first because later checks go
  // through the block.
  void CheckInvariants() const override {
    const auto fail = [](int number, const char* what) {
      throw std::logic_error("statement invariant " + std::to_string(number) +
                             " broken: " + what);
    };
    if (!parser_ || !verifier_ || !query_) fail(1, "parser, verifier and root block");
    if (statement_.Directory().DirectoryRemote()) fail(1, "a local runner on a server's database");
    const std::vector<TExpToken*>& params = statement_.Params();
    // Counts single parameters and list values together. Two single parameters and a list of three
    // at position 1 give 5 positions: the list takes 1 to 3, and nextFree becomes 4.
    std::size_t positions = params.size();
    std::size_t nextFree = 0;
    for (const TQueryStatement::TParamList& list : statement_.ParamLists()) {
      // Tested before Count is read through the same pointers.
      if (list.Node == nullptr || !list.Node->List || !list.Node->List->Parameters()) {
        fail(2, "parameter list node");
      }
      // Lists must come in rising order without overlap: after one that ends at position 3, a list
      // starting at 3 fails.
      if (list.Position < nextFree) fail(3, "parameter list positions");
      nextFree = list.Position + list.Node->List->Count();
      positions += list.Node->List->Count();
    }
    // The last list must end within the total.
    if (nextFree > positions) fail(3, "parameter list positions");
    if (statement_.ParamCount() != static_cast<std::int32_t>(positions)) {
      fail(3, "parameter count");
    }
    for (const TExpToken* node : params) {
      if (node == nullptr || node->Kind != nkConstantValue) fail(2, "parameter node");
    }
    // A statement of no kind yet may not hold parameters.
    if (statement_.Kind() == SqlStatementKind::kNone &&
        (!params.empty() || !statement_.ParamLists().empty())) {
      fail(2, "parameters unprepared");
    }
    query_->CheckInvariants();
    if (query_->functionTables) query_->functionTables->CheckInvariants();
  }

 private:
  TQueryStatement& statement_;
  // Declared in this order so that the root block goes before the verifier
  // and the parser its trees came from.
  std::unique_ptr<TExpressionParser> parser_;
  std::unique_ptr<TExpressionVerifier> verifier_;
  std::unique_ptr<TDataQuery> query_;
  // A member, so that RemoteDatabaseName can return a reference that stays valid after the call.
  const std::string noDatabase_;
};

}  // namespace

// The class is local to this unit, so callers get it only through the interface, and they own the
// runner.
std::unique_ptr<IStatementRunner> MakeLocalStatementRunner(TQueryStatement& statement) {
  return std::make_unique<TLocalStatementRunner>(statement);
}

}  // namespace korvel
