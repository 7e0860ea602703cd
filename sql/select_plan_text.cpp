// The plan text of a SELECT over one table.

#include "sql/select_plan_text.h"

#include "cursor/core/data_cursor.h"
#include "cursor/filters/filter.h"
#include "expressions/prepare.h"
#include "foundation/sql_literals.h"
#include "sql/data_query.h"
#include "sql/grouping.h"
#include "sql/plan_text.h"

namespace korvel {

namespace {

// Gives the wording the WHERE lines share, name first and alias in brackets: a table ORDERS with
// alias O reads "ORDERS table (O)". source.Table is read without a null test, so the source must
// already be bound to its table.
std::string TableText(const TSelectSource& source) {
  return source.Table->TableName + " table (" + source.Table->Alias + ")";
}

// Shared by the live and the canned path of AddResultSetGeneration, which take the slot from
// different places. Slot 0 is the primary index, and GetIndexDef is asked for a name only once
// natural order and slot 0 are ruled out.
void AddOrderedByIndex(TDataQuery& query, const TDataCursor& cursor, std::uint8_t slot,
                       const std::string& tableName) {
  if (slot == kNaturalOrderSlot) {
    query.AddPlanLine("Result set will be in physical record order for the table " + tableName);
  } else if (slot == 0) {
    query.AddPlanLine("Result set will be ordered by the primary index for the table " + tableName);
  } else {
    query.AddPlanLine("Result set will be ordered by the secondary index " +
                      cursor.GetIndexDef(slot).Name + " for the table " + tableName);
  }
}

}  // namespace

void AddTablesInvolved(TDataQuery& query, TSelectRun& run) {
  query.AddPlanLine("Tables Involved");
  // The rule is as long as the heading above it, 15 characters here; change the two together. The
  // other section headings follow the same pattern with 21 and 22.
  query.AddPlanLine(RepeatText('-', 15));
  query.AddPlanLine("");
  for (TSelectSource& source : run.Sources) {
    TDataCursor& cursor = *source.Cursor;
    // The row count is asked of the cursor as the plan is written, so it shows the table as it
    // stands at that moment.
    query.AddPlanLine(source.Table->TableName + " (" + source.Table->Alias + ") table opened " +
                      (cursor.Exclusive() ? "exclusive" : "shared") + ", has " +
                      std::to_string(cursor.GetRecordCount()) + " rows");
  }
  query.AddPlanLine("");
}

// Leaves by one of four ways: identity, live, grouped, or the plain canned result at the end. Each
// path adds its own closing blank line, so a new early return must add one too.
void AddResultSetGeneration(TDataQuery& query, const TSelectRun& run) {
  const TSelectPlan& plan = run.Plan();
  query.AddPlanLine("Result Set Generation");
  query.AddPlanLine(RepeatText('-', 21));
  query.AddPlanLine("");
  if (plan.Identity) {
    query.AddPlanLine("Result set will be canned");
    query.AddPlanLine("Result set will consist of one or more rows");
    query.AddPlanLine("");
    return;
  }
  // Taken only after the identity case has returned, because front() needs at least one source.
  const TSelectSource& source = run.Sources.front();
  const std::string& tableName = source.Table->TableName;
  if (plan.Live) {
    query.AddPlanLine("Result set will be live");
    query.AddPlanLine("Result set will consist of one or more rows");
    // A live result is the source cursor itself, so its order is that of the index active on the
    // cursor now. The canned path below uses the slot chosen in the plan instead.
    AddOrderedByIndex(query, *source.Cursor, source.Cursor->IndexSlot(), tableName);
    query.AddPlanLine("");
    return;
  }
  query.AddPlanLine("Result set will be canned");
  // True means the grouping code has described the rows itself, so the DISTINCT and ordering lines
  // below are passed over.
  if (AddGroupingLines(query, run)) {
    query.AddPlanLine("");
    return;
  }
  if (query.distinct) {
    query.AddPlanLine("Result set will consist of one or more distinct rows");
    query.AddPlanLine(
        "Duplicate result set rows will be removed using a temporary index on all of the result "
        "set columns");
  } else {
    query.AddPlanLine("Result set will consist of one or more rows");
  }
  // An index that already gives the order wins over the list of order columns. With neither, no
  // ordering line is written at all.
  if (plan.OrderByIndex) {
    AddOrderedByIndex(query, *source.Cursor, plan.OrderIndexSlot, tableName);
  } else if (!plan.Order.empty()) {
    query.AddPlanLine(std::string("Result set will be ordered by the following column(s) using a ") +
                      (query.orderByNoCase ? "case-insensitive" : "case-sensitive") +
                      " temporary index:");
    // Columns past kMaxResultOrderKeys are left out of the list, so the text can be shorter than
    // plan.Order.
    const std::size_t keys = std::min(plan.Order.size(), kMaxResultOrderKeys);
    for (std::size_t i = 0; i < keys; ++i) {
      const TResultOrderItem& item = plan.Order[i];
      // Column counts from 1 while Columns counts from 0: column 3 reads Columns[2]. A 0 here
      // would index far outside the vector.
      query.AddPlanLine(plan.Columns[static_cast<std::size_t>(item.Column - 1)].Name +
                        (item.Descending ? " DESC" : " ASC"));
    }
  }
  if (!query.setOperationBlocks.empty()) AddSetOperationLine(query);
  query.AddPlanLine("");
}

// The two notes are tested separately, so a WHERE with both a TEXTSEARCH and a NOT gets both, each
// followed by its own blank line.
void AddWhereHeader(TDataQuery& query, const TExpToken& where) {
  query.AddPlanLine("WHERE Clause Execution");
  query.AddPlanLine(RepeatText('-', 22));
  query.AddPlanLine("");
  if (ContainsTextSearch(&where)) {
    query.AddPlanLine(
        "NOTE: Optimized TEXTSEARCH() conditions do not use statistics and will show zero (0) for "
        "any I/O costs");
    query.AddPlanLine("");
  }
  if (ContainsNotOperator(&where)) {
    query.AddPlanLine(
        "NOTE: Using a NOT operator will force an optimized condition to be partially-optimized "
        "due to the need for an additional record scan to remove deleted records");
    query.AddPlanLine("");
  }
}

namespace {

// The figures come from root and the text from shown, which lets the plan print a condition in one
// form and rate it in another. MatchCount and Cost are read as they stand in root, so it must have
// been rated before this call.
void AddRatedLines(TDataQuery& query, const TSelectSource& source, const TExpToken& root,
                   const TExpToken& shown, bool reordered, std::uint8_t level) {
  query.AddPlanLine("The expression:");
  query.AddPlanLine("");
  query.AddPlanLine(ExpressionToSql(&shown));
  query.AddPlanLine("");
  query.AddPlanLine(std::string(reordered ? "has been rewritten and is " : "is ") +
                    OptimizationLevelText(level) + ", covers " +
                    std::to_string(root.MatchCount) + " rows or index keys, costs " +
                    std::to_string(root.Cost) + " bytes, and will be applied to the " +
                    TableText(source) + " before any joins");
  query.AddPlanLine("");
}

}  // namespace

// Without a shown expression the filter's own tree is printed. The counts, cost and level are the
// filter's in both cases, and filter.Expression must not be null.
void AddFilterLines(TDataQuery& query, const TSelectSource& source, const TFilter& filter,
                    const TExpToken* shown) {
  const TExpToken& root = *filter.Expression;
  AddRatedLines(query, source, root, shown != nullptr ? *shown : root, filter.Reordered, filter.OptimizeLevel);
}

void AddKeySetLines(TDataQuery& query, const TSelectSource& source, const TExpToken& condition,
                    const TKeySetChoice& keys) {
  // Rated as a filter of the list is, figures included.
  TDataCursor& cursor = *source.Cursor;
  // The key list is prepared against the source cursor, with the table's own locale, so that it
  // can be rated like an expression over that table's columns.
  TEvaluationContext context;
  context.Owner = &cursor;
  context.ColumnReader = &TDataCursor::LoadColumnValueForFilter;
  context.Locale = static_cast<std::uint32_t>(cursor.GetTableLocale());
  TExpTokenPtr rated = PrepareExpression(keys.List.get(), context, TPrepareOptions{});
  // Must run before the lines are added: the rows covered and the cost are then read from this
  // same tree.
  const std::uint8_t level = cursor.OptimizeFilterExpression(*rated, true);
  // The figures are those of the key list, but the text is the condition as written, hence false
  // for reordered.
  AddRatedLines(query, source, *rated, condition, false, level);
}

// Nothing is rated here: the level is fixed at 2, the cost is a literal 0, and the row figure is
// the KeyCount already found for the range. A range of 12 keys reads "covers 12 rows or index
// keys, costs 0 bytes".
void AddKeyRangeLines(TDataQuery& query, const TSelectSource& source, const TExpToken& condition,
                      const TKeyRangeChoice& range) {
  query.AddPlanLine("The expression:");
  query.AddPlanLine("");
  query.AddPlanLine(ExpressionToSql(&condition));
  query.AddPlanLine("");
  query.AddPlanLine("is " + OptimizationLevelText(2) + ", covers " +
                    std::to_string(range.KeyCount) +
                    " rows or index keys, costs 0 bytes, and will be applied to the " +
                    TableText(source) + " before any joins");
  const TDataCursor& cursor = *source.Cursor;
  query.AddPlanLine(range.Slot == 0 ? std::string("as a key range of the primary index")
                                    : "as a key range of the secondary index " +
                                          cursor.GetIndexDef(range.Slot).Name);
  query.AddPlanLine("");
}

// Uses level 0 and gives no count or cost, since the condition is tested on candidate rows during
// generation instead of selecting them beforehand.
void AddScanLines(TDataQuery& query, const TSelectSource& source, const TExpToken& condition) {
  query.AddPlanLine("The expression:");
  query.AddPlanLine("");
  query.AddPlanLine(ExpressionToSql(&condition));
  query.AddPlanLine("");
  query.AddPlanLine("is " + OptimizationLevelText(0) +
                    " and will be applied to each candidate row in the " + TableText(source) +
                    " as the result set is generated");
  query.AddPlanLine("");
}

}  // namespace korvel
