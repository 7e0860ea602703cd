// Aggregates, GROUP BY and HAVING: preparation and the grouped generator.

#include "sql/grouping.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "cursor/core/data_cursor.h"
#include "expressions/evaluator.h"
#include "expressions/expression_verifier.h"
#include "expressions/prepare.h"
#include "foundation/locale_collation.h"
#include "foundation/native_value.h"
#include "sql/aggregates.h"
#include "sql/column_readers.h"
#include "sql/data_query.h"
#include "sql/dml_support.h"
#include "sql/join_plan.h"
#include "sql/result_columns.h"
#include "sql/run/select_generators.h"

namespace korvel {

namespace {

bool SameName(std::string_view a, std::string_view b) { return CompareNames(a, b) == 0; }

// The test relies on the aggregate codes lying in one run from fcSum to fcStdDev. A new aggregate
// must fall inside that run and also get a case in KindOfCode.
bool IsAggregateCall(const TExpToken& node) {
  return node.Kind == nkFunctionName && node.Code >= fcSum && node.Code <= fcStdDev;
}

// Any code without a case comes out as standard deviation, so call this only for nodes that passed
// IsAggregateCall.
TAggregateKind KindOfCode(TExpCode code) {
  switch (code) {
    case fcSum: return TAggregateKind::kSum;
    case fcRunSum: return TAggregateKind::kRunSum;
    case fcCount: return TAggregateKind::kCount;
    case fcMin: return TAggregateKind::kMin;
    case fcMax: return TAggregateKind::kMax;
    case fcAvg: return TAggregateKind::kAvg;
    default: return TAggregateKind::kStdDev;
  }
}

// COUNT() without an argument counts as COUNT(*). Its argument 0 may therefore be null, and the
// row loop in GenerateGroupedRows must not evaluate it.
bool IsCountStar(const TExpToken& call) {
  const TExpToken* argument = call.GetArgument(0);
  return call.Code == fcCount &&
         (argument == nullptr || (argument->Kind == nkColumnName && argument->ColumnName == "*"));
}

// Every node of a tree with its children, depth first (trees may be deep:
// a stack, no recursion).
template <class Visit>
void VisitNodes(TExpToken& root, const Visit& visit) {
  // Children are pushed in reverse, so the left one is visited first, then the right one, then the
  // arguments in order. They are read after visit returns, and a false answer skips them, which
  // lets a visitor replace a node's arguments without walking into the new ones.
  std::vector<TExpToken*> stack{&root};
  while (!stack.empty()) {
    TExpToken* node = stack.back();
    stack.pop_back();
    if (!visit(*node)) continue;
    for (int i = node->ArgumentCount() - 1; i >= 0; --i) {
      if (node->GetArgument(i) != nullptr) stack.push_back(node->GetArgument(i));
    }
    if (node->Right() != nullptr) stack.push_back(node->Right());
    if (node->Left() != nullptr) stack.push_back(node->Left());
  }
}

bool IsAggregateColumn(const TResultColumn& column) {
  return column.Aggregate != TAggregateKind::kNone || column.HasAggregates;
}

// A column that would show one source row's value: a plain column, or an
// expression over columns.
bool IsPlainColumn(const TResultColumn& column) {
  // A calculated column without field references, such as a literal, is neither plain nor
  // aggregate. It may stand beside COUNT(*) without a GROUP BY.
  if (IsAggregateColumn(column)) return false;
  return !column.Calculated || ContainsFieldReference(column.Expression.get());
}

[[noreturn]] void RaiseAt(TDataQuery& query, const TExpToken& node, const std::string& message) {
  query.Verifier().RaiseErrorAt(message, node.Line, node.Column);
}

// Turns one GROUP BY item, a number or a name, into a select-list column number counted from 1; an
// item that fits no column raises at its own token.
std::int32_t ResolveGroupItem(TDataQuery& query, const TSelectRun& run, const TOrderItem& item) {
  const TSelectPlan& plan = run.Plan();
  TExpressionVerifier& verifier = query.Verifier();
  const TExpToken& token = *item.Token;
  std::int32_t number = 0;
  if (item.ColumnName.empty()) {
    number = item.ColumnNumber;
    // Numbers start at 1 while plan.Columns starts at 0: with three columns, 1 to 3 are accepted
    // and read elements 0 to 2, while 0 and 4 raise.
    if (number < 1 || number > static_cast<std::int32_t>(plan.Columns.size())) {
      verifier.RaiseExpected(token, "column number");
    }
    if (plan.Columns[static_cast<std::size_t>(number - 1)].DataType == dtBlob) {
      RaiseAt(query, token, "Invalid GROUP BY BLOB column number");
    }
  } else {
    // The first matching column wins. An unqualified name matches a source column name or a result
    // name, while a qualified one needs a column that is not calculated. Aggregates match by
    // result name on purpose: with SUM(Qty) AS Total, GROUP BY Total is found here and then
    // refused below with the aggregate message.
    for (const TResultColumn& column : plan.Columns) {
      const bool aggregate = column.Aggregate != TAggregateKind::kNone;
      const bool match =
          item.TableName.empty()
              ? (!aggregate && SameName(column.SourceColumnName, item.ColumnName)) ||
                    SameName(column.Name, item.ColumnName)
              : !column.Calculated && SameName(column.TableAlias, item.TableName) &&
                    SameName(column.SourceColumnName, item.ColumnName);
      if (match) {
        number = column.Number;
        break;
      }
    }
    if (number == 0) verifier.RaiseExpected(token, "column name");
    if (plan.Columns[static_cast<std::size_t>(number - 1)].DataType == dtBlob) {
      RaiseAt(query, token, "Invalid GROUP BY BLOB column name");
    }
  }
  if (IsAggregateColumn(plan.Columns[static_cast<std::size_t>(number - 1)])) {
    RaiseAt(query, token, "Invalid use of aggregate function(s) in the GROUP BY clause");
  }
  return number;
}

// ---- HAVING against the result row.

struct THavingScope {
  TDataQuery* Query = nullptr;
  TSelectRun* Run = nullptr;
  TDataCursor* Result = nullptr;  // nullptr while only checking
};

// Finds the select-list column a HAVING name refers to, or null. A qualified name matches by table
// alias and source column only; an unqualified one also matches the result name, which is how an
// aggregate column is reached. The first match wins.
const TResultColumn* FindResultColumn(const TSelectRun& run, const TExpToken& node) {
  const TSelectPlan& plan = run.Plan();
  const std::string& name = node.ColumnName.empty() ? node.Text : node.ColumnName;
  for (const TResultColumn& column : plan.Columns) {
    const bool aggregate = column.Aggregate != TAggregateKind::kNone;
    if (!node.TableQualifier.empty()) {
      if (!column.Calculated && SameName(column.TableAlias, node.TableQualifier) &&
          SameName(column.SourceColumnName, name)) {
        return &column;
      }
      continue;
    }
    if ((!aggregate && !column.Calculated && SameName(column.SourceColumnName, name)) ||
        SameName(column.Name, name)) {
      return &column;
    }
  }
  return nullptr;
}

// The verifier calls this for names in HAVING. It binds the node to the column's number and type
// in the result row, so HAVING reads the grouped row and not a source row.
bool ResolveHavingColumn(void* data, TExpToken& node) {
  auto& scope = *static_cast<THavingScope*>(data);
  const TResultColumn* column = FindResultColumn(*scope.Run, node);
  // A nested block's HAVING may name a column of a block around it.
  if (column == nullptr) return BindOuterColumn(*scope.Run, node);
  node.FieldNumber = static_cast<std::int16_t>(column->Number);
  node.DataType = column->DataType;
  node.SubType = column->SubType;
  node.SetSize(column->Size);
  node.Scale = column->Scale;
  // Null during the check at preparation; on execution the node belongs to the result cursor.
  node.Owner = scope.Result;
  return true;
}

// The HAVING tree with each aggregate call reading its select-list column.
TExpTokenPtr BindHaving(THavingScope& scope) {
  TDataQuery& query = *scope.Query;
  // Binding rewrites the tree, so it works on a copy. query.having stays as written for the next
  // execution and for the plan text.
  TExpTokenPtr tree = CopyExpression(query.having.get());
  VisitNodes(*tree, [&](TExpToken& node) {
    if (!IsAggregateCall(node)) return true;
    // A call is matched to a select-list column by its SQL text, ignoring case. Only columns that
    // are an aggregate call themselves qualify, so HAVING SUM(Qty) > 10 raises when SUM(Qty)
    // stands in the select list only inside SUM(Qty) * 2.
    const std::string text = ExpressionToSql(&node);
    const TResultColumn* found = nullptr;
    for (const TResultColumn& column : scope.Run->Plan().Columns) {
      if (column.Aggregate == TAggregateKind::kNone) continue;
      const TExpToken* written = query.resultFields[column.ItemIndex]->Expression.get();
      if (SameName(ExpressionToSql(written), text)) {
        found = &column;
        break;
      }
    }
    if (found == nullptr) RaiseAt(query, node, "Expression in HAVING clause not found in source columns");
    TExpTokenPtr reference = NewExpToken(nkColumnName, 0, found->Name);
    reference->ColumnName = found->Name;
    reference->Line = node.Line;
    reference->Column = node.Column;
    // The call node stays and its argument becomes a reference to the column holding the finished
    // aggregate. Setting the count to 1 also gives a COUNT() written without an argument a place
    // for it.
    node.SetArgumentCount(1);
    node.SetArgument(0, std::move(reference));
    // False keeps the walk from entering the reference just made.
    return false;
  });
  TExpressionVerifier& verifier = query.Verifier();
  // The resolver must be in place before verification, since that is when the names, including the
  // references made above, are bound to the result row.
  verifier.SetNameResolver(&scope, &ResolveHavingColumn, query.FunctionTableBinder());
  verifier.VerifyExpression(*tree, true, true);
  verifier.CheckConditionOperand(*tree, true);
  return tree;
}

// ---- Groups.

// One aggregate of the select list: a column's own call, or a call inside
// an expression column.
struct TSlot {
  TExpToken* Call = nullptr;  // in the column's verified expression
  std::int32_t Column = 0;    // the column it fills; 0 for a call inside an expression
  bool CountStar = false;
  TAggregateKind Kind = TAggregateKind::kNone;
  std::uint8_t ResultType = 0;
  std::uint8_t ResultScale = 0;
};

struct TGroup {
  // The image of the result record. Its GROUP BY and other non-aggregate columns are filled when
  // the group starts; its aggregates are stored after the scan.
  std::vector<std::uint8_t> Row;
  // One running aggregate per slot, in the order of the slot list; the two are matched by position
  // throughout.
  std::vector<TAggregateValue> Values;
  // BLOB columns, written into the row only when it is stored: an open
  // buffer per waiting group would pass the cursor's limit.
  std::vector<TBlobColumnValue> Blobs;
};

// Lists the aggregate calls of the select list in column order. The slots point into the run's
// expressions, so those trees must outlive the slots.
std::vector<TSlot> CollectSlots(TSelectRun& run) {
  TSelectPlan& plan = run.Plan();
  std::vector<TSlot> slots;
  for (TResultColumn& column : plan.Columns) {
    if (!IsAggregateColumn(column)) continue;
    const bool direct = column.Aggregate != TAggregateKind::kNone;
    TExpToken& expression = run.Expression(column);
    VisitNodes(expression, [&](TExpToken& node) {
      if (!IsAggregateCall(node)) return true;
      TSlot slot;
      slot.Call = &node;
      // Only a call that is the whole column fills it directly. For SUM(Qty) the slot carries the
      // column number; for SUM(Qty) + 1 it carries 0, and the expression is evaluated later from
      // the finished value.
      slot.Column = direct && &node == &expression ? column.Number : 0;
      slot.CountStar = IsCountStar(node);
      slot.Kind = KindOfCode(node.Code);
      slot.ResultType = node.DataType;
      slot.ResultScale = node.Scale;
      slots.push_back(slot);
      // The walk does not go below a call, so a slot is not made for anything inside its argument.
      return false;
    });
  }
  return slots;
}

// A value node into the result record at the column's type (strings cut
// to the column's characters).
void StoreValue(TDataCursor& result, std::uint8_t* row, std::int32_t number, const TExpToken& node) {
  // NULL is stored as such before the type is looked at, since the value's bytes mean nothing
  // then.
  if (node.IsNull) {
    result.SetFieldValue(number, row, false, true, nullptr);
    return;
  }
  const FieldDescriptor& field = result.GetFieldDef(number).Descriptor;
  if (field.DataType == dtString) {
    // The length is bounded by both the value's size and the column's declared size, so a
    // 12-character text goes into a 10-character column as its first 10. The copy into a string
    // supplies the terminator the cursor call needs.
    const std::size_t length = strnlen(
        reinterpret_cast<const char*>(node.Value()),
        std::min<std::size_t>(static_cast<std::size_t>(std::max(node.DataSize(), 0)), field.DeclaredSize));
    const std::string text(reinterpret_cast<const char*>(node.Value()), length);
    result.SetFieldValue(number, row, false, true, text.c_str());
    return;
  }
  // The buffer is zeroed and at least 16 bytes long: a 4-byte field gives max(4, 8) + 8. A value
  // shorter than that is followed by zeros, and a longer one is cut to the buffer.
  std::vector<std::uint8_t> value(std::max<std::size_t>(field.StoredSize, 8) + 8, 0);
  std::memcpy(value.data(), node.Value(),
              std::min(value.size(), static_cast<std::size_t>(std::max(node.DataSize(), 0))));
  result.SetFieldValue(number, row, false, true, value.data());
}

// The group key: each GROUP BY value as the result record holds it.
void AppendKey(TDataCursor& result, const std::uint8_t* row, std::int32_t number,
               std::vector<std::uint8_t>& scratch, std::string& key) {
  // Equal keys mean the same group. They are compared byte by byte, so texts that differ in case
  // form separate groups.
  const FieldDescriptor& field = result.GetFieldDef(number).Descriptor;
  const std::size_t size = std::max<std::size_t>(field.StoredSize, 8) + 1;
  if (scratch.size() < size) scratch.resize(size);
  // Cleared for each value, so that bytes left by the previous column or row cannot enter the key.
  std::fill(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(size), 0);
  bool isNull = false;
  result.GetFieldValue(number, row, isNull, scratch.data());
  // The leading byte tells NULL from a value: NULL adds a single 0, while a number 0 or an empty
  // text adds a 1 followed by its bytes. NULLs therefore form one group of their own.
  key.push_back(isNull ? '\0' : '\1');
  if (isNull) return;
  std::size_t length = field.StoredSize;
  // Text goes in with its terminator, which marks where it ends. Without it the pairs ab, c and a,
  // bc would be harder to tell apart than by their own bytes; with it the first text ends after
  // two characters in one key and after one in the other.
  if (field.DataType == dtString) length = strnlen(reinterpret_cast<const char*>(scratch.data()), size) + 1;
  key.append(reinterpret_cast<const char*>(scratch.data()), length);
}


// The running totals of RUNSUM columns over the result in its primary
// order.
void ApplyRunningSums(TDataCursor& result, const TSelectRun& run, std::uint32_t locale) {
  // Replaces each group's own sum by the total so far. The totals run across all rows and are not
  // reset: sums of 10, 5 and 7 become 10, 15 and 22.
  const TSelectPlan& plan = run.Plan();
  std::vector<std::int32_t> columns;
  for (const TResultColumn& column : plan.Columns) {
    if (column.Aggregate == TAggregateKind::kRunSum) columns.push_back(column.Number);
  }
  if (columns.empty()) return;
  std::vector<TAggregateValue> totals;
  for (const std::int32_t number : columns) {
    const TResultColumn& column = plan.Columns[static_cast<std::size_t>(number - 1)];
    totals.emplace_back(TAggregateKind::kRunSum, column.DataType, column.Scale, locale);
  }
  std::vector<std::uint8_t> row(result.RecordSize(), 0);
  std::vector<std::uint8_t> scratch;
  TExpToken value;
  result.SetIndexNumber(0);
  result.SetToBegin();
  // The rows are rewritten while they are walked. A GROUP BY column cannot be an aggregate, so
  // this changes no grouping key.
  while (result.GetNextRecord(row.data()) == KORVEL_NONE) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const FieldDescriptor& field = result.GetFieldDef(columns[i]).Descriptor;
      const std::size_t size = std::max<std::size_t>(field.StoredSize, 8) + 1;
      scratch.assign(size + sizeof(TBcd), 0);
      bool isNull = false;
      result.GetFieldValue(columns[i], row.data(), isNull, scratch.data());
      value.DataType = field.DataType;
      value.Scale = static_cast<std::uint8_t>(field.StoredDecimals);
      value.IsNull = isNull;
      value.SetSize(static_cast<std::int32_t>(size));
      std::memcpy(value.Value(), scratch.data(), size);
      // Finish is asked after every row, not once at the end, and the same total goes on
      // collecting with the next row.
      totals[i].Add(value);
      totals[i].Finish(value);
      StoreValue(result, row.data(), columns[i], value);
    }
    result.ModifyRecord(row.data(), true, true, false);
  }
}

}  // namespace

