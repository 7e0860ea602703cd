#pragma once

// The one structural check of an expression tree. The reader runs it on every
// received tree, tests run it after every rewrite, and CheckInvariants runs it
// in debug builds. It states the invariants of exp_token.h as rules:
//  - depth at most kMaxExpressionDepth;
//  - kind known (1-6, 8) and code valid for the kind (0 for columns and
//    constants);
//  - operands present per kind (unary: left only; binary and compare: both;
//    others: none) and no arguments except under predicates and functions;
//  - argument counts within the code's range; CASE holds a WHEN list and a
//    result list with one more entry; WHEN and result lists only there;
//  - a parent link, when set, names the owning node;
//  - the value buffer holds the data size, and is absent (only while the
//    size is 0) or at least kMinValueCapacity bytes.
// A received tree is evaluated as it stands, so it must also hold what the
// evaluator relies on: no nil argument, data types known or 0, string and memo
// values terminated within their size, a non-negative compare length,
// NULLIF's boolean work node, and no nested query (none crosses the link).

#include <string>

#include "expressions/exp_token.h"

namespace korvel {

enum class TTreeCheckMode : std::uint8_t {
  tcBuilt,     // a tree made by the parser or a rewrite
  tcReceived,  // a tree read from outside, about to be evaluated
};

// An empty text when the tree passes; else what is wrong with the first
// faulty node. nullptr passes.
[[nodiscard]] std::string CheckExpressionTree(const TExpToken* tree,
                                              TTreeCheckMode mode = TTreeCheckMode::tcBuilt);

// Debug builds: aborts with the fault when the tree fails the check. Release
// builds: nothing.
void CheckInvariants(const TExpToken* tree);

}  // namespace korvel
