#include "cursor/filters/filter_reorder.h"

#include "expressions/prepare.h"

namespace korvel {

namespace {

bool IsAndNode(const TExpToken& node) {
  return node.Kind == nkBinaryOperator && node.Code == ocAnd && node.Left() != nullptr &&
         node.Right() != nullptr;
}

bool ReorderNode(TExpToken& node, std::int32_t depth, bool withCosts) {
  if (!IsAndNode(node)) return false;
  node.Depth = depth;
  TExpToken& leftWinner = CollectAndOperand(*node.Left(), &node, depth + 1, withCosts);
  TExpToken& rightWinner = CollectAndOperand(*node.Right(), &node, depth + 1, withCosts);
  bool exchanged = false;
  bool swapped = false;
  if (&PreferAndOperand(leftWinner, rightWinner, withCosts) == &leftWinner) {
    // Already on the front side; bring it up when it lies deeper than the
    // other side's winner.
    if (leftWinner.Depth > rightWinner.Depth) {
      exchanged = ExchangeSubtrees(leftWinner, rightWinner);
      swapped = exchanged;
    }
  } else if (leftWinner.Depth < rightWinner.Depth) {
    exchanged = ExchangeSubtrees(leftWinner, rightWinner);
  } else {
    swapped = true;
  }
  if (swapped) SwapOperands(node);
  if (exchanged) {
    // The winners took each other's places, and so each other's depths.
    const std::int32_t leftDepth = leftWinner.Depth;
    leftWinner.Depth = rightWinner.Depth;
    rightWinner.Depth = leftDepth;
  }
  const bool changed = exchanged || swapped;
  // Both operands are AND nodes' children now; their chains are ordered in turn.
  const bool leftChanged = ReorderNode(*node.Left(), depth + 1, withCosts);
  const bool rightChanged = ReorderNode(*node.Right(), depth + 1, withCosts);
  return changed || leftChanged || rightChanged;
}

}  // namespace

const TExpToken& PreferAndOperand(const TExpToken& a, const TExpToken& b, bool withCosts) {
  if (withCosts && a.Cost != b.Cost) {
    const bool bWins = b.Cost < a.Cost && (b.OptimizeLevel != 0 || a.OptimizeLevel == 0);
    return bWins ? b : a;
  }
  const bool bWins = (a.OptimizeLevel == 0 && (b.OptimizeLevel == 1 || b.OptimizeLevel == 2)) ||
                     (a.OptimizeLevel == 1 && b.OptimizeLevel == 2);
  return bWins ? b : a;
}

TExpToken& CollectAndOperand(TExpToken& node, TExpToken* parent, std::int32_t depth,
                             bool withCosts) {
  node.Parent = parent;
  node.Depth = depth;
  if (!IsAndNode(node)) return node;
  TExpToken& left = CollectAndOperand(*node.Left(), &node, depth + 1, withCosts);
  TExpToken& right = CollectAndOperand(*node.Right(), &node, depth + 1, withCosts);
  // PreferAndOperand answers one of its arguments.
  return const_cast<TExpToken&>(PreferAndOperand(left, right, withCosts));
}

bool ReorderAndOperands(TExpToken* tree, bool withCosts) {
  if (tree == nullptr) return false;
  return ReorderNode(*tree, 1, withCosts);
}

}  // namespace korvel