void TGroupingPlan::CheckInvariants(const TSelectPlan& plan) const {
  // The two states exclude each other: either SingleRow is set and there are no group columns, or
  // it is clear and there is at least one.
  if (SingleRow != GroupColumns.empty()) {
    throw std::logic_error("grouping: a single grouped row has no GROUP BY columns, groups have some");
  }
  for (const std::int32_t number : GroupColumns) {
    if (number < 1 || number > static_cast<std::int32_t>(plan.Columns.size())) {
      throw std::logic_error("grouping: GROUP BY column out of range");
    }
    if (IsAggregateColumn(plan.Columns[static_cast<std::size_t>(number - 1)])) {
      throw std::logic_error("grouping: GROUP BY column is an aggregate");
    }
  }
}

void PrepareGrouping(TDataQuery& query, TSelectRun& run) {
  TSelectPlan& plan = run.Plan();
  // A null Grouping marks an ungrouped query for GroupOrder and AddGroupingLines, so the result of
  // an earlier preparation is dropped before any early return.
  plan.Grouping.reset();
  const TResultColumn* firstAggregate = nullptr;
  bool plain = false;
  bool runSum = false;
  // Constant columns set neither flag. SELECT 'x', COUNT(*) therefore needs no GROUP BY, while
  // SELECT Name, COUNT(*) raises below.
  for (const TResultColumn& column : plan.Columns) {
    if (IsAggregateColumn(column)) {
      if (firstAggregate == nullptr) firstAggregate = &column;
      runSum = runSum || column.Aggregate == TAggregateKind::kRunSum;
    } else if (IsPlainColumn(column)) {
      plain = true;
    }
  }
  // Checked before the early return, so HAVING without GROUP BY raises even when the select list
  // has no aggregate.
  if (!query.hasGroupBy && query.having) {
    RaiseAt(query, *query.having, "A GROUP BY clause must exist in order to use the HAVING clause");
  }
  if (!query.hasGroupBy && firstAggregate == nullptr) return;
  // firstAggregate cannot be null here: without GROUP BY, a null one has already returned above.
  // The error points at that first aggregate's select item.
  if (!query.hasGroupBy && plain) {
    RaiseAt(query, *query.resultFields[firstAggregate->ItemIndex]->Expression,
            "Invalid use of aggregate function(s), the necessary GROUP BY clause is missing");
  }
  // Grouped rows are distinct by their keys already.
  query.distinct = false;
  auto grouping = std::make_unique<TGroupingPlan>();
  grouping->HasRunSum = runSum;
  if (!query.hasGroupBy) {
    grouping->SingleRow = true;
  } else {
    // The element at the index of the limit is the first item too many, so the error points at it.
    if (query.groupByFields.size() > kMaxResultColumns) {
      RaiseAt(query, *query.groupByFields[kMaxResultColumns]->Token,
              "Maximum number of GROUP BY columns (" + std::to_string(kMaxResultColumns) +
                  ") exceeded");
    }
    for (const auto& item : query.groupByFields) {
      grouping->GroupColumns.push_back(ResolveGroupItem(query, run, *item));
    }
  }
  plan.Grouping = std::move(grouping);
  if (query.having) {
    // Checked now, bound to the result cursor on each execution.
    THavingScope scope{&query, &run, nullptr};
    (void)BindHaving(scope);
  }
}

