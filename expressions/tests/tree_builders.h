/*
 * Each free builder makes a node with NewExpToken, fills its value or operands and hands back the
 * owning pointer, so calls nest into whole trees. Predicate and Function pass their arguments
 * through WithArguments, and CaseOf composes three Function nodes. TRandomTrees picks among these
 * builders recursively and draws each choice from one seeded generator. A seed repeats its trees
 * only with the same compiler and standard library, since the order of evaluating call arguments
 * and the distribution's algorithm are not fixed by the language.
 */
#pragma once

// Small builders of expression trees for the tests: the parser is not needed
// to make a tree of a given shape.

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "expressions/exp_token.h"

namespace korvel::testtrees {

// The text carries the qualifier and ColumnName does not: Column("Name", "Customer") has the text
// "Customer.Name" and the column name "Name".
inline TExpTokenPtr Column(const std::string& name, const std::string& qualifier = "") {
  auto node = NewExpToken(nkColumnName, 0, qualifier.empty() ? name : qualifier + "." + name);
  node->ColumnName = name;
  node->TableQualifier = qualifier;
  return node;
}

inline TExpTokenPtr IntConstant(std::int32_t value) {
  auto node = NewExpToken(nkConstantValue, 0, std::to_string(value));
  node->SetIntegerValue(value);
  return node;
}

inline TExpTokenPtr StringConstant(const std::string& text) {
  auto node = NewExpToken(nkConstantValue, 0, "'" + text + "'");
  node->SetStringValue(text);
  return node;
}

// Only the flag is set and no value is stored; an empty text keeps the saved record short.
inline TExpTokenPtr NullConstant(const std::string& text = "NULL") {
  auto node = NewExpToken(nkConstantValue, 0, text);
  node->IsNull = true;
  return node;
}

// Takes both operands over. A nullptr is passed on as it is, which is how the tests get a binary
// node that lacks an operand.
inline TExpTokenPtr Binary(TExpCode code, const std::string& text, TExpTokenPtr left,
                           TExpTokenPtr right) {
  auto node = NewExpToken(nkBinaryOperator, code, text);
  node->SetLeft(std::move(left));
  node->SetRight(std::move(right));
  return node;
}

inline TExpTokenPtr Unary(TExpCode code, const std::string& text, TExpTokenPtr operand) {
  auto node = NewExpToken(nkUnaryOperator, code, text);
  node->SetLeft(std::move(operand));
  return node;
}

// The fold over the comma operator runs left to right, so arguments keep the order of the call; an
// empty pack adds nothing.
template <class... Args>
TExpTokenPtr WithArguments(TExpTokenPtr node, Args... arguments) {
  (node->AddArgument(std::move(arguments)), ...);
  return node;
}

template <class... Args>
TExpTokenPtr Predicate(TExpCode code, const std::string& text, Args... arguments) {
  return WithArguments(NewExpToken(nkExtendedOperator, code, text), std::move(arguments)...);
}

template <class... Args>
TExpTokenPtr Function(TExpCode code, const std::string& text, Args... arguments) {
  return WithArguments(NewExpToken(nkFunctionName, code, text), std::move(arguments)...);
}

// CASE with one condition per result and an ELSE.
inline TExpTokenPtr CaseOf(TExpTokenPtr condition, TExpTokenPtr result, TExpTokenPtr otherwise) {
  auto conditions = Function(fcCaseWhenList, "", std::move(condition));
  // The ELSE value is the last result, so there is one result more than conditions: here 1
  // condition and 2 results.
  auto results = Function(fcCaseResultList, "", std::move(result), std::move(otherwise));
  return Function(fcCase, "CASE", std::move(conditions), std::move(results));
}

// A random tree that a peer could send: every node passes the received-tree
// check. Depth bounds the recursion of the generator itself.
class TRandomTrees {
 public:
  explicit TRandomTrees(std::uint32_t seed) : random_(seed) {}

  TExpTokenPtr Make(int depth) {
    // At depth 0 only cases 0 to 2 can be drawn, and these have no children, so the recursion
    // ends. The tree can have more levels than depth, because a CASE puts a list node between
    // itself and its children: Make(4) reaches at most 9 levels.
    int choice = depth <= 0 ? Pick(0, 2) : Pick(0, 9);
    switch (choice) {
      case 0:
        return Leaf();
      case 1:
        return Column("C" + std::to_string(Pick(0, 99)), Pick(0, 3) == 0 ? "T" : "");
      case 2: {
        auto node = StringConstant(std::string(static_cast<std::size_t>(Pick(0, 700)), 'x'));
        return node;
      }
      case 3: {
        // The Pick range below must match this array: eight entries, indexes 0 to 7.
        static constexpr TExpCode kCodes[] = {ocEqual, ocNotEqual, ocLess, ocAnd, ocOr,
                                              ocAdd,   ocDivide,   ocModulo};
        return Binary(kCodes[Pick(0, 7)], "op", Make(depth - 1), Make(depth - 1));
      }
      case 4:
        return Unary(Pick(0, 1) ? ocNot : ocNegate, "-", Make(depth - 1));
      case 5:
        return Predicate(pcBetween, "BETWEEN", Make(depth - 1), Make(depth - 1), Make(depth - 1));
      case 6: {
        // The first argument is the value looked for and the loop adds the list. At least one list
        // entry is drawn, because the check refuses IN with an empty list.
        auto node = Predicate(Pick(0, 1) ? pcIn : pcNotIn, "IN", Make(depth - 1));
        int count = Pick(1, 4);
        for (int i = 0; i < count; ++i) node->AddArgument(Make(depth - 1));
        return node;
      }
      case 7: {
        auto node = Function(fcCoalesce, "COALESCE");
        int count = Pick(1, 3);
        for (int i = 0; i < count; ++i) node->AddArgument(Make(depth - 1));
        return node;
      }
      case 8:
        return CaseOf(Make(depth - 1), Make(depth - 1), Make(depth - 1));
      default: {
        auto node = Function(fcSubstring, "SUBSTRING", Make(depth - 1), Make(depth - 1));
        if (Pick(0, 1)) node->AddArgument(Make(depth - 1));
        // Level 3 and a case flag of 2 are refused by the reader, so these draws stay below them.
        node->OptimizeLevel = static_cast<std::uint8_t>(Pick(0, 2));
        node->CaseInsensitive = Pick(0, 1) == 1;
        node->ReservedFlag = static_cast<std::uint8_t>(Pick(0, 255));
        return node;
      }
    }
  }

 private:
  // Both ends are included, so Pick(0, 1) is an even choice between two values.
  int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  TExpTokenPtr Leaf() {
    switch (Pick(0, 3)) {
      case 0:
        return IntConstant(Pick(-100000, 100000));
      case 1:
        return NullConstant();
      case 2: {
        auto node = NewExpToken(nkConstantValue, 0, "1.5");
        // Most sevenths have no exact binary form, so a round trip has to keep the bits of the
        // value. The text stays "1.5" whatever the value is.
        node->SetFloatValue(Pick(0, 1000) / 7.0);
        return node;
      }
      default: {
        auto node = Column("F" + std::to_string(Pick(0, 9)));
        node->FieldNumber = static_cast<std::int16_t>(Pick(-5, 300));
        node->DataType = 6;
        node->SetSize(4);
        return node;
      }
    }
  }

  // Each Pick advances this state, so adding or removing a draw changes the trees that follow it
  // for the same seed.
  std::mt19937 random_;
};

}  // namespace korvel::testtrees
