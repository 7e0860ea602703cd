#pragma once

// A record for evaluation tests: one value per column of the type checker's
// column table (verifier_fixture.h), read by a column reader that keeps the
// reader contract (a NULL leaves zeros, an empty text for strings).

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "expressions/evaluator.h"
#include "expressions/exp_token.h"
#include "expressions/expression_verifier.h"
#include "expressions/tests/verifier_fixture.h"

namespace korvel::eval_test {

using verifier_test::Columns;
using verifier_test::FindColumn;

// The values of one record, by field number (1-based, as the resolver sets).
class TTestRecord {
 public:
  TTestRecord() {
    for (const auto& column : Columns()) {
      auto value = NewExpToken(nkConstantValue, 0, column.Name);
      value->DataType = column.Type;
      value->SubType = column.Subtype;
      value->Scale = column.Scale;
      value->SetSize(column.Size);
      value->IsNull = true;
      values_.push_back(std::move(value));
    }
  }

  TExpToken& Field(std::string_view name) {
    const auto* column = FindColumn(name);
    return *values_.at(static_cast<std::size_t>(column - Columns().data()));
  }
  void SetNull(std::string_view name) {
    TExpToken& field = Field(name);
    std::memset(field.Value(), 0, static_cast<std::size_t>(field.DataSize()));
    field.IsNull = true;
  }
  void SetText(std::string_view name, std::string_view text) {
    TExpToken& field = Field(name);
    field.SetSize(static_cast<std::int32_t>(text.size()) + 1);
    std::memcpy(field.Value(), text.data(), text.size());
    field.Value()[text.size()] = 0;
    field.IsNull = false;
  }
  template <class T>
  void Set(std::string_view name, T value) {
    TExpToken& field = Field(name);
    StoreNative(field.Value(), value);
    field.IsNull = false;
  }

  const TExpToken* ByNumber(int number) const {
    if (number < 1 || number > static_cast<int>(values_.size())) return nullptr;
    return values_[static_cast<std::size_t>(number - 1)].get();
  }

 private:
  std::vector<TExpTokenPtr> values_;
};

// The column reader over a TTestRecord.
inline void ReadTestColumn(TExpressionOwner* /*owner*/, void* record, TExpToken& column) {
  const auto* source = static_cast<TTestRecord*>(record)->ByNumber(column.FieldNumber);
  ASSERT_NE(source, nullptr) << column.ColumnName;
  column.SetValueBytes(source->Value(), source->DataSize());
  column.IsNull = source->IsNull;
}

inline TEvaluationContext ContextOf(TTestRecord& record) {
  TEvaluationContext context;
  context.Record = &record;
  context.ColumnReader = &ReadTestColumn;
  return context;
}

// Parses and verifies a filter over the column table.
inline TExpTokenPtr VerifiedFilter(std::string_view text) {
  TExpTokenPtr tree = verifier_test::ParseText(text);
  if (!tree) return tree;
  verifier_test::TFilterVerifier verifier;
  verifier.VerifyExpression(*tree, true, true);
  return tree;
}

// A condition's outcome: its truth and NULL flag.
struct TOutcome {
  bool Holds = false;
  bool IsNull = false;
  bool operator==(const TOutcome&) const = default;
};

inline TOutcome Evaluate(TExpToken& tree, TTestRecord& record) {
  EvaluateExpression(tree, ContextOf(record));
  return {ConditionHolds(tree), tree.IsNull};
}

}  // namespace korvel::eval_test
