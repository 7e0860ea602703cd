// A SELECT over several tables made ready for its rows: links, WHERE,
// join order, link access.

#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/filters/filter_state.h"
#include "expressions/expression_verifier.h"
#include "expressions/prepare.h"
#include "sql/data_query.h"
#include "sql/join_plan.h"
#include "sql/plan_text.h"
#include "sql/result_columns.h"
#include "sql/run/select_run.h"
#include "sql/select_plan_text.h"
#include "sql/where_optimiser.h"

namespace korvel {

namespace {

// Readies a SELECT over several tables for its walk by deciding where each part of WHERE is
// tested. BuildJoinPlan takes what can serve as links or as the join condition, and SplitAnd
// breaks up the rest. Parts that read the target of an outer join are held back for the
// combinations, while the others go to OptimizeWhere. What still has to be tested per combination
// is gathered in one expression and returned, after the join order is settled and the links are
// prepared.
bool IsAnd(const TExpToken& node) { return node.Kind == nkBinaryOperator && node.Code == ocAnd; }

void AddConditionLines(TDataQuery& query, const TExpToken& condition, const std::string& how) {
  query.AddPlanLine("The expression:");
  query.AddPlanLine("");
  query.AddPlanLine(ExpressionToSql(&condition));
  query.AddPlanLine("");
  query.AddPlanLine(how);
  query.AddPlanLine("");
}

}  // namespace

void SplitAnd(TExpTokenPtr node, std::vector<TExpTokenPtr>& parts) {
  // An AND that lacks a side is not taken apart and is kept whole as one part.
  if (IsAnd(*node) && node->Left() != nullptr && node->Right() != nullptr) {
    // Both sides are detached before the recursion, and the emptied AND node is freed on return.
    // (a AND b) AND c yields a, b, c.
    TExpTokenPtr left = node->TakeLeft();
    TExpTokenPtr right = node->TakeRight();
    SplitAnd(std::move(left), parts);
    SplitAnd(std::move(right), parts);
    return;
  }
  parts.push_back(std::move(node));
}

TExpTokenPtr PrepareJoinExecution(TDataQuery& query, TSelectRun& run) {
  for (TSelectSource& source : run.Sources) {
    TDataCursor& cursor = *source.Cursor;
    if (!cursor.FilterState().Filters.empty()) cursor.DropFilter(nullptr);
    if (cursor.RangeActive()) cursor.CancelKeyRange();
    cursor.SetIndexNumber(0);
  }
  run.Join.reset();
  TExpTokenPtr where;
  // Works on a copy, because the steps below take the tree apart and the query's own WHERE has to
  // be there for the next execution.
  if (query.where) {
    where = CopyExpression(query.where.get());
    TExpressionVerifier& verifier = query.Verifier();
    verifier.SetNameResolver(&run, &ResolveSourceColumn, query.FunctionTableBinder());
    verifier.VerifyExpression(*where, true, true);
    verifier.CheckConditionOperand(*where, true);
  }
  const bool planned = query.GeneratePlan();
  // Noted before BuildJoinPlan, which may use up the whole condition and leave where empty.
  const bool hadWhere = where != nullptr;
  // Copied whole for the plan's header, as the tree itself is about to lose parts.
  TExpTokenPtr whereHeader = hadWhere ? CopyExpression(where.get()) : nullptr;
  run.Join = BuildJoinPlan(query, run, where);
  TJoinPlan& joins = *run.Join;

  // A condition on the target of an outer join holds over the joined
  // rows (its rows of NULLs included): tested per combination, never a
  // filter of the table.
  std::vector<TExpTokenPtr> kept;
  std::vector<TExpTokenPtr> outer;
  if (where) {
    std::vector<TExpTokenPtr> parts;
    SplitAnd(std::move(where), parts);
    for (TExpTokenPtr& part : parts) {
      bool onOuter = false;
      // One outer target is enough to hold a part back. For A LEFT OUTER JOIN B, a test on A alone
      // goes to kept, and one on B, or on both, goes to outer.
      for (std::size_t t : TablesOfExpression(run, *part)) onOuter = onOuter || IsOuterJoinTarget(joins, t);
      (onOuter ? outer : kept).push_back(std::move(part));
    }
  }
  TExpTokenPtr scan;
  TExpTokenPtr keptWhere;
  for (TExpTokenPtr& part : kept) AndJoin(keptWhere, std::move(part));
  // The join order is chosen between the two passes: over the counts the
  // filters an index serves leave.
  bool ordered = false;
  if (keptWhere) {
    scan = OptimizeWhere(query, run, *keptWhere, [&] {
      OptimizeJoinOrder(query, run);
      ordered = true;
    });
  } else if (hadWhere && planned) {
    AddWhereHeader(query, *whereHeader);
  }
  for (TExpTokenPtr& part : outer) {
    if (planned) {
      const std::vector<std::size_t> tables = TablesOfExpression(run, *part);
      const TSourceTable& table = *run.Sources[tables.empty() ? 0 : tables.front()].Table;
      AddConditionLines(query, *part,
                        "will be applied to each candidate row in the result set as the result set "
                        "is generated due to the " +
                            table.TableName + " table (" + table.Alias +
                            ") being the target of an OUTER join");
    }
    AndJoin(scan, std::move(part));
  }
  if (joins.JoinCondition) {
    if (planned) {
      query.AddPlanLine("Scan Expression Execution");
      query.AddPlanLine(RepeatText('-', 25));
      query.AddPlanLine("");
      AddConditionLines(query, *joins.JoinCondition,
                        "is UN-OPTIMIZED and will be applied to each candidate row in the result "
                        "set as the result set is generated");
    }
    // A copy is joined in, so the plan keeps its own JoinCondition.
    AndJoin(scan, CopyExpression(joins.JoinCondition.get()));
  }
  // Reached unordered when there was no kept condition or the callback was not run, so the
  // ordering still happens before the links are prepared for it.
  if (!ordered) OptimizeJoinOrder(query, run);
  PrepareJoinLinks(query, run);
  return scan;
}

}  // namespace korvel
