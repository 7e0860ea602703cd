// IN sub-queries: the nested SELECT's result filtered by the tested value.

#include "sql/sub_query.h"

#include <cstring>
#include <stdexcept>

#include "cursor/core/data_cursor.h"
#include "cursor/filters/filter.h"
#include "expressions/prepare.h"
#include "foundation/native_value.h"
#include "foundation/sql_literals.h"
#include "sql/data_query.h"
#include "sql/plan_text.h"
#include "sql/select_executor.h"
#include "sql/select_plan.h"

namespace korvel {

namespace {

bool IsComparison(const TExpToken& node) {
  return (node.Kind == nkBinaryOperator || node.Kind == nkCompareOperator) && node.Code >= ocEqual &&
         node.Code <= ocLessOrEqual;
}

// The holder of a nested block: a column node without a name or field.
bool IsHolder(const TExpToken& node) {
  return node.Kind == nkColumnName && node.Query != nullptr && node.ColumnName.empty() && node.FieldNumber == 0;
}

// The result's first column as a column node of the result cursor.
TExpTokenPtr ResultColumn(TDataCursor& result) {
  const FieldDescriptor& field = result.GetFieldDef(1).Descriptor;
  TExpTokenPtr node = NewExpToken(nkColumnName, 0, field.Name);
  node->ColumnName = field.Name;
  node->FieldNumber = 1;
  node->DataType = field.DataType;
  node->SubType = field.SubType;
  node->SetSize(field.StoredSize);
  node->Scale = static_cast<std::uint8_t>(field.StoredDecimals);
  node->Owner = &result;
  return node;
}

// The outer side as a constant: its value when it is one already, else a
// NULL of the inner side's type until the first outer row sets it.
TExpTokenPtr OuterConstant(const TExpToken& outer, const TExpToken& inner) {
  TExpTokenPtr constant = NewExpToken(nkConstantValue, 0, "");
  if (outer.Kind == nkConstantValue) {
    constant->AssignValue(outer);
    return constant;
  }
  constant->DataType = inner.DataType;
  constant->SubType = inner.SubType;
  constant->SetSize(std::max(inner.DataSize(), 1));
  std::memset(constant->Value(), 0, static_cast<std::size_t>(constant->DataSize()));
  constant->IsNull = true;
  return constant;
}

TExpTokenPtr Convert(const TExpToken& node, TDataCursor& result, std::vector<TExpToken*>& constants) {
  const bool logical = (node.Kind == nkUnaryOperator && node.Code == ocNot) ||
                       (node.Kind == nkBinaryOperator && (node.Code == ocAnd || node.Code == ocOr));
  if (logical) {
    TExpTokenPtr copy = NewExpToken(node.Kind, node.Code, node.Text);
    copy->Assign(node);
    if (node.Left() != nullptr) copy->SetLeft(Convert(*node.Left(), result, constants));
    if (node.Right() != nullptr) copy->SetRight(Convert(*node.Right(), result, constants));
    return copy;
  }
  const TExpToken* outer = nullptr;
  const TExpToken* inner = nullptr;
  TExpCode op = ocEqual;
  if (IsComparison(node) && node.Left() != nullptr && node.Right() != nullptr) {
    outer = node.Left();
    inner = node.Right();
    // The operands change places: the operator turns round with them.
    op = MirrorComparisonOperator(node.Code);
  } else if (node.Kind == nkExtendedOperator && (node.Code == pcInSelect || node.Code == pcNotInSelect) &&
             node.ArgumentCount() >= 2) {
    outer = node.GetArgument(0);
    inner = node.GetArgument(1);
  }
  if (outer == nullptr || inner == nullptr || !IsHolder(*inner)) return CopyExpression(&node);
  TExpTokenPtr comparison = NewExpToken(nkBinaryOperator, op, "");
  comparison->DataType = dtBoolean;
  comparison->SetSize(2);
  TExpTokenPtr column = ResultColumn(result);
  TExpTokenPtr constant = OuterConstant(*outer, *column);
  constants.push_back(constant.get());
  comparison->SetLeft(std::move(column));
  comparison->SetRight(std::move(constant));
  return comparison;
}

void CollectConstants(TExpToken& node, std::vector<TExpToken*>& out) {
  if (node.Kind == nkConstantValue) out.push_back(&node);
  if (node.Left() != nullptr) CollectConstants(*node.Left(), out);
  if (node.Right() != nullptr) CollectConstants(*node.Right(), out);
  for (int i = 0; i < node.ArgumentCount(); ++i) {
    if (node.GetArgument(i) != nullptr) CollectConstants(*node.GetArgument(i), out);
  }
}

}  // namespace

TExpTokenPtr BuildSubQueryFilter(const TExpToken& condition, TDataCursor& result,
                                 std::vector<TExpToken*>& constants) {
  return Convert(condition, result, constants);
}

void TInSubQuery::Start() {
  filter_ = nullptr;
  constants_.clear();
  ExecuteSelectBlock(block_);
  TDataCursor& result = *block_.selectPlan->ResultCursor();
  // "value IN (SELECT ...)": the tested value is set for each outer row.
  TExpTokenPtr predicate = NewExpToken(nkExtendedOperator, pcInSelect, "IN");
  predicate->DataType = dtBoolean;
  predicate->SetSize(2);
  TExpTokenPtr value = NewExpToken(nkConstantValue, 0, "");
  value->IsNull = true;
  predicate->AddArgument(std::move(value));
  TExpTokenPtr holder = NewExpToken(nkColumnName, 0, "");
  holder->Query = this;
  predicate->AddArgument(std::move(holder));
  std::vector<TExpToken*> built;
  TExpTokenPtr tree = BuildSubQueryFilter(*predicate, result, built);
  TEvaluationContext context;
  context.Owner = &result;
  context.ColumnReader = &TDataCursor::LoadColumnValueForFilter;
  context.Locale = static_cast<std::uint32_t>(result.GetTableLocale());
  TPrepareOptions options;
  options.NoPartialCompare = true;
  TExpTokenPtr prepared = PrepareExpression(tree.get(), context, options);
  CollectConstants(*prepared, constants_);
  filter_ = result.AddFilter(nullptr, "", true, false, true, true, nullptr, true, prepared.release());
  if (block_.GeneratePlan()) {
    const TExpToken& root = *filter_->Expression;
    block_.AddPlanLine("Sub-Query Execution");
    block_.AddPlanLine(RepeatText('-', 19));
    block_.AddPlanLine("");
    block_.AddPlanLine("The expression:");
    block_.AddPlanLine("");
    block_.AddPlanLine(ExpressionToSql(&root));
    block_.AddPlanLine("");
    block_.AddPlanLine(std::string(filter_->Reordered ? "has been rewritten and is " : "is ") +
                       OptimizationLevelText(filter_->OptimizeLevel) + " and is estimated to cost " +
                       std::to_string(root.Cost) + " bytes per candidate row");
    block_.AddPlanLine("");
  }
  result.ActivateFilter(filter_);
}

void TInSubQuery::ExecuteSubQuery(TExpToken& predicate) {
  if (filter_ == nullptr) Start();
  const TExpToken* value = predicate.GetArgument(0);
  if (value == nullptr) throw std::logic_error("IN (SELECT) without its tested value");
  for (TExpToken* constant : constants_) constant->AssignValue(*value);
  block_.selectPlan->ResultCursor()->UpdateFilterValues(*filter_, nullptr, nullptr, nullptr);
}

std::int32_t TInSubQuery::VisibleRecordCount() {
  return block_.selectPlan->ResultCursor()->VisibleRecordCount();
}

void TInSubQuery::CheckInvariants() const {
  if (block_.role != QueryRole::kInSubQuery) throw std::logic_error("sub-query runner: not an IN block");
  if (!block_.selectPlan) throw std::logic_error("sub-query runner: block not prepared");
  if (filter_ != nullptr && constants_.empty()) throw std::logic_error("sub-query runner: filter without constant");
}

bool ResolveSubQueryHolder(TSelectPlan& plan, TExpToken& holder) {
  for (const auto& runner : plan.InSubQueries) {
    TQueryBlock* asBlock = &runner->Block();
    if (holder.Query != asBlock && holder.Query != runner.get()) continue;
    const TSelectPlan& inner = *runner->Block().selectPlan;
    if (inner.Columns.empty()) return false;
    const TResultColumn& column = inner.Columns.front();
    holder.Query = runner.get();
    holder.DataType = column.DataType;
    holder.SubType = column.SubType;
    holder.Scale = column.Scale;
    holder.SetSize(column.Size);
    return true;
  }
  return false;
}

void PrepareInSubQueries(TDataQuery& query, TSelectPlan& plan) {
  plan.InSubQueries.clear();
  for (const auto& block : query.subQueries) {
    if (block->role != QueryRole::kInSubQuery) continue;
    // Filtered by each tested value: a result of its own.
    block->requestLive = false;
    PrepareSelectBlock(*block);
    plan.InSubQueries.push_back(std::make_unique<TInSubQuery>(*block));
  }
}

void StartInSubQueries(TSelectPlan& plan) {
  for (const auto& runner : plan.InSubQueries) runner->Start();
}

}  // namespace korvel
