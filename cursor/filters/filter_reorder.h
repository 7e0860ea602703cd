#pragma once

// Ordering of AND chains by their rating: in each AND chain the cheapest or
// best-answered condition moves to the front, so that it is evaluated first
// and the others only over the records it passed. Works on a rated tree
// (filter_rating.h) with its parent links; writes Depth (depth within the
// AND chain, the root 1) and the parent links of the nodes it passes.
// The meaning of the tree never changes: only the operands of AND nodes
// trade places.

#include "expressions/exp_token.h"

namespace korvel {

// The preferred of two rated conditions. With costs and unequal costs b
// wins when it is cheaper and rated (or a is not rated either); else (no
// costs, or equal costs) b wins only on a better level (0 < 1 < 2).
const TExpToken& PreferAndOperand(const TExpToken& a, const TExpToken& b, bool withCosts);

// Descends node through nested AND nodes, setting each node's parent link
// to parent and its depth to depth, and returns the preferred leaf (a node
// that is not an AND) of that subtree.
TExpToken& CollectAndOperand(TExpToken& node, TExpToken* parent, std::int32_t depth,
                             bool withCosts);

// Moves the preferred condition of every AND chain to the front. True when
// the tree changed (then it should be rated again). A root that is not an
// AND answers false.
[[nodiscard]] bool ReorderAndOperands(TExpToken* tree, bool withCosts);

}  // namespace korvel
