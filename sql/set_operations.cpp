// UNION, INTERSECT and EXCEPT chains: each joined SELECT is a block of its
// own after the first; ORDER BY and the trailing clauses after the chain
// belong to the whole result.

#include "sql/query_statement.h"
#include "sql/statement_parsers.h"

namespace korvel::sqlparse {

namespace {

SetOperation ReadSetOperation(TExpressionParser& p) {
  int base = 1;
  if (p.IsKeyword("INTERSECT")) base = 3;
  if (p.IsKeyword("EXCEPT")) base = 5;
  p.NextToken();
  if (p.AcceptKeyword("ALL")) return static_cast<SetOperation>(base + 1);
  (void)p.AcceptKeyword("DISTINCT");
  return static_cast<SetOperation>(base);
}

}  // namespace

bool IsSetOperationWord(const TExpressionParser& parser) {
  return IsAnyKeyword(parser, {"UNION", "INTERSECT", "EXCEPT"});
}

void ParseSetOperations(TDataQuery& query) {
  TExpressionParser& p = query.Parser();
  bool chained = false;
  for (;;) {
    if (!IsSetOperationWord(p)) break;
    // An ORDER BY orders the whole result, so it stands after the last
    // block; one found before a set operation is refused there.
    if (query.hasOrderBy) p.RaiseInvalidExpression();
    auto block = std::make_unique<TDataQuery>(query.Statement());
    block->requestLive = true;
    block->role = query.role;
    block->setOperation = ReadSetOperation(p);
    TDataQuery& made = *block;
    query.AddSetOperationBlock(std::move(block));
    {
      struct TRestore {
        TExpressionParser& parser;
        TParserQueryBlock* saved;
        ~TRestore() { parser.SetCurrentQuery(saved); }
      } restore{p, p.CurrentQuery()};
      p.SetCurrentQuery(&made);
      made.ParseStatement(&query);
    }
    chained = true;
  }
  if (!chained) return;
  ParseOrderBy(query);
  ParseTrailingClauses(query);
  if (query.hasOrderBy && IsSetOperationWord(p)) p.RaiseInvalidExpression();
}

}  // namespace korvel::sqlparse
