// TDataQuery: the block's own operations, its link to the statement, the
// rights check and the invariants. The grammar is in the topic units.

#include "sql/data_query.h"

#include <stdexcept>
#include <string>

#include "cursor/tables/table_names.h"
#include "expressions/expression_parser.h"
#include "expressions/tree_check.h"
#include "foundation/locale_collation.h"
#include "foundation/paths.h"
#include "sql/change_statement.h"
#include "sql/function_tables.h"
#include "sql/query_statement.h"
#include "sql/run/select_run.h"
#include "sql/statement_bounds.h"
#include "sql/statement_parsers.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "storage/session/database_resolver.h"

namespace korvel {

// Holds one query block in a tree of blocks that share a single statement. Parser, verifier,
// directory, progress and messages are all reached through that statement, while the parent links
// give a block its depth, its root and its quiet state. Parsing first places the block under its
// parent and tests the tree's bounds, then hands over to the grammar, which may come back here to
// create nested blocks. Rights are resolved block by block and kept for later calls, and
// CheckInvariants walks the same tree to confirm ownership, numbering and roles.
TDataQuery::TDataQuery(TQueryStatement& statement) : statement_(&statement) {}

TDataQuery::~TDataQuery() = default;

TDataDirectory& TDataQuery::Directory() const { return statement_->Directory(); }

TExpressionParser& TDataQuery::Parser() const { return *statement_->Parser(); }

TExpressionVerifier& TDataQuery::Verifier() const { return *statement_->Verifier(); }

// One set serves the whole tree: a nested block climbs to the root, which makes the set on first
// use and owns it.
TFunctionTables& TDataQuery::FunctionTables() {
  TDataQuery* root = this;
  while (root->parent != nullptr) root = root->parent;
  if (!root->functionTables) root->functionTables = std::make_unique<TFunctionTables>(*root);
  return *root->functionTables;
}

TFunctionTableBinder* TDataQuery::FunctionTableBinder() { return &FunctionTables(); }

namespace {

// A quiet block silences everything nested in it, so the ancestors are searched as well as the
// block itself.
bool InQuietBlock(const TDataQuery* block) {
  for (; block != nullptr; block = block->parent) {
    if (block->quietPlan) return true;
  }
  return false;
}

}  // namespace

bool TDataQuery::GeneratePlan() const { return !InQuietBlock(this) && statement_->GeneratePlan(); }

std::uint8_t TDataQuery::ProgressStep() const { return Directory().Session().GetProgressStep(); }

// Null for a block without source tables, so callers must test the result.
TSourceTable* TDataQuery::FirstSourceTable() const {
  return sourceTables.empty() ? nullptr : sourceTables.front().get();
}

TTableNameScope TDataQuery::NameScope() const {
  TDataDirectory& directory = Directory();
  TTableNameScope scope;
  scope.DatabaseName = DatabaseOf(directory.Session(), directory);
  scope.DataExtension = directory.Engine().TableDataExtension();
  return scope;
}

// The root has depth 0, a sub-query directly in it 1.
int TDataQuery::NestingDepth() const {
  int depth = 0;
  for (const TDataQuery* block = parent; block != nullptr; block = block->parent) ++depth;
  return depth;
}

// The returned index stays right as long as blocks are only appended.
std::size_t TDataQuery::AddSubQuery(std::unique_ptr<TDataQuery> query) {
  subQueries.push_back(std::move(query));
  return subQueries.size() - 1;
}

std::size_t TDataQuery::AddSetOperationBlock(std::unique_ptr<TDataQuery> query) {
  setOperationBlocks.push_back(std::move(query));
  return setOperationBlocks.size() - 1;
}

// ---------------------------------------------------------------------------
// Parsing

namespace {

// The blocks of the tree below and including this one.
std::size_t BlockCount(const TDataQuery& block) {
  // A root with two sub-queries, one of them holding another, counts 4.
  std::size_t count = 1;
  for (const auto& below : block.subQueries) count += BlockCount(*below);
  for (const auto& below : block.setOperationBlocks) count += BlockCount(*below);
  return count;
}

}  // namespace

void TDataQuery::ParseStatement(TDataQuery* enclosing) {
  // A block that has already run is not parsed again.
  if (executed) return;
  // Must come first: the depth test and the search for the root below both follow this link.
  parent = enclosing;
  TExpressionParser& parser = Parser();
  // Nested blocks recurse through the expression grammar; past the bound
  // the text is refused where the block begins.
  if (NestingDepth() > kMaxQueryNesting) parser.RaiseInvalidExpression();
  // This block already hangs in the tree; counting afresh costs the
  // blocks so far, which the bound keeps few.
  const TDataQuery* root = this;
  while (root->parent != nullptr) root = root->parent;
  if (BlockCount(*root) > kMaxQueryBlocks) {
    Verifier().RaiseErrorAt(
        "Maximum number of query blocks (" + std::to_string(kMaxQueryBlocks) + ") exceeded",
        parser.TokenLine(), parser.TokenColumn());
  }
  // The outermost block has no enclosing words to bring back.
  if (enclosing == nullptr) {
    sqlparse::ParseStatementKind(*this);
    return;
  }
  // A nested block names its own statement kind in its errors; the
  // enclosing statement's words hold again once it is read.
  struct TRestoreContext {
    TDataQuery& query;
    std::string words;
    // Done in a destructor so that the words also come back when parsing the nested block throws.
    ~TRestoreContext() {
      query.Parser().SetContextWords(words);
      query.Verifier().SetContextWords(words);
    }
  } restore{*this, parser.ContextWords()};
  sqlparse::ParseStatementKind(*this);
}

void TDataQuery::AddParameter(TExpToken& node) { statement_->AddParam(node); }
std::size_t TDataQuery::MinPackedParameters() const { return kMinPackedParameters; }
void TDataQuery::AddParameterList(TExpToken& node) { statement_->AddParamList(node); }

// The role and parent are set before the block is handed out, so it is a proper member of the tree
// even before it is parsed. The reference stays valid after the move, because only the owning
// pointer moves and the block stays where it is.
TParserQueryBlock& TDataQuery::CreateSubQuery(TSafeObject* /*owner*/) {
  auto block = std::make_unique<TDataQuery>(*statement_);
  block->role = QueryRole::kInSubQuery;
  block->requestLive = true;
  block->parent = this;
  TDataQuery& made = *block;
  AddSubQuery(std::move(block));
  return made;
}

void TDataQuery::ParseStatement(TExpressionParser& /*parser*/, TParserQueryBlock* enclosing) {
  // The cast turns a null enclosing block into a null TDataQuery, which makes this block the root.
  // The parser passed in is not needed, as the block takes the statement's own.
  ParseStatement(dynamic_cast<TDataQuery*>(enclosing));
}

// ---------------------------------------------------------------------------
// Rights and forwarders

void TDataQuery::CheckStatementRight(TDataDirectory& directory) const {
  // A negative value means that this kind asks for no right of its own.
  const int right = StatementKindRight(kind);
  if (right >= 0) CheckRightOn(directory, static_cast<std::uint32_t>(right));
}

void TDataQuery::CheckRightOn(TDataDirectory& directory, std::uint32_t right) const {
  try {
    CheckRight(directory.Session(), directory, right);
  } catch (const EKORVELEngineError& error) {
    // Only a refusal of rights is reworded; other engine errors pass through unchanged.
    if (error.ErrorCode() != KORVEL_NOTSUFFTABLERIGHTS) throw;
    // Named by the statement that asked.
    TErrorContext context;
    context.DatabaseName = directory.GetLocation();
    context.DetailText = std::string(StatementKindName(kind)) + " SQL statement";
    directory.Engine().RaiseDataEngineError(KORVEL_NOTSUFFTABLERIGHTS, context);
  }
}

std::uint32_t TDataQuery::SourceTableRight(std::size_t index) const {
  const bool changes = kind == SqlStatementKind::kInsert || kind == SqlStatementKind::kUpdate ||
                       kind == SqlStatementKind::kDelete;
  // The first source table of a changing statement is its target. An UPDATE with two tables asks
  // for the update right on table 0 and only for reading on table 1.
  return changes && index == 0 ? static_cast<std::uint32_t>(StatementKindRight(kind)) : rkRead;
}

// Throws at the first right refused. Calling it again repeats every question, because rights may
// differ by then; only the work on the names is saved.
void TDataQuery::CheckTableRights() const {
  TDataDirectory& own = Directory();
  TDataSession& session = own.Session();
  const auto ask = [&](const TRightAsked& asked) {
    if (asked.Own) {
      CheckRightOn(own, asked.Right);
    } else {
      CheckDatabaseRight(session, own, asked.Database, asked.Right);
    }
  };
  if (rightsResolved_) {
    // Asked in the order in which they were first resolved, so the same fault comes up first.
    for (const TRightAsked& asked : rightsAsked_) ask(asked);
  } else {
    // The first time: each name is checked and placed, then its right
    // asked, in the block's order (the first fault is the one raised).
    std::vector<TRightAsked> resolved;
    const auto check = [&](const TSourceTable& table, std::uint32_t right) {
      const std::string& database = table.DatabaseName;
      // A name the file layer would take apart or cut is refused whole.
      CheckTableName(own.Engine(), table.TableName, own.GetLocation());
      TRightAsked asked;
      asked.Own = IsDatabaseOf(session, own, database);
      // The database name is kept only for a foreign database; the block's own is reached through
      // its directory.
      if (!asked.Own) asked.Database = database;
      asked.Right = right;
      ask(asked);
      resolved.push_back(std::move(asked));
    };
    const int kindRight = StatementKindRight(kind);
    // Relies on the order of the enumeration: the kinds from kCreateTable to kDropIndex must stay
    // together.
    const bool namesTable = kind >= SqlStatementKind::kCreateTable && kind <= SqlStatementKind::kDropIndex;
    if (namesTable && kindRight >= 0 && !targetTableName.empty()) {
      // A target known only by its name gets a temporary source table, which splits the name and
      // lets the same check serve it.
      TSourceTable target(const_cast<TDataQuery&>(*this));
      target.SetTableName(targetTableName);
      check(target, static_cast<std::uint32_t>(kindRight));
    }
    for (std::size_t i = 0; i < sourceTables.size(); ++i) {
      check(*sourceTables[i], SourceTableRight(i));
    }
    if (kind == SqlStatementKind::kSelect && !targetTableName.empty()) {
      // INTO: making the table; replacing one asks for drop when it is made.
      TSourceTable target(const_cast<TDataQuery&>(*this));
      target.SetTableName(targetTableName);
      check(target, rkCreate);
    }
    // Stored only when every check has passed. If one throws, the list stays unresolved and the
    // next call starts over with the names.
    rightsAsked_ = std::move(resolved);
    rightsResolved_ = true;
  }
  // Outside the branch above, so nested blocks are asked on each call; each keeps its own resolved
  // list.
  for (const auto& block : subQueries) block->CheckTableRights();
  for (const auto& block : setOperationBlocks) block->CheckTableRights();
}

void TDataQuery::DoQueryProgress(int percent, bool& abort) const {
  statement_->DoQueryProgress(percent, abort);
}
void TDataQuery::DoTableProgress(int percent) const { statement_->DoTableProgress(percent); }
void TDataQuery::DoMaintenanceProgress(const std::string& step, int percent) const {
  statement_->DoMaintenanceProgress(step, percent);
}
void TDataQuery::DoDataLost(std::uint8_t cause, const std::string& context, bool& continueWork,
                            bool& stopAsking) const {
  statement_->DoDataLost(cause, context, continueWork, stopAsking);
}
void TDataQuery::DoLogMessage(const std::string& text) const { statement_->DoLogMessage(text); }
void TDataQuery::AddPlanLine(std::string_view text) const {
  // Lines from a quiet block, or from a block inside one, are dropped.
  if (!InQuietBlock(this)) statement_->AddPlanLine(text);
}
void TDataQuery::RaiseExecError(std::string_view message) const {
  statement_->RaiseExecError(message);
}

// ---------------------------------------------------------------------------
// Invariants

namespace {

[[noreturn]] void Broken(int number, const std::string& what) {
  throw std::logic_error("query block invariant " + std::to_string(number) + " broken: " + what);
}

bool Short(const std::string& text) { return text.size() <= kMaxShortString; }

// An absent tree is valid, since conditions are optional.
void CheckTree(const TExpToken* tree, const char* what) {
  if (tree == nullptr) return;
  const std::string fault = CheckExpressionTree(tree);
  if (!fault.empty()) Broken(6, std::string(what) + ": " + fault);
}

}  // namespace

// The block's own parts are tested before its nested blocks, so a fault is reported at the
// outermost block that shows it.
void TDataQuery::CheckInvariants() const {
  if (NestingDepth() > kMaxQueryNesting) Broken(5, "nested too deeply");
  if (sourceTables.size() > kMaxSourceTables) Broken(7, "too many source tables");
  // Counted at the root alone: that count covers the whole tree, and nested blocks would only
  // repeat it.
  if (parent == nullptr && BlockCount(*this) > kMaxQueryBlocks) Broken(7, "too many blocks");
  for (std::size_t i = 0; i < sourceTables.size(); ++i) {
    const TSourceTable& table = *sourceTables[i];
    if (table.Query != this) Broken(1, "source table of another block");
    // Numbers start at 1, so the table at index 0 must carry 1.
    if (table.Number != i + 1) Broken(2, "source table numbered " + std::to_string(table.Number));
    if (!table.TableName.empty() && table.Alias.empty()) Broken(6, "source table without alias");
    if (!Short(table.TableName) || !Short(table.Alias) || !Short(table.DatabaseName)) {
      Broken(6, "source table name too long");
    }
  }
  for (const auto& join : joinExpressions) {
    if (join->Query != this) Broken(1, "join of another block");
    bool listed = false;
    // Compared by address: a table of the same name in another block does not count.
    for (const auto& table : sourceTables) listed = listed || table.get() == join->Table;
    if (!listed) Broken(2, "join names no source table of the block");
    CheckTree(join->Condition.get(), "join condition");
  }
  const auto checkFields = [&](const std::vector<std::unique_ptr<TResultField>>& list) {
    for (const auto& field : list) {
      if (field->Query != this) Broken(1, "result field of another block");
      if (!Short(field->ColumnName) || !Short(field->ResultName) || !Short(field->ExpressionText)) {
        Broken(6, "result field text too long");
      }
      CheckTree(field->Expression.get(), "result column");
    }
  };
  checkFields(resultFields);
  checkFields(aggregateTerms);
  if (change) {
    change->CheckInvariants(*this);
    // The change part tests only who owns its values; their expression trees are tested here.
    for (const auto& value : change->Values) CheckTree(value->Expression.get(), "update value");
  }
  for (const auto& field : createFields) {
    if (field->Query != this) Broken(1, "create field of another block");
  }
  const auto checkIndex = [&](const TCreateIndex& index) {
    if (index.Query != this) Broken(1, "index definition of another block");
    // A DROP needs no fields, and the text index is exempt, being recognised by its address.
    if (!index.IsDrop && index.Fields.empty() && &index != textIndex.get()) {
      Broken(6, "index definition without fields");
    }
  };
  for (const auto& index : createIndexes) checkIndex(*index);
  if (textIndex) checkIndex(*textIndex);
  for (const auto& list : {&orderByFields, &groupByFields}) {
    for (const auto& item : *list) {
      if (item->Query != this) Broken(1, "order or group item of another block");
    }
  }
  CheckTree(where.get(), "WHERE");
  CheckTree(having.get(), "HAVING");
  if (parent == nullptr && role != QueryRole::kStatement) Broken(4, "root with a role");
  for (const auto& block : subQueries) {
    // The links are tested before descending, as the nested check relies on the parent for its
    // depth.
    if (block->parent != this || &block->Statement() != statement_) Broken(1, "sub-query owner");
    if (block->role == QueryRole::kStatement) Broken(4, "sub-query without role");
    if (block->setOperation != SetOperation::kNone) Broken(3, "sub-query with a set operation");
    block->CheckInvariants();
  }
  for (const auto& block : setOperationBlocks) {
    if (block->parent != this || &block->Statement() != statement_) Broken(1, "set block owner");
    if (block->setOperation == SetOperation::kNone) Broken(3, "set block without operation");
    // Chains are flat: in A UNION B UNION C, both B and C hang on A, and neither may hold further
    // set blocks.
    if (!block->setOperationBlocks.empty()) Broken(3, "set block with its own chain");
    block->CheckInvariants();
  }
}

}  // namespace korvel
