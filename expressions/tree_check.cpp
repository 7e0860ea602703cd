/*
 * Walks an expression tree and returns a text for the first structural fault it meets, or an empty
 * text when there is none. CheckExpressionTree keeps the nodes still to visit on its own stack,
 * with their depth and their place under a function, and hands each to CheckNode, which looks at
 * the node and its near descendants. Children are pushed after their parent has passed. The
 * received mode adds checks of types, text termination and missing arguments. CheckInvariants
 * turns a fault into an abort in debug builds.
 */
#include "expressions/tree_check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "expressions/constant_list.h"
#include "foundation/native_value.h"

namespace korvel {

namespace {

std::string Describe(const TExpToken& node, const char* fault) {
  return std::string(fault) + " (kind " + std::to_string(node.Kind) + ", code " +
         std::to_string(node.Code) + ", text '" + node.Text + "')";
}

bool TerminatedWithinSize(const TExpToken& node) {
  if (node.DataSize() == 0) return true;  // the buffer's first byte is the terminator
  // The search is bounded by DataSize, which CheckNode has already compared with the buffer's
  // capacity. With size 3, the bytes a, b, 0 pass while a, b, c do not.
  return std::memchr(node.Value(), 0, static_cast<std::size_t>(node.DataSize())) != nullptr;
}

// The checks of one node; parentCode is the code of the function owning it
// as an argument (0 otherwise) and index its argument index.
std::string CheckNode(const TExpToken& node, TTreeCheckMode mode, TExpCode parentCode,
                      int index) {
  bool received = mode == TTreeCheckMode::tcReceived;
  // Tested first because a negative size would become a huge length when cast to std::size_t for
  // the terminator search.
  if (node.DataSize() < 0) return Describe(node, "negative data size");
  // Capacity 0 means no buffer and passes only with size 0, through the second half of the
  // condition.
  if ((node.ValueCapacity() != 0 && node.ValueCapacity() < kMinValueCapacity) ||
      node.ValueCapacity() < node.DataSize()) {
    return Describe(node, "value buffer smaller than its data");
  }
  if (node.ColumnName.size() > kMaxColumnNameLength ||
      node.TableQualifier.size() > kMaxColumnNameLength) {
    return Describe(node, "name longer than 255 characters");
  }

  bool hasLeft = node.Left() != nullptr;
  bool hasRight = node.Right() != nullptr;
  int arguments = node.ArgumentCount();
  // Columns and constants keep 0 and 0, so an argument on one of them is refused by the range test
  // further down.
  std::uint16_t minArguments = 0;
  std::uint16_t maxArguments = 0;
  switch (node.Kind) {
    case nkUnaryOperator:
    case nkBinaryOperator:
    case nkCompareOperator:
    case nkExtendedOperator: {
      const TOperatorCodeInfo* info = FindOperatorCode(node.Kind, node.Code);
      if (info == nullptr) return Describe(node, "code not valid for the kind");
      bool wantRight = node.Kind == nkBinaryOperator || node.Kind == nkCompareOperator;
      // Extended operators have neither operand; what they work on stands among the arguments.
      bool wantLeft = node.Kind != nkExtendedOperator;
      if (hasLeft != wantLeft || hasRight != wantRight) {
        return Describe(node, "operands do not match the kind");
      }
      minArguments = info->MinArguments;
      maxArguments = info->MaxArguments;
      if (received && (node.Code == pcInSelect || node.Code == pcNotInSelect)) {
        return Describe(node, "nested query in a received tree");
      }
      break;
    }
    case nkFunctionName: {
      const TFunctionCodeInfo* info = FindFunctionCode(node.Code);
      if (info == nullptr) return Describe(node, "unknown function code");
      if (hasLeft || hasRight) return Describe(node, "function with operands");
      minArguments = info->MinArguments;
      maxArguments = info->MaxArguments;
      // A received NULLIF must have its third argument, because the last check of this function
      // reads it at index 2.
      if (received && node.Code == fcNullIf) minArguments = 3;  // the work node is added
      break;
    }
    case nkColumnName:
    case nkConstantValue:
      if (node.Code != 0) return Describe(node, "column or constant with a code");
      if (hasLeft || hasRight) return Describe(node, "column or constant with operands");
      break;
    default:
      return Describe(node, "unknown node kind");
  }
  if (node.List) {
    // A packed IN list: the tested value is the only argument.
    if (node.Kind != nkExtendedOperator || (node.Code != pcIn && node.Code != pcNotIn)) {
      return Describe(node, "packed list on a node that is no IN list");
    }
    if (node.List->Count() == 0) return Describe(node, "empty packed list");
    // The items are in List, so the table's argument range is not applied and exactly one argument
    // is wanted.
    if (arguments != 1) return Describe(node, "packed list beside list arguments");
    // The list reports a fault by throwing; it becomes a text here so that callers learn of every
    // fault in the same way.
    try {
      node.List->CheckInvariants();
    } catch (const std::logic_error& error) {
      return Describe(node, error.what());
    }
  } else if (arguments < minArguments || arguments > maxArguments) {
    return Describe(node, "argument count out of range");
  }

  // WHEN and result lists stand only as CASE's two arguments.
  bool isCaseList = node.Kind == nkFunctionName &&
                    (node.Code == fcCaseWhenList || node.Code == fcCaseResultList);
  // A list that is the root or an operand arrives with parentCode 0 and index -1, so it is refused
  // here as well.
  if (isCaseList) {
    TExpCode expected = index == 0 ? fcCaseWhenList : fcCaseResultList;
    if (parentCode != fcCase || index > 1 || node.Code != expected) {
      return Describe(node, "CASE list outside its CASE");
    }
  }
  if (node.Kind == nkFunctionName && node.Code == fcCase) {
    const TExpToken* conditions = node.GetArgument(0);
    const TExpToken* results = node.GetArgument(1);
    if (conditions == nullptr || results == nullptr || conditions->Kind != nkFunctionName ||
        results->Kind != nkFunctionName || conditions->Code != fcCaseWhenList ||
        results->Code != fcCaseResultList) {
      return Describe(node, "CASE without its two lists");
    }
    // Two conditions, for example, need three results.
    if (results->ArgumentCount() != conditions->ArgumentCount() + 1) {
      return Describe(node, "CASE results not one more than its conditions");
    }
  }

  for (int i = 0; i < arguments; ++i) {
    // Outside the received mode a null argument is tolerated, which is why the later loops and the
    // walk test for it.
    if (received && node.GetArgument(i) == nullptr) return Describe(node, "nil argument");
  }
  for (const TExpToken* child : {node.Left(), node.Right()}) {
    // A null parent link passes; a link to some other node is the fault.
    if (child != nullptr && child->Parent != nullptr && child->Parent != &node) {
      return Describe(*child, "parent link names another node");
    }
  }
  for (int i = 0; i < arguments; ++i) {
    const TExpToken* child = node.GetArgument(i);
    if (child != nullptr && child->Parent != nullptr && child->Parent != &node) {
      return Describe(*child, "parent link names another node");
    }
  }

  if (received) {
    if (node.DataType != 0 && !IsKnownDataType(node.DataType)) {
      return Describe(node, "unknown data type");
    }
    bool text = node.DataType == dtString || (node.DataType == dtBlob && node.SubType == sbtMemo);
    if (text && !TerminatedWithinSize(node)) return Describe(node, "text not terminated");
    if (node.CompareLength < 0) return Describe(node, "negative compare length");
    if (node.Kind == nkFunctionName && node.Code == fcNullIf) {
      const TExpToken* work = node.GetArgument(2);
      if (work == nullptr || work->DataType != dtBoolean || work->DataSize() < 2) {
        return Describe(node, "NULLIF without its boolean work node");
      }
    }
  }
  return {};
}

}  // namespace

std::string CheckExpressionTree(const TExpToken* tree, TTreeCheckMode mode) {
  struct Step {
    const TExpToken* node;
    int depth;
    TExpCode parentCode;
    int index;
  };
  std::vector<Step> pending;
  // The root has depth 1, so kMaxExpressionDepth counts the nodes on a path, root included.
  if (tree != nullptr) pending.push_back({tree, 1, 0, -1});
  while (!pending.empty()) {
    // Taken as a copy, because the element is popped and the pushes below may move the vector's
    // storage.
    Step step = pending.back();
    pending.pop_back();
    const TExpToken& node = *step.node;
    if (step.depth > kMaxExpressionDepth) return Describe(node, "tree too deep");
    std::string fault = CheckNode(node, mode, step.parentCode, step.index);
    if (!fault.empty()) return fault;
    if (node.Left()) pending.push_back({node.Left(), step.depth + 1, 0, -1});
    if (node.Right()) pending.push_back({node.Right(), step.depth + 1, 0, -1});
    // Only a function's code is handed down: operator codes are looked up in another table, so an
    // equal number could be taken for fcCase.
    TExpCode code = node.Kind == nkFunctionName ? node.Code : 0;
    for (int i = 0; i < node.ArgumentCount(); ++i) {
      if (node.GetArgument(i)) pending.push_back({node.GetArgument(i), step.depth + 1, code, i});
    }
  }
  return {};
}

// With NDEBUG the body is empty and a broken tree goes unnoticed here; code that needs the answer
// in release builds has to call CheckExpressionTree.
void CheckInvariants([[maybe_unused]] const TExpToken* tree) {
#ifndef NDEBUG
  std::string fault = CheckExpressionTree(tree);
  if (!fault.empty()) {
    std::fprintf(stderr, "expression tree invariant broken: %s\n", fault.c_str());
    std::abort();
  }
#endif
}

}  // namespace korvel