// Gives the GROUP BY columns in the order they are written, all ascending. GROUP BY 2, 1, 2 gives
// 2 and then 1. An ungrouped query or a single grouped row gives an empty list.
std::vector<TResultOrderItem> GroupOrder(const TSelectRun& run) {
  const TSelectPlan& plan = run.Plan();
  std::vector<TResultOrderItem> order;
  if (!plan.Grouping) return order;
  for (const std::int32_t number : plan.Grouping->GroupColumns) {
    // A column grouped twice keys once.
    if (std::none_of(order.begin(), order.end(),
                     [&](const TResultOrderItem& item) { return item.Column == number; })) {
      order.push_back({number, false});
    }
  }
  return order;
}

void AddSetOperationLine(TDataQuery& query) {
  query.AddPlanLine(
      "Result set will be merged with another result set by the UNION, INTERSECT, or EXCEPT "
      "operations, and any distinct merging will use a temporary index");
}

// False means the query is not grouped and no line was added. True means the lines about grouping,
// HAVING, order and set operations are complete.
bool AddGroupingLines(TDataQuery& query, const TSelectRun& run) {
  const TSelectPlan& plan = run.Plan();
  if (!plan.Grouping) return false;
  if (plan.Grouping->SingleRow) {
    query.AddPlanLine("Result set will consist of one grouped row");
  } else {
    query.AddPlanLine("Result set will consist of one or more grouped rows");
    query.AddPlanLine(
        "Result set will be grouped by the following column(s) using a temporary index:");
    for (const TResultOrderItem& item : GroupOrder(run)) {
      query.AddPlanLine(plan.Columns[static_cast<std::size_t>(item.Column - 1)].Name);
    }
    // HAVING is described only in this branch, because PrepareGrouping refuses it without GROUP
    // BY.
    if (query.having) {
      query.AddPlanLine("The expression:");
      query.AddPlanLine(ExpressionToSql(query.having.get()));
      query.AddPlanLine(
          "will be applied to each grouped row in the result set after the result set is "
          "generated");
    }
  }
  if (!plan.Order.empty()) {
    query.AddPlanLine(std::string("Result set will be ordered by the following column(s) using a ") +
                      (query.orderByNoCase ? "case-insensitive" : "case-sensitive") +
                      " temporary index:");
    for (const TResultOrderItem& item : plan.Order) {
      query.AddPlanLine(plan.Columns[static_cast<std::size_t>(item.Column - 1)].Name +
                        (item.Descending ? " DESC" : " ASC"));
    }
  } else if (!plan.Grouping->SingleRow) {
    query.AddPlanLine("Result set will be ordered by the temporary index created for the grouping");
  }
  if (!query.setOperationBlocks.empty()) AddSetOperationLine(query);
  return true;
}

