// Select items classified: a column, an aggregate column, an expression
// whose aggregate calls become terms of their own, or a plain expression.

#include <string>
#include <vector>

#include "sql/statement_parsers.h"

namespace korvel::sqlparse {

namespace {

bool IsAggregateCall(const TExpToken& node) {
  return node.Kind == nkFunctionName && node.Code >= fcSum && node.Code <= fcStdDev;
}

// A column reference (a nested-query holder has no name and is none).
bool IsColumnReference(const TExpToken& node) {
  return node.Kind == nkColumnName && !node.ColumnName.empty();
}

// Every child of a node, left to right.
void Children(const TExpToken& node, std::vector<const TExpToken*>& out) {
  out.clear();
  if (node.Left() != nullptr) out.push_back(node.Left());
  if (node.Right() != nullptr) out.push_back(node.Right());
  for (int i = 0; i < node.ArgumentCount(); ++i) {
    if (node.GetArgument(i) != nullptr) out.push_back(node.GetArgument(i));
  }
}

// True when an aggregate call stands anywhere in the tree (the tree
// itself included). Walked with a stack: trees may be deep.
bool ContainsAggregate(const TExpToken& tree) {
  std::vector<const TExpToken*> stack{&tree};
  std::vector<const TExpToken*> children;
  while (!stack.empty()) {
    const TExpToken* node = stack.back();
    stack.pop_back();
    if (IsAggregateCall(*node)) return true;
    Children(*node, children);
    stack.insert(stack.end(), children.begin(), children.end());
  }
  return false;
}

TAggregateKind KindOfCall(TDataQuery& query, TExpCode code) {
  switch (code) {
    case fcSum: return TAggregateKind::kSum;
    case fcRunSum: query.hasRunSum = true; return TAggregateKind::kRunSum;
    case fcCount: return TAggregateKind::kCount;
    case fcMin: return TAggregateKind::kMin;
    case fcMax: return TAggregateKind::kMax;
    case fcAvg: query.hasAvg = true; return TAggregateKind::kAvg;
    default: query.hasStdDev = true; return TAggregateKind::kStdDev;
  }
}

}  // namespace

void SetAggregateColumn(TDataQuery& query, TResultField& field, TExpToken& call,
                        const std::string& text) {
  TExpToken* argument = call.GetArgument(0);
  if (argument != nullptr && ContainsAggregate(*argument)) {
    query.Verifier().RaiseErrorAtEnd(call, "Invalid nesting of aggregate functions");
  }
  field.AggregateKind = KindOfCall(query, call.Code);
  if (argument == nullptr) return;
  field.ExpressionText = ShortString(text);
  if (IsColumnReference(*argument)) {
    // Named when the result is designed.
    field.IsExpression = false;
    field.SourceTableName = ShortString(argument->TableQualifier);
    field.ColumnName = ShortString(argument->ColumnName);
  } else {
    field.IsExpression = true;
    query.hasExpressionColumns = true;
  }
}

void CollectAggregateTerms(TDataQuery& query, TExpToken& node, const TExpToken& root) {
  std::vector<TExpToken*> stack{&node};
  while (!stack.empty()) {
    TExpToken* current = stack.back();
    stack.pop_back();
    if (IsAggregateCall(*current)) {
      auto term = std::make_unique<TResultField>(query);
      term->Expression = CopyExpression(current);
      term->IsAggregateTerm = true;
      const std::string text = ShortString(ExpressionToSql(current));
      term->ResultName = text;
      term->NameUnset = false;
      SetAggregateColumn(query, *term, *term->Expression, text);
      current->AggregateTerm = term.get();
      query.aggregateTerms.push_back(std::move(term));
      continue;
    }
    if (IsColumnReference(*current)) {
      query.Verifier().RaiseErrorAtEnd(root, "Invalid use of non-aggregated column in expression");
    }
    // Children pushed right to left so that terms are made left to right.
    for (int i = current->ArgumentCount() - 1; i >= 0; --i) {
      if (current->GetArgument(i) != nullptr) stack.push_back(current->GetArgument(i));
    }
    if (current->Right() != nullptr) stack.push_back(current->Right());
    if (current->Left() != nullptr) stack.push_back(current->Left());
  }
}

void ClassifySelectItem(TDataQuery& query, TResultField& field) {
  TExpToken& node = *field.Expression;
  const std::string text = field.ExpressionText;
  if (IsColumnReference(node)) {
    field.IsExpression = false;
    field.SourceTableName = ShortString(node.TableQualifier);
    field.SetColumnName(node.ColumnName);
  } else if (IsAggregateCall(node)) {
    SetAggregateColumn(query, field, node, text);
  } else if (ContainsAggregate(node)) {
    CollectAggregateTerms(query, node, node);
    field.IsExpression = true;
    field.HasAggregates = true;
    query.hasExpressionColumns = true;
    query.hasAggregateInExpression = true;
  } else {
    field.IsExpression = true;
    query.hasExpressionColumns = true;
  }
}

}  // namespace korvel::sqlparse
