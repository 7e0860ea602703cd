// The WHERE optimiser: AND parts as filters of their table or tests of
// each row, in two passes, with the cost rule between tables.

#include "sql/where_optimiser.h"

#include <set>
#include <utility>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/filters/filter.h"
#include "expressions/prepare.h"
#include "foundation/native_value.h"
#include "sql/plan_text.h"
#include "sql/data_query.h"
#include "sql/select_plan_text.h"
#include "sql/sub_query.h"

namespace korvel {

namespace {

bool IsAnd(const TExpToken& node) { return node.Kind == nkBinaryOperator && node.Code == ocAnd; }

// The AND parts of a tree, left to right; the first AND node is kept
// (childless) as the pattern for joining parts again.
void SplitAnd(TExpTokenPtr tree, std::vector<TExpTokenPtr>& parts, TExpTokenPtr& pattern) {
  std::vector<TExpTokenPtr> work;
  work.push_back(std::move(tree));
  while (!work.empty()) {
    TExpTokenPtr node = std::move(work.back());
    work.pop_back();
    if (!IsAnd(*node) || node->Left() == nullptr || node->Right() == nullptr) {
      parts.push_back(std::move(node));
      continue;
    }
    TExpTokenPtr left = node->TakeLeft();
    TExpTokenPtr right = node->TakeRight();
    if (!pattern) pattern = std::move(node);
    work.push_back(std::move(right));
    work.push_back(std::move(left));
  }
}

TExpTokenPtr JoinAnd(std::vector<TExpTokenPtr> parts, const TExpToken* pattern) {
  TExpTokenPtr result;
  for (TExpTokenPtr& part : parts) {
    if (!result) {
      result = std::move(part);
      continue;
    }
    TExpTokenPtr node = NewExpToken(nkBinaryOperator, ocAnd, "AND");
    if (pattern != nullptr) {
      node->Assign(*pattern);
    } else {
      node->DataType = dtBoolean;
      node->SetSize(2);
    }
    node->SetLeft(std::move(result));
    node->SetRight(std::move(part));
    result = std::move(node);
  }
  return result;
}

struct TRatedPart {
  TExpTokenPtr Condition;
  // The condition as written when Condition is its IN-list form.
  TExpTokenPtr Shown;
  std::uint8_t Level = 0;
  // No column at all: tested (once) with the rows, never scanned as a filter.
  bool Constant = false;
  // Reads the current row of the sources (a correlated sub-query): tested
  // per row, never a filter, which would see other records.
  bool PerRow = false;
};

// One table's parts, rated.
struct TTableParts {
  TSelectSource* Source = nullptr;
  std::vector<TRatedPart> Parts;
  TExpTokenPtr Pattern;
};

TExpTokenPtr Prepare(TSelectSource& source, const TExpToken& condition);

void RateParts(TTableParts& table, TExpTokenPtr prepared, bool live) {
  std::vector<TExpTokenPtr> parts;
  SplitAnd(std::move(prepared), parts, table.Pattern);
  for (TExpTokenPtr& part : parts) {
    TRatedPart rated;
    if (!live && HoldsCorrelatedSubQuery(*part)) {
      rated.PerRow = true;
      rated.Condition = std::move(part);
      table.Parts.push_back(std::move(rated));
      continue;
    }
    // "column IN (SELECT ...)" as the list of the nested result's values
    // when an index of the column answers it: one key per value instead of
    // a probe of the result for every record.
    if (TExpTokenPtr keys = live ? nullptr : KeySetCondition(*part)) {
      TExpTokenPtr list = Prepare(*table.Source, *keys);
      if (table.Source->Cursor->OptimizeFilterExpression(*list, false) != 0) {
        rated.Shown = std::move(part);
        part = std::move(list);
      }
    }
    rated.Constant = !live && !ContainsFieldReference(part.get());
    rated.Level = live ? 2
                  : rated.Constant ? 0
                                   : table.Source->Cursor->OptimizeFilterExpression(*part, false);
    rated.Condition = std::move(part);
    table.Parts.push_back(std::move(rated));
  }
}

TFilter* MakeFilter(TDataCursor& cursor, TExpTokenPtr condition) {
  return cursor.AddFilter(nullptr, "", false, false, true, false, nullptr, true, condition.release());
}

void KeepFilter(TDataQuery& query, TSelectSource& source, TFilter& filter, TFilterCosts& costs,
                const TExpToken* shown = nullptr) {
  costs.Made = true;
  costs.Total += filter.Expression->Cost;
  if (query.GeneratePlan()) AddFilterLines(query, source, filter, shown);
  source.Cursor->ActivateFilter(&filter);
}

// Pass 1: what an index answers becomes a filter.
void FirstPass(TDataQuery& query, TTableParts& table, TFilterCosts& costs) {
  for (TRatedPart& part : table.Parts) {
    if (part.Level == 0 || !part.Condition) continue;
    TFilter* filter = MakeFilter(*table.Source->Cursor, std::move(part.Condition));
    KeepFilter(query, *table.Source, *filter, costs, part.Shown.get());
  }
}

// Pass 2: what no index helps is tested per row, or (several tables) made
// a filter when its scan costs no more than the filters so far.
void SecondPass(TDataQuery& query, TTableParts& table, bool joins, TFilterCosts& costs,
                std::vector<TExpTokenPtr>& scan) {
  TDataCursor& cursor = *table.Source->Cursor;
  for (TRatedPart& part : table.Parts) {
    if (!part.Condition) continue;
    if (joins && !part.Constant && !part.PerRow) {
      TExpTokenPtr copy = CopyExpression(part.Condition.get());
      TFilter* filter = MakeFilter(cursor, std::move(part.Condition));
      const std::int64_t cost = filter->Expression->Cost;
      if (!costs.Made || cost <= costs.Total) {
        KeepFilter(query, *table.Source, *filter, costs);
        continue;
      }
      cursor.DropFilter(filter, true);
      part.Condition = std::move(copy);
    }
    if (query.GeneratePlan()) AddScanLines(query, *table.Source, *part.Condition);
    scan.push_back(std::move(part.Condition));
  }
}

TExpTokenPtr Prepare(TSelectSource& source, const TExpToken& condition) {
  TDataCursor& cursor = *source.Cursor;
  TEvaluationContext context;
  context.Owner = &cursor;
  context.ColumnReader = &TDataCursor::LoadColumnValueForFilter;
  context.Locale = static_cast<std::uint32_t>(cursor.GetTableLocale());
  return PrepareExpression(&condition, context, TPrepareOptions{});
}

// The sources whose columns a condition reads (by the cursors its column
// nodes are bound to).
std::set<std::size_t> SourcesOf(const TSelectRun& run, const TExpToken& root) {
  std::set<std::size_t> found;
  std::vector<const TExpToken*> stack{&root};
  while (!stack.empty()) {
    const TExpToken* node = stack.back();
    stack.pop_back();
    if (node->Kind == nkColumnName && node->Owner != nullptr) {
      for (std::size_t i = 0; i < run.Sources.size(); ++i) {
        if (run.Sources[i].Cursor.get() == node->Owner) found.insert(i);
      }
    }
    if (node->Left() != nullptr) stack.push_back(node->Left());
    if (node->Right() != nullptr) stack.push_back(node->Right());
    for (int i = 0; i < node->ArgumentCount(); ++i) {
      if (node->GetArgument(i) != nullptr) stack.push_back(node->GetArgument(i));
    }
  }
  return found;
}

void AddRowConditionLines(TDataQuery& query, const TExpToken& condition) {
  query.AddPlanLine("Scan Expression Execution");
  query.AddPlanLine(RepeatText('-', 25));
  query.AddPlanLine("");
  query.AddPlanLine("The expression:");
  query.AddPlanLine("");
  query.AddPlanLine(ExpressionToSql(&condition));
  query.AddPlanLine("");
  query.AddPlanLine(
      "is UN-OPTIMIZED and will be applied to each candidate row in the result set as the result "
      "set is generated");
  query.AddPlanLine("");
}

}  // namespace

TExpTokenPtr OptimizeTableCondition(TDataQuery& query, TSelectSource& source,
                                    TExpTokenPtr prepared, bool live, bool joins,
                                    TFilterCosts& costs) {
  TTableParts table;
  table.Source = &source;
  RateParts(table, std::move(prepared), live);
  FirstPass(query, table, costs);
  std::vector<TExpTokenPtr> scan;
  SecondPass(query, table, joins, costs, scan);
  return JoinAnd(std::move(scan), table.Pattern.get());
}

TExpTokenPtr OptimizeWhere(TDataQuery& query, TSelectRun& run, const TExpToken& verified,
                           const std::function<void()>& between) {
  if (query.GeneratePlan()) AddWhereHeader(query, verified);
  std::vector<TExpTokenPtr> parts;
  TExpTokenPtr pattern;
  SplitAnd(CopyExpression(&verified), parts, pattern);
  std::vector<TTableParts> tables(run.Sources.size());
  std::vector<TExpTokenPtr> byTable(run.Sources.size());
  std::vector<TExpTokenPtr> rowParts;
  for (TExpTokenPtr& part : parts) {
    const std::set<std::size_t> sources = SourcesOf(run, *part);
    if (sources.size() != 1 || HoldsCorrelatedSubQuery(*part)) {
      rowParts.push_back(std::move(part));
      continue;
    }
    const std::size_t at = *sources.begin();
    std::vector<TExpTokenPtr> two;
    if (byTable[at]) two.push_back(std::move(byTable[at]));
    two.push_back(std::move(part));
    byTable[at] = JoinAnd(std::move(two), pattern.get());
  }
  const bool joins = run.Sources.size() > 1;
  TFilterCosts costs;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    tables[i].Source = &run.Sources[i];
    if (byTable[i]) RateParts(tables[i], Prepare(run.Sources[i], *byTable[i]), false);
  }
  for (TTableParts& table : tables) FirstPass(query, table, costs);
  if (between) between();
  std::vector<TExpTokenPtr> scan;
  for (TTableParts& table : tables) SecondPass(query, table, joins, costs, scan);
  if (!rowParts.empty()) {
    TExpTokenPtr rows = JoinAnd(std::move(rowParts), pattern.get());
    if (query.GeneratePlan()) AddRowConditionLines(query, *rows);
    scan.push_back(std::move(rows));
  }
  return JoinAnd(std::move(scan), pattern.get());
}

}  // namespace korvel
