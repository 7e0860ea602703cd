#pragma once

// The WHERE of a one-table SELECT, verified and prepared on the second
// execution of a prepared statement and kept by its plan (a statement run
// once keeps nothing: the first execution only notes that it ran): a later
// execution copies the bound parameter values into the kept trees and
// folds again only the values made from them, where it would otherwise
// copy, verify and prepare the whole condition anew.
//
// Kept only where the values cannot change the trees' shape:
//  - the condition calls no function, holds no sub-query and the block is
//    not nested (no outer column is bound as a constant);
//  - each parameter is an operand of a comparison, IN or BETWEEN (where the
//    verifier reads only its type), and verification left it as bound;
//  - no parameter's value decided a rewrite of preparation (a text
//    pattern, a LIKE);
// and reused only while each parameter keeps the type, subtype, scale and
// NULL state it had, and each value folds to a constant of the same type,
// scale, NULL state and conversion result as before (a value a column's
// type cannot hold exactly is compared across types: another tree). Any
// other case prepares the condition whole, as a first execution does.
//
// Invariants (CheckInvariants):
//  1. Each kept parameter node is a constant of the verified tree and holds
//     the type, subtype, scale and NULL state of the signature.
//  2. Each leaf to refresh is a constant of the prepared tree, and its
//     source lies in the verified tree.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "expressions/evaluator.h"
#include "expressions/exp_token.h"
#include "expressions/prepare.h"

namespace korvel {

class TWhereCache {
 public:
  // The trees of an execution that verified and prepared the condition
  // (values recorded by PrepareExpression); copyParams pairs each bound
  // parameter node of the statement's WHERE with its copy in verified, as
  // the copy was made before verification. Takes the trees when it keeps
  // them; nullptr, leaving them to the caller, when the condition may not
  // be kept.
  static std::unique_ptr<TWhereCache> Make(
      TExpTokenPtr& verified, TExpTokenPtr& prepared, const TPreparedValues& values,
      const std::vector<std::pair<TExpToken*, const TExpToken*>>& copyParams);

  // Pairs each of the statement's parameter nodes in where with the node at
  // the same place in copy (a copy made by CopyExpression, not yet
  // verified): the copyParams of Make.
  static std::vector<std::pair<TExpToken*, const TExpToken*>> ParamCopies(
      const TExpToken& where, TExpToken& copy, const std::vector<TExpToken*>& params);

  // Whether where's shape allows keeping it at all (checked before the
  // first preparation, so that the recording costs nothing otherwise).
  static bool Allowed(const TExpToken& where, const std::vector<TExpToken*>& params);

  // Takes the statement's current parameter values into the kept trees;
  // false when they need another tree (the trees are then partly changed:
  // drop the cache). Errors of folding pass to the caller.
  bool Refresh(const TEvaluationContext& context);

  const TExpToken& Verified() const { return *verified_; }
  const TExpToken& Prepared() const { return *prepared_; }

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;

 private:
  struct TParam {
    TExpToken* Copy;            // in verified_
    const TExpToken* Bound;     // the statement's node
    std::uint8_t DataType;
    std::uint8_t SubType;
    std::uint8_t Scale;
    bool IsNull;
  };
  TExpTokenPtr verified_;
  TExpTokenPtr prepared_;
  std::vector<TParam> params_;
  std::vector<TPreparedValues::TLeaf> leaves_;  // made from parameters
};

}  // namespace korvel
