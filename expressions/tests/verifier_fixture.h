#pragma once

// Shared pieces of the type checker's tests: a table of columns standing in
// for a cursor's fields (one per type and subtype that matters), the
// resolver over it, hand-built tree nodes, and the error an expectation
// catches.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expressions/exp_token.h"
#include "expressions/expression_parser.h"
#include "expressions/expression_verifier.h"
#include "storage/engine/engine_error.h"

namespace korvel::verifier_test {

struct TColumnSpec {
  const char* Name;
  std::uint8_t Type;
  std::uint8_t Subtype;
  std::int32_t Size;
  std::uint8_t Scale;
};

// One column per operand kind of the matrices, plus the columns the message
// tests name.
inline const std::vector<TColumnSpec>& Columns() {
  static const std::vector<TColumnSpec> columns = {
      {"S", 1, 0, 11, 0},
      {"F", 1, 31, 11, 0},
      {"G", 1, 50, 39, 0},
      {"W", 1, 32, 21, 0},
      {"Mm", 3, 22, 8, 0},
      {"Bi", 3, 0, 8, 0},
      {"Gr", 3, 26, 8, 0},
      {"By", 9, 0, 16, 0},
      {"VB", 15, 0, 16, 0},
      {"Bo", 4, 0, 2, 0},
      {"Si", 5, 0, 2, 0},
      {"Wo", 12, 0, 2, 0},
      {"In", 6, 0, 4, 0},
      {"AI", 6, 29, 4, 0},
      {"LI", 18, 0, 8, 0},
      {"Fl", 7, 0, 8, 0},
      {"Mo", 7, 21, 8, 0},
      {"BC", 8, 0, 34, 2},
      {"Da", 2, 0, 4, 0},
      {"Ti", 10, 0, 4, 0},
      {"TS", 11, 0, 8, 0},
      // Named columns of the message and wrapping tests.
      {"Name", 1, 0, 31, 0},
      {"OrderDate", 2, 0, 4, 0},
      {"OrderTime", 10, 0, 4, 0},
      {"Stamp", 11, 0, 8, 0},
      {"Active", 4, 0, 2, 0},
      {"Qty", 6, 0, 4, 0},
      {"Big", 18, 0, 8, 0},
      {"Price", 7, 21, 8, 0},
      {"Notes", 3, 22, 8, 0},
      {"Amount", 8, 0, 34, 4},
      {"Ratio", 7, 0, 8, 0},
  };
  return columns;
}

inline bool SameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::toupper(static_cast<unsigned char>(x)) ==
           std::toupper(static_cast<unsigned char>(y));
  });
}

inline const TColumnSpec* FindColumn(std::string_view name) {
  for (const TColumnSpec& column : Columns()) {
    if (SameName(column.Name, name)) return &column;
  }
  return nullptr;
}

// The resolver a cursor gives: looks the name up and fills the node.
inline bool ResolveColumn(void* data, TExpToken& node) {
  if (data != nullptr) ++*static_cast<int*>(data);
  const TColumnSpec* column = FindColumn(node.ColumnName);
  if (column == nullptr) return false;
  node.FieldNumber = static_cast<std::int16_t>(column - Columns().data() + 1);
  node.DataType = column->Type;
  node.SubType = column->Subtype;
  node.SetSize(column->Size);
  node.Scale = column->Scale;
  node.TableQualifier.clear();
  return true;
}

// ---- Hand-built nodes, placed at line 1 and the given column.

inline TExpTokenPtr Column(std::string_view name, std::int32_t column = 1) {
  auto node = NewExpToken(nkColumnName, 0, std::string(name));
  node->ColumnName = std::string(name);
  node->Line = 1;
  node->Column = column;
  return node;
}

inline TExpTokenPtr NullConstant(std::int32_t column = 1) {
  auto node = NewExpToken(nkConstantValue, 0, "NULL");
  node->IsNull = true;
  node->Line = 1;
  node->Column = column;
  return node;
}

inline TExpTokenPtr StringConstant(std::string_view text, std::int32_t column = 1) {
  auto node = NewExpToken(nkConstantValue, 0, "'" + std::string(text) + "'");
  node->SetStringValue(text);
  node->IsNull = text.empty();
  node->Line = 1;
  node->Column = column;
  return node;
}

inline TExpTokenPtr IntegerConstant(std::int32_t value, std::int32_t column = 1) {
  auto node = NewExpToken(nkConstantValue, 0, std::to_string(value));
  node->SetIntegerValue(value);
  node->Line = 1;
  node->Column = column;
  return node;
}

inline TExpTokenPtr Binary(TExpCode code, std::string_view text, TExpTokenPtr left,
                           TExpTokenPtr right, std::int32_t column = 1) {
  auto node = NewExpToken(nkBinaryOperator, code, std::string(text));
  node->Line = 1;
  node->Column = column;
  node->SetLeft(std::move(left));
  node->SetRight(std::move(right));
  return node;
}

inline TExpTokenPtr Unary(TExpCode code, std::string_view text, TExpTokenPtr operand) {
  auto node = NewExpToken(nkUnaryOperator, code, std::string(text));
  node->Line = 1;
  node->Column = 1;
  node->SetLeft(std::move(operand));
  return node;
}

inline TExpTokenPtr Call(TExpNodeKind kind, TExpCode code, std::string_view text,
                         std::vector<TExpTokenPtr> arguments, std::int32_t column = 1) {
  auto node = NewExpToken(kind, code, std::string(text));
  node->Line = 1;
  node->Column = column;
  for (auto& argument : arguments) node->AddArgument(std::move(argument));
  return node;
}

// ---- Outcomes.

struct TRaised {
  ErrorCode Code = 0;
  std::string Message;
  std::int32_t Line = 0;
  std::int32_t Column = 0;
};

// Runs the action and returns the engine error it raised; nothing when it
// raised none.
inline std::optional<TRaised> Raised(const std::function<void()>& action) {
  try {
    action();
  } catch (const EKORVELEngineError& error) {
    return TRaised{error.ErrorCode(), error.ErrorMessage(), error.ErrorLine(), error.ErrorColumn()};
  }
  return std::nullopt;
}

// A filter's verifier over the column table.
class TFilterVerifier : public TExpressionVerifier {
 public:
  TFilterVerifier() : TExpressionVerifier(nullptr) { SetNameResolver(nullptr, &ResolveColumn); }
};

// Parses a whole text with the grammar; the text must hold one expression.
inline TExpTokenPtr ParseText(std::string_view text, std::uint8_t flags = pfFilter) {
  TExpressionParser parser(nullptr);
  parser.SetText(text);
  parser.NextToken();
  TExpTokenPtr tree = parser.ParseOrExpression(flags);
  EXPECT_EQ(parser.TokenKind(), tkEnd) << text;
  return tree;
}

// Every node's parent link names its owner; the root has none.
inline void ExpectParentLinks(const TExpToken& node, const TExpToken* parent) {
  EXPECT_EQ(node.Parent, parent) << node.Text;
  if (node.Left() != nullptr) ExpectParentLinks(*node.Left(), &node);
  if (node.Right() != nullptr) ExpectParentLinks(*node.Right(), &node);
  for (int i = 0; i < node.ArgumentCount(); ++i) {
    if (const TExpToken* argument = node.GetArgument(i)) ExpectParentLinks(*argument, &node);
  }
}

}  // namespace korvel::verifier_test