void KeepFirstRows(TDataCursor& result, std::int32_t n) {
  std::vector<std::uint8_t> row(result.RecordSize(), 0);
  // Rows are removed from the end of the cursor's current order, so that order decides which ones
  // stay: five rows with n = 3 lose the last two. A negative n empties the table. The position is
  // set anew after each deletion, and a failed read ends the loop, which would otherwise not
  // finish.
  while (result.VisibleRecordCount() > std::max(n, 0)) {
    result.SetToEnd();
    if (result.GetPriorRecord(row.data()) != KORVEL_NONE) break;
    result.DeleteRecord(row.data(), false);
  }
}

namespace {

// The index that answers MIN or MAX of one plain column standing alone in
// the select list, when the cursor's filters hold the whole WHERE: one
// whose first key field is the column, case-sensitive for a string (as the
// aggregate compares). None while a key range is set: it belongs to the
// current index.
std::optional<std::uint8_t> IndexAnsweringMinMax(const TSelectRun& run,
                                                 const std::vector<TSlot>& slots,
                                                 const TExpToken* scanCondition,
                                                 const TDataCursor& cursor) {
  // An empty result means the rows must be scanned. A remaining scan condition rules the index out
  // because its extreme row might fail that condition.
  const TSelectPlan& plan = run.Plan();
  if (scanCondition != nullptr || run.Sources.size() != 1 || plan.Columns.size() != 1 ||
      slots.size() != 1 || cursor.RangeActive()) {
    return std::nullopt;
  }
  const TSlot& slot = slots.front();
  // Slot column 0 is a call inside an expression, which this shortcut leaves to the scan, as it
  // does every aggregate other than MIN and MAX.
  if (slot.Column == 0 || (slot.Kind != TAggregateKind::kMin && slot.Kind != TAggregateKind::kMax)) {
    return std::nullopt;
  }
  // The argument must be a bare column of the table. For MIN(Price * 2) the index order says
  // nothing certain about the computed values.
  const TExpToken* argument = slot.Call->GetArgument(0);
  if (argument == nullptr || argument->Kind != nkColumnName || argument->FieldNumber <= 0) {
    return std::nullopt;
  }
  const std::int16_t field = argument->FieldNumber;
  std::uint8_t index = 0;
  if (!cursor.FindIndexForFields(1, &field, false, index)) return std::nullopt;
  return index;
}

// Walks the index from the end where the extreme lies (MIN from the lowest
// key, MAX from the highest; a descending first field swaps them) to the
// first row whose value is not NULL, and adds that value. The cursor's
// index is put back afterwards.
void AddMinMaxFromIndex(TSelectSource& source, TSlot& slot, std::uint8_t index,
                        TAggregateValue& value, std::uint32_t locale) {
  TDataCursor& cursor = *source.Cursor;
  // Remembered so that both the normal end and the catch block can put the caller's index back.
  const std::uint8_t previous = cursor.IndexSlot();
  const bool descending = cursor.GetIndexDef(index).FieldDescending[0] != 0;
  // With an ascending key, MIN gives true != false and walks forward, and MAX gives false != false
  // and walks backward. A descending key turns both around.
  const bool forward = (slot.Kind == TAggregateKind::kMin) != descending;
  TExpToken& argument = *slot.Call->GetArgument(0);
  cursor.SetIndexNumber(index);
  try {
    if (forward) {
      cursor.SetToBegin();
    } else {
      cursor.SetToEnd();
    }
    std::uint8_t* record = source.Record.data();
    // NULLs may lie at the end where the walk starts, so they are passed over until the first real
    // value. When all rows are NULL, nothing is added and the aggregate finishes as it would over
    // no values.
    while ((forward ? cursor.GetNextRecord(record) : cursor.GetPriorRecord(record)) == KORVEL_NONE) {
      EvaluateExpression(argument, record, source.Cursor.get(), &ReadSourceColumnValue, locale);
      if (argument.IsNull) continue;
      value.Add(argument);
      break;
    }
  } catch (...) {
    cursor.SetIndexNumber(previous);
    throw;
  }
  cursor.SetIndexNumber(previous);
}

}  // namespace

