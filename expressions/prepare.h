#pragma once

// Preparation of a verified tree for evaluation, and the small rewrites and
// tree tests that the filter analysis and SQL use on prepared trees.
//
// PrepareExpression makes an evaluation copy of a tree: every subtree that
// references no column is computed once into a constant, a constant compared
// with a column takes the column's type when that loses nothing, and string
// equalities and LIKE patterns that fix only a prefix become prefix
// comparisons (kind 3) that an index range can serve.
//
// What a prepared tree guarantees:
//  1. It gives the same value and NULL flag for every record as the tree it
//     was made from, except where a filter's "*" pattern or the
//     case-insensitive option asks for something else (see PrepareExpression).
//  2. It passes CheckExpressionTree; every parent link names the new owner
//     and the root has none.
//  3. Preparing it again gives an equal tree (SameExpression).
//  4. A folded constant compared with a column holds the column's type only
//     when ConvertConstant reported the conversion exact. Otherwise it keeps
//     its own type and the comparison runs across the two types, as it does
//     unprepared; an index over the column cannot serve such a comparison
//     (its keys are of the column's type), so the filter analysis must treat
//     it as unoptimisable (the constant's type differs from the column's, and
//     ConversionFailed is set on it by FoldConstant).

#include <cstdint>
#include <vector>

#include "expressions/evaluator.h"
#include "expressions/exp_token.h"

namespace korvel {

// The filter options of preparation.
struct TPrepareOptions {
  // No "*" pattern of an equality turns into a prefix comparison: the "*" is
  // compared as a character.
  bool NoPartialCompare = false;
  // Every string equality becomes a case-insensitive kind-3 comparison.
  bool CaseInsensitive = false;
};

// Where each value of a prepared tree came from, for a caller that keeps
// the tree and refreshes those values when constants of the input (bound
// parameters) change, instead of preparing again.
struct TPreparedValues {
  // A constant node of the prepared tree made from a subtree of the input:
  // folded against Target (FoldConstant(*Target, *Source)), or a copy of
  // the constant Source (Target null).
  struct TLeaf {
    const TExpToken* Source = nullptr;
    const TExpToken* Target = nullptr;
    TExpToken* Made = nullptr;
  };
  std::vector<TLeaf> Leaves;
  // Made nodes whose value decided the tree's shape (a text pattern read, a
  // LIKE escape): another value may need another tree. Only compared by
  // address; some may be freed.
  std::vector<const TExpToken*> ValuesRead;
  // A subtree was folded again after preparation took its column away (a
  // "*" that matches everything): values went into it unrecorded.
  bool Refolded = false;
};

// A new prepared tree; the input stays unchanged (folding evaluates copies).
// nullptr gives nullptr. Errors raised while folding pass to the caller; the
// partly built copy is freed. With values, records where its values came
// from (a Made node that a rewrite replaced afterwards is in ValuesRead, or
// Refolded is set).
//
// By node kind (a child is "prepared" when it references a column, else
// folded; "folded against X" converts the constant to X's type when exact):
//  - unary: the operand prepared, or the whole node folded;
//  - AND, OR, arithmetic: each operand prepared or folded;
//  - comparisons 3-8: the left operand prepared, the right one prepared or
//    folded against the left; UPPER/LOWER of a column against the same
//    function sets the case-insensitive flag; "=" and "<>" against a text
//    constant become kind 3 under the case-insensitive option or for a "*"
//    prefix pattern, which (without NoPartialCompare) compares only the
//    prefix, and an all-"*" pattern gives TRUE = TRUE (or TRUE <> TRUE);
//  - kind 3: copied with its operands prepared (its prefix and flags kept);
//  - LIKE / NOT LIKE with a constant prefix pattern (no "_" anywhere) become
//    kind-3 comparisons of the prefix; an all-"%" pattern gives x <> NULL
//    (NOT LIKE: x = NULL), which holds exactly for the values LIKE '%' does;
//  - IN, BETWEEN and their negations: the tested value prepared, the others
//    prepared or folded against it; IN (SELECT): both prepared;
//  - columns and constants: copied;
//  - functions: each argument prepared or folded, except the WHEN and result
//    lists of CASE, which are always copied as lists.
TExpTokenPtr PrepareExpression(const TExpToken* tree, const TEvaluationContext& context,
                               TPrepareOptions options, TPreparedValues* values = nullptr);

// Evaluates a copy of subtree and returns a new constant node holding its
// value. A non-NULL value of another type than target's (strings excepted) is
// converted to target's type and scale only when ConvertConstant reports the
// conversion exact; otherwise it keeps its own type and the constant's
// ConversionFailed flag is set. A NULL value takes target's type, except the
// untyped NULL literal, which stays untyped.
TExpTokenPtr FoldConstant(const TExpToken& target, const TExpToken& subtree,
                          const TEvaluationContext& context);

// ---- Rewrites.

// The comparison code with its operands swapped: > and < exchange, >= and <=
// exchange, every other code stays.
TExpCode MirrorComparisonOperator(TExpCode code);
// Exchanges the left and right operands; returns the node.
TExpToken& SwapOperands(TExpToken& node);
// MirrorComparisonOperator, then SwapOperands.
TExpToken& SwapComparison(TExpToken& node);

// a and b trade places in their parents' links (operands or arguments), and
// each takes the other's parent link. False, changing nothing, when either
// has no parent, the parent does not own it, or one lies inside the other
// (the exchange would make a cycle).
[[nodiscard]] bool ExchangeSubtrees(TExpToken& a, TExpToken& b);

// With an empty tree the condition becomes the tree; otherwise a new AND
// node (kind 2, code 10, boolean) with the old tree left and the condition
// right replaces it. A nil condition changes nothing.
void AndJoin(TExpTokenPtr& tree, TExpTokenPtr condition);

// ---- Tree tests (nullptr holds nothing).

// A NOT node, searched through both operands of kinds 2 and 3 and all
// arguments of kinds 4 and 8 (not below a unary node).
bool ContainsNotOperator(const TExpToken* tree);
// A column node anywhere.
bool ContainsFieldReference(const TExpToken* tree);
// A column node that is not inside an aggregate call (codes 21-27).
bool ContainsFieldOutsideAggregate(const TExpToken* tree);
// A constant node anywhere.
bool ContainsConstant(const TExpToken* tree);
// A TEXTSEARCH call anywhere.
bool ContainsTextSearch(const TExpToken* tree);
// An aggregate call, searched through unary and kind-2 operands and the
// arguments of kinds 4 and 8.
bool ContainsAggregate(const TExpToken* tree);

// UPPER or LOWER.
bool IsCaseFunction(const TExpToken* node);
// UPPER or LOWER of exactly one argument, a column.
bool IsCaseFunctionOfColumn(const TExpToken* node);
bool IsTextSearch(const TExpToken* node);

// A native value as an integer: smallint and word as 16 bits, integer and
// largeint their low 32 bits; any other type 0.
std::int32_t GetIntegerValue(std::uint8_t type, const void* value);
// Smallint, integer, word and largeint as integers, float as is, BCD through
// its currency value; any other type (or a malformed BCD) 0.
double GetFloatValue(std::uint8_t type, const void* value);

}  // namespace korvel
