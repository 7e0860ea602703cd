#pragma once

// TDataQuery: one query block of a parsed statement. The root block is the
// statement; below it hang the source query of INSERT ... SELECT and the
// IN (...) sub-queries (SubQueries), and after it the blocks joined by
// UNION, INTERSECT and EXCEPT (SetOperationBlocks). The parser fills the
// fields; preparation and execution (statement_execution.h) read them.
//
// The grammar lives in topic units (statement_parsers.h): the kind
// dispatcher, select lists, table references and joins, set operations,
// aggregate terms, DML, DDL and maintenance statements. This class is the
// face they share.
//
// Invariants (CheckInvariants asserts them, for this block and every block
// below it):
//  1. Every item, sub-query and set-operation block names this block as its
//     owner; sub-queries and set-operation blocks name it as Parent and share
//     its Statement.
//  2. Source tables are numbered 1..n in list order; every join expression
//     names one of them.
//  3. A set-operation block has a set operation; the root and sub-queries
//     have none. Set-operation blocks hold no set-operation blocks.
//  4. Roles: a block in SubQueries has role 1 or 2; the root has role 0.
//  5. A block nests at most kMaxQueryNesting deep.
//  6. The items hold the invariants of query_items.h.
//  7. A block names at most kMaxSourceTables source tables; the root holds
//     at most kMaxQueryBlocks blocks, itself included (statement_bounds.h).

#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expressions/exp_token.h"
#include "expressions/parser_query_block.h"
#include "sql/query_items.h"
#include "sql/statement_kinds.h"

namespace korvel {

struct TChangeStatement;
class TDataDirectory;
class TExpressionParser;
class TExpressionVerifier;
class TFunctionTableBinder;
class TFunctionTables;
class TQueryStatement;
class TSelectPlan;
class TSelectRun;

// How deeply query blocks nest (IN sub-queries in sub-queries). Each level
// takes a few dozen frames of the expression grammar; together with the
// parser's own nesting bound this keeps any text inside a thread's stack.
inline constexpr int kMaxQueryNesting = 64;

class TDataQuery final : public TParserQueryBlock {
 public:
  explicit TDataQuery(TQueryStatement& statement);
  ~TDataQuery() override;
  TDataQuery(const TDataQuery&) = delete;
  TDataQuery& operator=(const TDataQuery&) = delete;

  // ---- Parsing (the grammar: statement_parsers.h).
  // Parses one statement from the statement parser's current token: the
  // kind dispatcher, then the kind's grammar. Does nothing for an executed
  // block. Raises 11949 through the parser or verifier.
  void ParseStatement(TDataQuery* parent);

  // ---- TParserQueryBlock (the expression parser's view of this block).
  void AddParameter(TExpToken& node) override;
  std::size_t MinPackedParameters() const override;
  void AddParameterList(TExpToken& node) override;
  TParserQueryBlock& CreateSubQuery(TSafeObject* owner) override;
  void ParseStatement(TExpressionParser& parser, TParserQueryBlock* enclosing) override;
  std::string StatementText() const override { return statementText; }

  // Appends and returns the index.
  std::size_t AddSubQuery(std::unique_ptr<TDataQuery> query);
  std::size_t AddSetOperationBlock(std::unique_ptr<TDataQuery> query);

  // ---- Accessors.
  TQueryStatement& Statement() const { return *statement_; }
  TDataDirectory& Directory() const;
  TExpressionParser& Parser() const;
  TExpressionVerifier& Verifier() const;
  // The tables the statement's LASTAUTOINC() and IDENT_CURRENT() calls
  // name: one list for every block, kept by the root.
  TFunctionTables& FunctionTables();
  // The same list as the verifier binds calls through it.
  TFunctionTableBinder* FunctionTableBinder();
  bool GeneratePlan() const;
  std::uint8_t ProgressStep() const;
  TSourceTable* FirstSourceTable() const;
  // The facts of the statement's database that table names resolve against.
  TTableNameScope NameScope() const;
  // Blocks above this one (0 for the root).
  int NestingDepth() const;
  // True for the first block of a set-operation chain (the block itself
  // joins nothing before it).
  bool IsFirstBlock() const { return setOperation == SetOperation::kNone; }

  // Asks the session for the right the kind needs (rights of the kinds:
  // statement_kinds.h); raises when it is not granted. Kinds that need no
  // right ask nothing.
  void CheckStatementRight(TDataDirectory& directory) const;
  // The same for any right on a directory (rights: TRightKind).
  void CheckRightOn(TDataDirectory& directory, std::uint32_t right) const;
  // The right the block's source table at `index` needs: the target of
  // INSERT, UPDATE and DELETE (the first) its kind's, every other read.
  std::uint32_t SourceTableRight(std::size_t index) const;
  // Every table the statement touches, in this block and the blocks under
  // it, checked for the right it needs (sources read, the target its
  // kind's, an INTO target create) before the statement runs: the
  // session's resolver raises for an unknown database or a missing right.
  // The names are taken apart once per preparation (they are the parsed
  // text's); the rights themselves are asked on every call, so a right
  // taken away between executions stops the next one.
  void CheckTableRights() const;

  // ---- Forwarders to the statement.
  void DoQueryProgress(int percent, bool& abort) const;
  void DoTableProgress(int percent) const;
  void DoMaintenanceProgress(const std::string& step, int percent) const;
  void DoDataLost(std::uint8_t cause, const std::string& context, bool& continueWork,
                  bool& stopAsking) const;
  void DoLogMessage(const std::string& text) const;
  void AddPlanLine(std::string_view text) const;
  [[noreturn]] void RaiseExecError(std::string_view message) const;

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;

