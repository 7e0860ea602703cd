// INSERT, UPDATE and DELETE, and the commit clause they share.

#include <string>

#include "foundation/locale_collation.h"
#include "foundation/paths.h"
#include "sql/change_statement.h"
#include "sql/query_statement.h"
#include "sql/statement_parsers.h"
#include "storage/engine/data_engine.h"
#include "storage/session/data_directory.h"

namespace korvel::sqlparse {

namespace {

// A column target of INSERT or UPDATE.
void ParseTargetColumn(TDataQuery& query) {
  // The field is appended to query.change, so the caller must have created the change statement
  // first, as ParseInsert and ParseUpdate do.
  TExpressionParser& p = query.Parser();
  auto field = std::make_unique<TUpdateField>(query);
  // The mark is set before the target's first token is read, because GetExpressionText is asked
  // for the target's text once the parse has moved past it.
  p.MarkExpressionStart();
  field->Token = p.ParsePrimary(kNameContext);
  query.Verifier().ExpectColumnName(*field->Token);
  field->ExpressionText = ShortString(p.GetExpressionText());
  field->SourceTableName = ShortString(field->Token->TableQualifier);
  field->ColumnName = ShortString(field->Token->ColumnName);
  query.change->Fields.push_back(std::move(field));
}

// Values are appended in the order they are written, so a value belongs to the field at the same
// position in Fields.
void ParseValue(TDataQuery& query, std::uint8_t context) {
  TExpressionParser& p = query.Parser();
  auto value = std::make_unique<TUpdateValue>(query);
  p.MarkExpressionStart();
  value->Expression = p.ParseOrExpression(context);
  value->ExpressionText = ShortString(p.GetExpressionText());
  query.change->Values.push_back(std::move(value));
}

void ParseJoinOptimizeWords(TDataQuery& query) {
  TExpressionParser& p = query.Parser();
  // Both words are optional but their order is fixed: after JOINOPTIMIZECOSTS, a NOJOINOPTIMIZE
  // stays unread and is left to ParseEndOfStatement.
  if (p.AcceptKeyword("NOJOINOPTIMIZE")) query.noJoinOptimize = true;
  if (p.AcceptKeyword("JOINOPTIMIZECOSTS")) query.joinOptimizeCosts = true;
}

void ParseWhere(TDataQuery& query) {
  TExpressionParser& p = query.Parser();
  if (!p.AcceptKeyword("WHERE")) return;
  query.hasWhere = true;
  query.where = p.ParseOrExpression(kWhereContext);
}

// The first reference of UPDATE ... FROM names the target again.
void ParseUpdateFrom(TDataQuery& query) {
  TExpressionParser& p = query.Parser();
  TSourceTable& target = *query.sourceTables.front();
  // Parentheses opened before the table name are counted and handed to ParseJoins; a count still
  // above zero afterwards is reported as a missing ")".
  int open = 0;
  while (p.AcceptToken('(')) ++open;
  // The position is saved before ParseTableName consumes the name, so that a mismatch is reported
  // at the name and not at the token after it.
  const std::int32_t line = p.TokenLine();
  const std::int32_t column = p.TokenColumn();
  const std::string name = ParseTableName(query);
  const std::string extension = query.Directory().Engine().TableDataExtension();
  if (CompareNames(BaseFileName(name, extension), target.TableName) != 0) {
    query.Verifier().RaiseErrorAt("Expected UPDATE table name but instead found " + name, line,
                                  column);
  }
  const bool aliasGiven = p.AcceptKeyword("AS");
  // Without AS, a name here is a correlation name unless it is one of the words that may follow
  // the table. Otherwise FROM Orders LEFT JOIN would read LEFT as the alias. After AS the list is
  // not consulted.
  if (aliasGiven || (p.IsNameToken() && !IsAnyKeyword(p, {"EXCLUSIVE", "LEFT", "RIGHT", "INNER",
                                                          "JOIN", "WHERE", "COMMIT",
                                                          "NOJOINOPTIMIZE", "JOINOPTIMIZECOSTS",
                                                          "FULL"}))) {
    if (!p.IsNameToken()) p.RaiseExpected("table correlation name");
    // The alias cannot introduce a new name: it has to repeat the one the UPDATE target already
    // carries, ignoring case.
    if (CompareNames(p.GetTokenText(), target.Alias) != 0) {
      p.RaiseExpected("UPDATE table correlation name");
    }
    p.NextToken();
  }
  if (p.AcceptKeyword("EXCLUSIVE")) target.Exclusive = true;
  ParseJoins(query, open);
  if (open > 0) p.RaiseExpected(")");
  if (p.AcceptToken(',')) {
    query.hasJoins = true;
    ParseTableReferences(query, TAliasPlace::kUpdateFrom);
  }
}

}  // namespace

// COMMIT INTERVAL 500 FLUSH sets CommitInterval to 500, CommitIntervalGiven and commitFlush;
// COMMIT FLUSH sets commitFlush alone. COMMIT with neither word raises. The interval is stored in
// query.change, which must exist by then.
void ParseCommitClause(TDataQuery& query) {
  TExpressionParser& p = query.Parser();
  if (!p.AcceptKeyword("COMMIT")) return;
  if (p.AcceptKeyword("INTERVAL")) {
    query.change->CommitInterval = ParseInteger(p);
    query.change->CommitIntervalGiven = true;
    if (p.AcceptKeyword("FLUSH")) query.commitFlush = true;
  } else if (p.AcceptKeyword("FLUSH")) {
    query.commitFlush = true;
  } else {
    p.RaiseExpected("INTERVAL and/or FLUSH");
  }
}

void ParseInsert(TDataQuery& query) {
  TExpressionParser& p = query.Parser();
  query.change = std::make_unique<TChangeStatement>();
  query.requestLive = true;
  RequireKeyword(p, "INTO");
  (void)ParseSourceTable(query, TAliasPlace::kInsertTarget);
  if (p.AcceptToken('(')) {
    do {
      ParseTargetColumn(query);
    } while (p.AcceptToken(','));
    p.ConsumeToken(')');
  } else {
    // Every column, in table order.
    auto all = std::make_unique<TUpdateField>(query);
    // One "*" field stands for the whole column list. Its token is made by hand, so it is given
    // the position of the token after the table name for later error messages.
    all->ColumnName = "*";
    all->ExpressionText = "*";
    all->Token = NewExpToken(nkColumnName, 0, "*");
    all->Token->ColumnName = "*";
    all->Token->Line = p.TokenLine();
    all->Token->Column = p.TokenColumn();
    query.change->Fields.push_back(std::move(all));
  }
  if (p.AcceptKeyword("VALUES")) {
    p.ConsumeToken('(');
    do {
      ParseValue(query, kInsertValueContext);
    } while (p.AcceptToken(','));
    p.ConsumeToken(')');
  } else if (p.IsKeyword("SELECT")) {
    auto source = std::make_unique<TDataQuery>(query.Statement());
    source->requestLive = true;
    source->role = QueryRole::kInsertSource;
    // The reference is taken before the move, since source is empty once AddSubQuery owns the
    // block.
    TDataQuery& made = *source;
    query.AddSubQuery(std::move(source));
    // The parser's current block is put back by a destructor, so it is restored even when the
    // SELECT raises halfway through.
    struct TRestore {
      TExpressionParser& parser;
      TParserQueryBlock* saved;
      ~TRestore() { parser.SetCurrentQuery(saved); }
    } restore{p, p.CurrentQuery()};
    p.SetCurrentQuery(&made);
    made.ParseStatement(&query);
  } else {
    p.RaiseExpected("VALUES or SELECT");
  }
  ParseCommitClause(query);
  ParseEndOfStatement(query);
}

void ParseUpdate(TDataQuery& query) {
  TExpressionParser& p = query.Parser();
  query.change = std::make_unique<TChangeStatement>();
  query.requestLive = true;
  if (!p.IsNameToken()) p.RaiseExpected("table name");
  (void)ParseSourceTable(query, TAliasPlace::kUpdateTarget);
  RequireKeyword(p, "SET");
  // Field and value are added in turn, which keeps the lists parallel: SET A = 1, B = 2 gives
  // Fields A, B and Values 1, 2.
  do {
    ParseTargetColumn(query);
    p.ConsumeToken('=');
    ParseValue(query, kJoinConditionContext);
  } while (p.AcceptToken(','));
  // The joined tables are read after the SET list, so they are not yet among the source tables
  // while SET values are parsed.
  if (p.AcceptKeyword("FROM")) ParseUpdateFrom(query);
  ParseWhere(query);
  ParseCommitClause(query);
  ParseJoinOptimizeWords(query);
  ParseEndOfStatement(query);
}

// DELETE reads its tables through ParseTableReferences, joins included, and leaves Fields and
// Values of the change statement empty.
void ParseDelete(TDataQuery& query) {
  TExpressionParser& p = query.Parser();
  query.change = std::make_unique<TChangeStatement>();
  query.requestLive = true;
  RequireKeyword(p, "FROM");
  ParseTableReferences(query, TAliasPlace::kUpdateFrom);
  ParseWhere(query);
  ParseCommitClause(query);
  ParseJoinOptimizeWords(query);
  ParseEndOfStatement(query);
}

}  // namespace korvel::sqlparse
