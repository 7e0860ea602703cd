// SELECT: the select list with aliases, INTO, FROM, WHERE, GROUP BY,
// HAVING, ORDER BY and the trailing clauses (TOP, LOCALE, ENCRYPTED WITH,
// join optimisation words).

#include <cstdint>
#include <limits>
#include <string>

#include "foundation/native_value.h"
#include "sql/run/select_run.h"
#include "sql/statement_parsers.h"
#include "storage/engine/data_engine.h"
#include "storage/session/data_directory.h"

namespace korvel::sqlparse {

namespace {

// The integer value of a constant node the verifier accepted as an integer.
std::int32_t IntegerConstant(const TExpToken& node) {
  // Stays 0 for a data size other than 2, 4 or 8 bytes.
  std::int64_t value = 0;
  switch (node.DataSize()) {
    case 2: value = LoadNative<std::int16_t>(node.Value()); break;
    case 4: value = LoadNative<std::int32_t>(node.Value()); break;
    case 8: value = LoadNative<std::int64_t>(node.Value()); break;
    default: break;
  }
  // Clamped, not cast straight away: 4294967297 cut to 32 bits would become 1 and pass for the
  // first column, while clamped it is 2147483647, far past the last possible column.
  if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

// Serves ORDER BY and GROUP BY alike. With ordering false a direction word is left unread, so it
// is not taken as part of a GROUP BY item.
std::unique_ptr<TOrderItem> ParseOrderItem(TDataQuery& query, bool ordering) {
  TExpressionParser& p = query.Parser();
  auto item = std::make_unique<TOrderItem>(query);
  // The mark and GetExpressionText bracket the item; the text is fetched before the direction word
  // is accepted, so ItemText holds the name or number without it.
  p.MarkExpressionStart();
  item->Token = p.ParsePrimary(kNameContext);
  item->ItemText = ShortString(p.GetExpressionText());
  if (ordering) {
    if (p.AcceptKeyword("ASC") || p.AcceptKeyword("ASCENDING")) {
      item->Descending = false;
    } else if (p.AcceptKeyword("DESC") || p.AcceptKeyword("DESCENDING")) {
      item->Descending = true;
    }
  }
  const TExpToken& token = *item->Token;
  query.Verifier().ExpectColumnOrConstant(token);
  if (token.Kind == nkColumnName) {
    item->ColumnName = ShortString(token.ColumnName);
    item->TableName = ShortString(token.TableQualifier);
  } else {
    // A constant is a column position: ORDER BY 2 sets ColumnNumber to 2 and leaves both names
    // empty.
    query.Verifier().CheckIntegerOperand(token, false);
    item->ColumnNumber = IntegerConstant(token);
  }
  return item;
}

// All three tests are needed: a nested block has a parent, a later block of a set operation is not
// the first, and a block in another role, such as an insert source, is not the statement itself.
bool IsRootBlock(const TDataQuery& query) {
  return query.parent == nullptr && query.IsFirstBlock() && query.role == QueryRole::kStatement;
}

}  // namespace

void ParseSelectItem(TDataQuery& query) {
  TExpressionParser& p = query.Parser();
  auto field = std::make_unique<TResultField>(query);
  p.MarkExpressionStart();
  field->Expression = p.ParseOrExpression(kSelectItemContext);
  // Every item makes at least one column: one past the bound is refused
  // here, before the rest of a long list is parsed.
  if (query.resultFields.size() >= kMaxResultColumns) {
    // Tested before the item is added: with 1024 items held, the next one is refused, and the
    // error points at that item's own expression.
    query.Verifier().RaiseErrorAt(
        "Maximum number of columns (" + std::to_string(kMaxResultColumns) + ") exceeded",
        field->Expression->Line, field->Expression->Column);
  }
  // Fetched before AS or an alias is read, so the text covers the expression alone.
  field->ExpressionText = ShortString(p.GetExpressionText());
  const bool aliasGiven = p.AcceptKeyword("AS");
  // AS may be left out, so a bare name after the expression is an alias. INTO and FROM are
  // excepted, or the FROM of "SELECT Id FROM T" would be taken as one; after a written AS they are
  // not excepted here.
  if (aliasGiven || (p.IsNameToken() && !p.IsKeyword("INTO") && !p.IsKeyword("FROM"))) {
    field->AliasToken = p.ParsePrimary(kNameContext);
    query.Verifier().ExpectColumnName(*field->AliasToken);
    // The name a result column is given must fit its field: cut, it could
    // collide with another or not be found by the name given.
    if (field->AliasToken->ColumnName.size() > kMaxResultNameLength) {
      query.Verifier().RaiseErrorAt("Invalid column name (longer than " +
                                        std::to_string(kMaxResultNameLength) + " characters)",
                                    field->AliasToken->Line, field->AliasToken->Column);
    }
    field->ResultName = ShortString(field->AliasToken->ColumnName);
    field->NameUnset = false;
  }
  // The reference is taken before the pointer is moved away. It stays valid because the item
  // itself does not move, and classification runs with the item already in the list.
  TResultField& made = *field;
  query.resultFields.push_back(std::move(field));
  ClassifySelectItem(query, made);
}

void ParseOrderBy(TDataQuery& query) {
  TExpressionParser& p = query.Parser();
  if (!p.IsKeyword("ORDER")) return;
  p.NextToken();
  RequireKeyword(p, "BY");
  query.hasOrderBy = true;
  // A written ORDER BY replaces whatever order the block had, so the implicit mark and the old
  // items go before the list is read.
  query.implicitOrderBy = false;
  query.orderByFields.clear();
  do {
    query.orderByFields.push_back(ParseOrderItem(query, true));
  } while (p.AcceptToken(','));
  // NOCASE stands once after the last item and applies to the whole list, not to a single column.
  if (p.AcceptKeyword("NOCASE")) query.orderByNoCase = true;
}

void ParseLocaleClause(TDataQuery& query) {
  TExpressionParser& p = query.Parser();
  RequireKeyword(p, "LOCALE");
  const TDataEngine& engine = query.Directory().Engine();
  if (p.AcceptKeyword("CODE")) {
    if (!p.IsTokenKind(tkInteger)) p.RaiseExpected("locale code");
    const std::string text = p.GetTokenText();
    // Gathered in 64 bits and stopped as soon as it passes 32, so it cannot overflow: the largest
    // value reached is 4294967295 * 10 + 9. A code stopped that way is refused by the range test
    // before any narrowing.
    std::uint64_t id = 0;
    for (const char c : text) {
      id = id * 10 + static_cast<std::uint64_t>(c - '0');
      if (id > std::numeric_limits<std::uint32_t>::max()) break;
    }
    if (id > std::numeric_limits<std::uint32_t>::max() ||
        !engine.IsLocaleAvailable(static_cast<std::uint32_t>(id))) {
      p.RaiseExpected("locale code");
    }
    query.localeId = static_cast<std::int32_t>(id);
  } else {
    if (!p.IsNameToken()) p.RaiseExpected("locale constant");
    const std::string name = p.GetTokenText();
    if (!engine.LocaleNameExists(name)) p.RaiseExpected("locale constant");
    query.localeId = static_cast<std::int32_t>(engine.FindLocaleIdByName(name));
  }
  // The token is consumed only after both branches have accepted it, so an error is raised while
  // the refused token is still current.
  p.NextToken();
  query.localeGiven = true;
}

void ParseEncryptionClause(TDataQuery& query) {
  TExpressionParser& p = query.Parser();
  RequireKeyword(p, "ENCRYPTED");
  RequireKeyword(p, "WITH");
  if (!p.IsStringToken()) p.RaiseExpected("String");
  query.encryptionPassword = ShortString(p.GetTokenText());
  // An empty password still counts as a given clause, but leaves encrypted false.
  query.encrypted = !query.encryptionPassword.empty();
  query.encryptionGiven = true;
  p.NextToken();
}

// Each clause is optional, but their order is fixed: in "LOCALE ... TOP 5" the TOP is no longer
// looked for once LOCALE has been read.
void ParseTrailingClauses(TDataQuery& query) {
  TExpressionParser& p = query.Parser();
  if (p.AcceptKeyword("TOP")) query.top = ParseInteger(p);
  if (p.IsKeyword("LOCALE")) ParseLocaleClause(query);
  if (p.IsKeyword("ENCRYPTED")) ParseEncryptionClause(query);
  if (p.AcceptKeyword("NOJOINOPTIMIZE")) query.noJoinOptimize = true;
  if (p.AcceptKeyword("JOINOPTIMIZECOSTS")) query.joinOptimizeCosts = true;
}

void ParseSelect(TDataQuery& query) {
  TExpressionParser& p = query.Parser();
  // SELECT @@IDENTITY arrives as two '@' tokens and a word. It has no select list or FROM, so it
  // ends the statement here and the rest of the method is skipped.
  if (p.IsTokenKind('@')) {
    p.NextToken();
    p.ConsumeToken('@');
    RequireKeyword(p, "IDENTITY");
    query.identityQuery = true;
    ParseEndOfStatement(query);
    return;
  }
  (void)p.AcceptKeyword("ALL");
  if (p.AcceptKeyword("DISTINCT")) query.distinct = true;
  do {
    ParseSelectItem(query);
  } while (p.AcceptToken(','));
  // Only a plain "*" column; COUNT(*) also names the column "*".
  query.selectsAllColumns = query.resultFields.size() == 1 &&
                            query.resultFields[0]->ColumnName == "*" &&
                            query.resultFields[0]->AggregateKind == TAggregateKind::kNone;

  if (p.IsKeyword("INTO")) {
    // Only the statement itself makes a result table.
    if (!IsRootBlock(query)) p.RaiseInvalidExpression();
    p.NextToken();
    // The rows go into the named table, so a live result over the source is no longer asked for.
    query.requestLive = false;
    query.targetTableName = ParseTableName(query);
  }

  RequireKeyword(p, "FROM");
  ParseTableReferences(query, query.role == QueryRole::kInsertSource ? TAliasPlace::kInsertSource
                                                                     : TAliasPlace::kSelect);
  if (p.AcceptKeyword("WHERE")) {
    query.hasWhere = true;
    query.where = p.ParseOrExpression(kWhereContext);
  }
  if (p.IsKeyword("GROUP")) {
    p.NextToken();
    RequireKeyword(p, "BY");
    query.hasGroupBy = true;
    do {
      query.groupByFields.push_back(ParseOrderItem(query, false));
    } while (p.AcceptToken(','));
  }
  if (p.AcceptKeyword("HAVING")) {
    query.hasHaving = true;
    query.havingGiven = true;
    query.having = p.ParseOrExpression(kHavingContext);
  }
  // Later blocks of a set operation leave an ORDER BY unread here and return below, before set
  // operations and the end of statement, so those are handled once, by the first block.
  if (query.IsFirstBlock()) ParseOrderBy(query);
  ParseTrailingClauses(query);
  // The closing parenthesis follows the block's own trailing clauses, so it is consumed after them
  // and before a set operator is looked for.
  if (query.parenthesised) p.ConsumeToken(')');
  if (!query.IsFirstBlock()) return;

  ParseSetOperations(query);
  if (query.role == QueryRole::kInSubQuery && !query.hasOrderBy) {
    // An IN sub-query is read in the order of its first column.
    auto item = std::make_unique<TOrderItem>(query);
    // Built as a written "ORDER BY 1" would be: a constant token of value 1, the text "1" and
    // column number 1. The implicit mark below tells the two apart.
    item->Token = NewExpToken(nkConstantValue, 0, "1");
    item->Token->SetIntegerValue(1);
    item->ItemText = "1";
    item->ColumnNumber = 1;
    query.orderByFields.push_back(std::move(item));
    query.hasOrderBy = true;
    query.implicitOrderBy = true;
    query.orderByNoCase = false;
  }
  // A nested block or insert source stops here and leaves the following tokens to its caller.
  if (query.role == QueryRole::kStatement) ParseEndOfStatement(query);
}

}  // namespace korvel::sqlparse