// Collects the groups in memory first, by a count, an index lookup or a scan, and then finishes
// each one, applies HAVING and appends it to the result table. Running sums and TOP come last
// because they need the stored rows. Returns false when the progress callback asked to stop.
bool GenerateGroupedRows(TDataQuery& query, TSelectRun& run, TExpToken* scanCondition) {
  TSelectPlan& plan = run.Plan();
  const TGroupingPlan& grouping = *plan.Grouping;
  TSelectSource& source = run.Sources.front();
  TDataCursor& cursor = *source.Cursor;
  TDataCursor& result = *run.ResultTable;
  const auto locale = static_cast<std::uint32_t>(cursor.GetTableLocale());
  // Each source needs a record buffer of its own size before any column is read, and zeros stand
  // in for a row until one is.
  for (TSelectSource& each : run.Sources) each.Record.assign(each.Cursor->RecordSize(), 0);
  std::vector<TSlot> slots = CollectSlots(run);
  const auto newValues = [&] {
    std::vector<TAggregateValue> values;
    values.reserve(slots.size());
    for (const TSlot& slot : slots) {
      values.emplace_back(slot.Kind, slot.ResultType, slot.ResultScale, locale);
    }
    return values;
  };

  // Groups are kept in order of first appearance. The map holds positions, not pointers, because
  // the vector moves its elements as it grows.
  std::vector<TGroup> groups;
  std::unordered_map<std::string, std::size_t> index;
  std::vector<std::uint8_t> row(result.RecordSize(), 0);
  std::vector<std::uint8_t> scratch;
  std::string key;
  const auto startGroup = [&] {
    // Takes the non-aggregate columns from the current source row, so a group shows the values of
    // the first row that opened it. The shared row buffer is overwritten and then copied into the
    // group.
    std::memset(row.data(), 0, row.size());
    result.InitRecordBuffer(row.data());
    std::vector<TBlobColumnValue> blobs;
    for (const TResultColumn& column : plan.Columns) {
      if (IsAggregateColumn(column)) continue;
      if (column.DataType == dtBlob) {
        blobs.push_back(ReadBlobColumn(run, column));
      } else {
        BuildResultColumn(query, run, row.data(), column);
      }
    }
    groups.push_back({row, newValues(), std::move(blobs)});
  };

  bool constantFalse = false;
  // A condition that names no field has one answer for all rows, so it is evaluated once. WHERE 1
  // = 0 skips the scan entirely, and a true one costs nothing per row. It must be settled before
  // the shortcuts below, which require a null condition.
  if (scanCondition != nullptr && !ContainsFieldReference(scanCondition)) {
    constantFalse = run.Join ? !HoldsOverSources(*scanCondition, run)
                              : !SourceRowHolds(*scanCondition, source, locale);
    scanCondition = nullptr;
  }
  bool stop = false;
  // COUNT(*) alone over what the filters let through: the cursor counts
  // its visible records without reading them.
  const bool countOnly = grouping.SingleRow && scanCondition == nullptr && !slots.empty() && !run.Join &&
                         std::all_of(slots.begin(), slots.end(), [](const TSlot& slot) { return slot.CountStar; });
  if (countOnly && !constantFalse) {
    startGroup();
    for (TAggregateValue& value : groups.front().Values) value.AddRows(cursor.VisibleRecordCount());
    // From here on the flag means that no scan is needed. The group made above keeps the
    // empty-result branch further down from adding a second one.
    constantFalse = true;
    query.DoQueryProgress(100, stop);
  }
  // Considered only when the count has not already answered. A constant WHERE has been set to null
  // by now, so it does not rule the index out.
  const std::optional<std::uint8_t> minMaxIndex =
      grouping.SingleRow && !constantFalse ? IndexAnsweringMinMax(run, slots, scanCondition, cursor)
                                           : std::nullopt;
  if (minMaxIndex) {
    startGroup();
    AddMinMaxFromIndex(source, slots.front(), *minMaxIndex, groups.front().Values.front(), locale);
    constantFalse = true;
    query.DoQueryProgress(100, stop);
  }
  if (!constantFalse) {
    // One qualifying row (or combination of rows) into its group.
    const auto addRow = [&] {
      // A single grouped row is position 0, so no key is built for it and the map stays empty.
      std::size_t at = 0;
      if (grouping.SingleRow) {
        if (groups.empty()) startGroup();
      } else {
        key.clear();
        // The shared row serves to build the key first. When the group is new, startGroup clears
        // it again and fills all the non-aggregate columns.
        std::memset(row.data(), 0, row.size());
        result.InitRecordBuffer(row.data());
        for (const std::int32_t number : grouping.GroupColumns) {
          BuildResultColumn(query, run, row.data(), plan.Columns[static_cast<std::size_t>(number - 1)]);
          AppendKey(result, row.data(), number, scratch, key);
        }
        // The position offered is the current group count, which is where startGroup will put the
        // new group. For a known key the map keeps its old position and nothing is added: the
        // third distinct key gets position 2, and its next row finds 2 again.
        const auto [place, added] = index.emplace(key, groups.size());
        if (added) startGroup();
        at = place->second;
      }
      std::vector<TAggregateValue>& values = groups[at].Values;
      for (std::size_t s = 0; s < slots.size(); ++s) {
        // Counted without touching the argument, which may be missing or "*".
        if (slots[s].CountStar) {
          values[s].AddRow();
          continue;
        }
        TExpToken& argument = *slots[s].Call->GetArgument(0);
        // In a join the argument may name columns of several sources, so it is evaluated over all
        // their current rows.
        if (run.Join) {
          EvaluateOverSources(argument, run);
        } else {
          EvaluateExpression(argument, source.Record.data(), source.Cursor.get(),
                             &ReadSourceColumnValue, locale);
        }
        values[s].Add(argument);
      }
    };
    if (run.Join) {
      TJoinWalker walker(run);
      TScanProgress progress(query, run.Sources[run.Join->Driver].Cursor->VisibleRecordCount());
      std::int32_t counted = 0;
      for (bool more = walker.First(); more && !stop; more = walker.Next()) {
        // Progress is measured in driver rows, and one of them may give several combinations or
        // none. The counter catches up with the walker: going from 3 to 6 driver rows counts three
        // times, and a further combination of the same driver row counts nothing.
        for (; counted < walker.DriverRows() && !stop; ++counted) progress.Count(stop);
        if (scanCondition != nullptr && !HoldsOverSources(*scanCondition, run)) continue;
        addRow();
      }
    } else {
      TScanProgress progress(query, cursor.VisibleRecordCount());
      cursor.SetToBegin();
      while (!stop && cursor.GetNextRecord(source.Record.data()) == KORVEL_NONE) {
        // Counted before the condition is tested, so rejected rows move the progress as well.
        progress.Count(stop);
        if (scanCondition != nullptr && !SourceRowHolds(*scanCondition, source, locale)) continue;
        addRow();
      }
    }
    if (!stop) query.DoQueryProgress(100, stop);
  }
  // No group has been appended yet, so a stopped statement leaves no grouped rows behind in the
  // result table.
  if (stop) return false;
  // One grouped row stands even over no rows at all (COUNT 0, the rest NULL).
  if (grouping.SingleRow && groups.empty()) {
    // The buffers may still hold the last row that failed the condition. They are cleared so that
    // the empty group is not built from it.
    for (TSelectSource& each : run.Sources) std::fill(each.Record.begin(), each.Record.end(), 0);
    startGroup();
  }

  THavingScope scope{&query, &run, &result};
  // Bound again on each execution, because its columns must belong to this run's result cursor.
  TExpTokenPtr having = query.having ? BindHaving(scope) : nullptr;
  // A running sum is final only after all groups are stored and totalled in order. HAVING then
  // waits for it, and the groups it rejects have still contributed to the totals of the rows after
  // them.
  const bool havingLater = having && grouping.HasRunSum;
  TExpToken value;
  for (TGroup& group : groups) {
    // All slots are finished before any expression column is evaluated, since an expression may
    // combine several calls, as in SUM(Qty) / COUNT(*).
    for (std::size_t s = 0; s < slots.size(); ++s) {
      group.Values[s].Finish(value);
      if (slots[s].Column != 0) {
        StoreValue(result, group.Row.data(), slots[s].Column, value);
        continue;
      }
      // A call inside an expression now reads its group's value.
      TExpTokenPtr constant = NewExpToken(nkConstantValue, 0, "");
      constant->AssignValue(value);
      // The replacement is made anew for every group in the same tree, so the expressions must be
      // evaluated before the loop moves on. With a sum of 30, SUM(Qty) * 2 now works on the
      // constant 30.
      slots[s].Call->SetArgumentCount(1);
      slots[s].Call->SetArgument(0, std::move(constant));
    }
    for (const TResultColumn& column : plan.Columns) {
      if (!column.HasAggregates) continue;
      TExpToken& expression = run.Expression(column);
      EvaluateExpression(expression, group.Row.data(), &result, &ReadResultColumnValue, locale);
      if (column.DataType == dtBlob) {
        // Written with the group's other BLOB values below.
        group.Blobs.push_back(TakeBlobValue(column.Number, expression));
        continue;
      }
      StoreValue(result, group.Row.data(), column.Number, expression);
    }
    // Written only when the group is about to be stored, so at most one group's BLOBs are open at
    // a time.
    for (const TBlobColumnValue& blob : group.Blobs) WriteBlobColumn(result, group.Row.data(), blob);
    if (having && !havingLater) {
      EvaluateExpression(*having, group.Row.data(), &result, &ReadResultColumnValue, locale);
      // A NULL answer rejects the group just as false does. Its BLOBs have already been written
      // into the row, so they are released before the next group.
      if (having->IsNull || !ConditionHolds(*having)) {
        result.FreeAllBlobs(false);
        continue;
      }
    }
    result.AppendRecord(group.Row.data(), false, false, false, true, false);
  }
  // Must follow the loop, because it walks the stored rows, and must precede the late HAVING,
  // which tests the totals.
  if (grouping.HasRunSum) ApplyRunningSums(result, run, locale);
  if (havingLater) {
    result.SetIndexNumber(0);
    result.SetToBegin();
    while (result.GetNextRecord(row.data()) == KORVEL_NONE) {
      EvaluateExpression(*having, row.data(), &result, &ReadResultColumnValue, locale);
      // The deletion happens during the walk, so the running sums of the remaining rows keep the
      // values computed with the deleted groups included.
      if (having->IsNull || !ConditionHolds(*having)) result.DeleteRecord(row.data(), false);
    }
  }
  result.SetIndexNumber(0);
  // A negative top means no limit, and TOP 0 empties the result. With set operation blocks the
  // rows are left whole here, since cutting them before the merge could drop rows the merged
  // result needs.
  if (query.top >= 0 && query.setOperationBlocks.empty()) KeepFirstRows(result, query.top);
  return true;
}

}  // namespace korvel
