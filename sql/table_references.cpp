// FROM lists: table references with their aliases and EXCLUSIVE, the
// parentheses around joined tables, JOIN clauses and the duplicate-name
// check.

#include <string>

#include "foundation/locale_collation.h"
#include "sql/statement_bounds.h"
#include "sql/statement_parsers.h"

namespace korvel::sqlparse {

namespace {

// The words that end a table reference instead of naming its alias. FULL,
// LIMIT and JOINOPTIMIZECOSTS are here too: taken as aliases they would turn
// a FULL JOIN into an inner join, or swallow a clause without a word.
bool IsReservedAfterTable(const TExpressionParser& p, TAliasPlace place) {
  // The reserved set depends on the place, so a word stays usable as an alias wherever it cannot
  // follow the table: SET ends an UPDATE target but is a plain alias in a SELECT.
  switch (place) {
    case TAliasPlace::kSelect:
    case TAliasPlace::kInsertSource:
      // COMMIT is reserved only for the source of an INSERT; in a plain SELECT the shared case
      // below still lets it be an alias.
      if (place == TAliasPlace::kInsertSource && p.IsKeyword("COMMIT")) return true;
      return IsAnyKeyword(p, {"EXCLUSIVE", "LEFT", "RIGHT", "INNER", "JOIN", "WHERE", "ORDER",
                              "GROUP", "HAVING", "TOP", "RANGE", "ENCRYPTED", "LOCALE",
                              "NOJOINOPTIMIZE", "JOINOPTIMIZECOSTS", "UNION", "INTERSECT",
                              "EXCEPT", "FULL", "LIMIT"});
    case TAliasPlace::kUpdateFrom:
      return IsAnyKeyword(p, {"EXCLUSIVE", "LEFT", "RIGHT", "INNER", "JOIN", "WHERE", "COMMIT",
                              "NOJOINOPTIMIZE", "JOINOPTIMIZECOSTS", "FULL"});
    case TAliasPlace::kJoin:
      return IsAnyKeyword(p, {"EXCLUSIVE", "ON"});
    case TAliasPlace::kInsertTarget:
      return IsAnyKeyword(p, {"EXCLUSIVE", "VALUES", "SELECT"});
    case TAliasPlace::kUpdateTarget:
      return IsAnyKeyword(p, {"EXCLUSIVE", "SET"});
  }
  return false;
}

}  // namespace

// Appends one table to query.sourceTables, which owns it. The returned reference survives later
// growth of that list, because the list holds pointers; ParseJoins stores it in the join.
TSourceTable& ParseSourceTable(TDataQuery& query, TAliasPlace place) {
  TExpressionParser& p = query.Parser();
  // Taken before the name is consumed, so that errors about this table point at its first token.
  const std::int32_t line = p.TokenLine();
  const std::int32_t column = p.TokenColumn();
  if (query.sourceTables.size() >= kMaxSourceTables) {
    query.Verifier().RaiseErrorAt(
        "Maximum number of tables (" + std::to_string(kMaxSourceTables) + ") exceeded", line,
        column);
  }
  const std::string name = ParseTableName(query);
  auto table = std::make_unique<TSourceTable>(query);
  // Numbers start at 1: the table is not in the list yet, so with two tables present it gets 3.
  table->Number = static_cast<std::uint16_t>(query.sourceTables.size() + 1);
  table->Line = line;
  table->Column = column;
  table->SetTableName(name);
  const bool aliasGiven = p.AcceptKeyword("AS");
  // After AS the reserved words are not consulted, so "T AS LEFT" names an alias, while "T LEFT
  // JOIN" leaves LEFT to ParseJoins.
  if (aliasGiven || (p.IsNameToken() && !IsReservedAfterTable(p, place))) {
    // An empty quoted name names nothing.
    if (!p.IsNameToken() || p.GetTokenText().empty()) p.RaiseExpected("table correlation name");
    // Cut to fit, two long names would be one.
    if (p.GetTokenText().size() > kMaxShortString) {
      query.Verifier().RaiseErrorAt("Invalid table correlation name (longer than " +
                                        std::to_string(kMaxShortString) + " characters)",
                                    p.TokenLine(), p.TokenColumn());
    }
    table->SetAlias(p.GetTokenText());
    p.NextToken();
  }
  if (p.AcceptKeyword("EXCLUSIVE")) table->Exclusive = true;
  // Bound before the move below, which leaves the pointer empty.
  TSourceTable& made = *table;
  query.sourceTables.push_back(std::move(table));
  CheckDuplicateAlias(query, made);
  return made;
}

void CheckDuplicateAlias(TDataQuery& query, const TSourceTable& table) {
  for (const auto& other : query.sourceTables) {
    // The table is already in the list when checked, so it is skipped by address.
    if (other.get() == &table || CompareNames(other->Alias, table.Alias) != 0) continue;
    query.Verifier().RaiseErrorAt("Duplicate table or table correlation name " + table.Alias,
                                  other->Line, other->Column);
  }
}

// Reads the JOIN clauses after a table and lowers the caller's count of open parentheses as they
// close. In "((a JOIN b ON x) JOIN c ON y)" the count goes from 2 to 1 after x and to 0 after y. A
// further ")" is left for the caller.
void ParseJoins(TDataQuery& query, int& openParentheses) {
  TExpressionParser& p = query.Parser();
  const auto closeParentheses = [&] {
    while (openParentheses > 0 && p.AcceptToken(')')) --openParentheses;
  };
  for (;;) {
    TJoinKind kind = TJoinKind::kInner;
    if (p.AcceptKeyword("JOIN")) {
      kind = TJoinKind::kInner;
    } else if (p.AcceptKeyword("INNER")) {
      RequireKeyword(p, "JOIN");
    } else if (p.IsKeyword("LEFT") || p.IsKeyword("RIGHT")) {
      kind = p.IsKeyword("LEFT") ? TJoinKind::kLeft : TJoinKind::kRight;
      p.NextToken();
      (void)p.AcceptKeyword("OUTER");
      RequireKeyword(p, "JOIN");
    } else if (p.IsKeyword("FULL")) {
      // Full outer joins are not supported.
      p.RaiseExpected("INNER, LEFT, or RIGHT");
    } else {
      break;
    }
    TSourceTable& table = ParseSourceTable(query, TAliasPlace::kJoin);
    RequireKeyword(p, "ON");
    auto join = std::make_unique<TJoinExpression>(query);
    join->JoinKind = kind;
    join->Table = &table;
    join->Condition = p.ParseOrExpression(kJoinConditionContext);
    query.joinExpressions.push_back(std::move(join));
    query.hasJoins = true;
    closeParentheses();
  }
  // Closes a group without joins, such as "(a)", where the loop ended before reaching its own
  // call.
  closeParentheses();
}

void ParseTableReferences(TDataQuery& query, TAliasPlace place) {
  TExpressionParser& p = query.Parser();
  for (;;) {
    // Counted afresh for each comma-separated item, so a group cannot span a comma: "(a, b)" fails
    // at the comma, where ")" is expected.
    int open = 0;
    while (p.AcceptToken('(')) ++open;
    (void)ParseSourceTable(query, place);
    ParseJoins(query, open);
    if (open > 0) p.RaiseExpected(")");
    if (!p.AcceptToken(',')) break;
    // A comma list counts as a join too, although it adds no entry to joinExpressions.
    query.hasJoins = true;
  }
}

}  // namespace korvel::sqlparse