  // ---- The model. Public fields, as the parser and the executors fill and
  // read them; names follow the statement they come from.
  // The root's list behind FunctionTables(), first so that it outlives
  // every tree and cursor of the blocks that may point into it.
  std::unique_ptr<TFunctionTables> functionTables;
  // Identity.
  TDataQuery* parent = nullptr;
  std::vector<std::unique_ptr<TDataQuery>> subQueries;
  std::vector<std::unique_ptr<TDataQuery>> setOperationBlocks;
  bool executed = false;
  SqlStatementKind kind = SqlStatementKind::kNone;
  bool indexNoCase = false;
  bool indexUnique = false;
  bool parenthesised = false;
  // Execution results.
  double executionTime = 0;
  bool requestLive = false;
  std::int32_t rowsAffected = 0;
  std::int32_t maxRowCount = -1;
  // Select flags.
  bool distinct = false;
  bool hasAggregateInExpression = false;
  bool hasAvg = false;
  bool hasStdDev = false;
  bool hasRunSum = false;
  bool hasExpressionColumns = false;
  bool hasJoins = false;
  bool noJoinOptimize = false;
  bool joinOptimizeCosts = false;
  bool hasWhere = false;
  bool hasHaving = false;
  bool hasOrderBy = false;
  bool implicitOrderBy = false;
  std::vector<std::unique_ptr<TOrderByField>> orderByFields;
  bool orderByNoCase = false;
  bool hasGroupBy = false;
  std::vector<std::unique_ptr<TGroupByField>> groupByFields;
  bool havingGiven = false;
  bool resultIsLive = false;
  bool resultIsSourceCursor = false;
  QueryRole role = QueryRole::kStatement;
  // This block and those below it write nothing to the plan (a correlated
  // sub-query run again for another outer row).
  bool quietPlan = false;
  SetOperation setOperation = SetOperation::kNone;
  // Names of the statement.
  std::string targetTableName;
  std::string newTableName;
  bool exclusive = false;
  std::string indexName;
  std::string fileName;
  // Text import and export options.
  char delimiter = ',';
  bool withHeaders = false;
  std::optional<std::vector<std::string>> columns;
  std::string dateFormat = "yyyy-mm-dd";
  std::string timeFormat = "hh:mm:ss.zzz ampm";
  char decimalSeparator = '.';
  bool forceIndexRebuild = false;
  // Owned lists and trees.
  std::vector<std::unique_ptr<TSourceTable>> sourceTables;
  std::vector<std::unique_ptr<TJoinExpression>> joinExpressions;
  std::vector<std::unique_ptr<TResultField>> resultFields;
  // The terms made for aggregate calls inside expression columns; this list
  // owns them (the call nodes only link to them).
  std::vector<std::unique_ptr<TResultField>> aggregateTerms;
  std::vector<std::unique_ptr<TCreateField>> createFields;
  std::vector<std::unique_ptr<TCreateIndex>> createIndexes;
  std::unique_ptr<TCreateIndex> textIndex;
  TExpTokenPtr where;
  TExpTokenPtr having;
  // Table options.
  bool encrypted = false;
  std::string encryptionPassword;
  bool encryptionGiven = false;
  std::int32_t localeId = 0;
  bool localeGiven = false;
  std::int32_t indexPageSize = 4096;
  bool indexPageSizeGiven = false;
  std::int32_t blobBlockSize = 512;
  bool blobBlockSizeGiven = false;
  std::string description;
  bool descriptionGiven = false;
  std::uint16_t userMajorVersion = 1;
  bool majorVersionGiven = false;
  std::uint16_t userMinorVersion = 0;
  bool minorVersionGiven = false;
  std::int32_t lastAutoInc = -1;
  bool noBackup = false;
  bool commitFlush = false;
  std::int32_t top = -1;
  // Text index options.
  std::vector<std::string> stopWords;
  bool stopWordsGiven = false;
  std::bitset<256> spaceChars;
  bool spaceCharsGiven = false;
  std::bitset<256> includeChars;
  bool includeCharsGiven = false;
  // The rest.
  bool selectsAllColumns = false;
  std::optional<std::vector<std::string>> transactionTables;
  bool ifExists = false;
  bool ifNotExists = false;
  std::string statementText;
  bool identityQuery = false;
  bool hasChanges = false;
  // What SELECT preparation decided (sql/plan/select_plan.h), and the run
  // that carries it out (sql/run/select_run.h): its open sources and its
  // result cursor. The run, declared after the plan, goes first.
  std::unique_ptr<TSelectPlan> selectPlan;
  std::unique_ptr<TSelectRun> selectRun;
  // INSERT, UPDATE and DELETE (null for other kinds): their target
  // columns, values and commit interval as parsed (once updateFields,
  // updateValues, commitInterval, commitIntervalGiven here), their plan
  // (sql/plan/change_plan.h) and the run that keeps their tables open
  // between executions (once changeRun here; sql/run/change_run.h). See
  // sql/change_statement.h.
  std::unique_ptr<TChangeStatement> change;

 private:
  // One right CheckTableRights asks for: on the statement's own directory
  // (Database empty) or on a database named beside it.
  struct TRightAsked {
    bool Own = true;
    std::string Database;
    std::uint32_t Right = 0;
  };
  // The checks of this block alone (not its sub-blocks), in the order
  // they are asked, once every name was found sound (rightsResolved_).
  mutable std::vector<TRightAsked> rightsAsked_;
  mutable bool rightsResolved_ = false;

  TQueryStatement* statement_;
};

}  // namespace korvel
