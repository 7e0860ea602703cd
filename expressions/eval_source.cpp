// The functions answered by the table behind a column or a call:
// TEXTSEARCH, TEXTOCCURS, LASTAUTOINC and IDENT_CURRENT.

#include "expressions/evaluator_internal.h"
#include "expressions/operator_values.h"

namespace korvel::evaluator_detail {

using namespace operator_values;

void EvalSourceFunction(TExpToken& node, const TEvaluationContext& context) {
  if (node.Code == fcLastAutoInc || node.Code == fcIdentCurrent) {
    // Only a call the statement bound to a source table has one to ask.
    auto* source = dynamic_cast<TExpressionSource*>(node.Owner);
    StoreInt32(node, source == nullptr ? 0 : source->GetLastAutoIncValue());
    return;
  }
  const TExpToken& words = EvaluateArgument(node, 0, context);
  TExpToken& column = RequiredArgument(node, 1);
  if (column.Kind != nkColumnName) RaiseMalformedTree("Expected a column in \"" + node.Text + "\"");
  EvaluateExpression(column, context);
  TExpressionSource* source = FindExpressionSource(column, context.Owner);
  const std::string_view text = NodeText(column);
  if (node.Code == fcTextSearch) {
    const bool found =
        source != nullptr &&
        source->TextSearch(column.FieldNumber, column.ColumnName, text, NodeText(words));
    StoreBool(node, found);
  } else {
    const std::int32_t count =
        source == nullptr
            ? 0
            : source->TextOccurs(column.FieldNumber, column.ColumnName, text, NodeText(words));
    StoreInt32(node, count);
  }
}

}  // namespace korvel::evaluator_detail
