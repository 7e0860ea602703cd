#pragma once

// IN and NOT IN sub-queries: the nested SELECT runs once per execution of
// the statement into a canned result, and a filter on that result, whose
// constant follows the value being tested, tells whether the value is
// among its rows. The evaluator reaches it through the sub-query holder
// node's block link (TSubQueryBlock).
//
// A result whose first column holds numbers (integers or floats) is also
// read once into a sorted set of its values: a numeric tested value is then
// answered by a binary search instead of rebuilding the filter over the
// whole result, and "column IN (SELECT ...)" can become an IN list that an
// index of the column answers key by key (KeySetCondition).
//
// A nested block that names a column of a block around it (correlated) is
// run again whenever the values of those outer columns in the current
// outer row differ from the ones its result was made for: its own WHERE
// takes them as constants, so its index filters follow the outer row. Its
// result never becomes an IN list of keys. A numeric result's key set is
// kept by the outer values it was made for, so that a tested number meets
// those values again without a run.
//
// Invariants (CheckInvariants):
//  1. The block is a prepared SELECT block of role "IN sub-query".
//  2. While started, the filter lives on the block's result cursor and
//     Constants point into the filter's tree.
//  3. Keys ascend strictly and hold no NaN; without numeric keys the set is
//     empty and holds no NULL mark.
//  4. A probe answered from the set matched 0 or 1 values.
//  5. A correlated runner never offers its keys (NumericKeys); once run
//     for an outer row, its block's outer columns hold the values its
//     result was made for. A runner with a result is correlated exactly
//     when its block has outer columns. Cached key sets ascend strictly,
//     hold no NaN and count cachedKeys_ keys together (at most
//     kKeySetLimit).

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "expressions/evaluator.h"
#include "expressions/exp_token.h"
#include "expressions/expression_links.h"
#include "foundation/native_value.h"

namespace korvel {

class TDataCursor;
class TDataQuery;
class TFilter;
class TSelectRun;

// The filter tree over a sub-query's result for a correlation condition:
// each comparison "outer op inner" becomes "inner op' constant", op'
// being op mirrored (the operands swap places, so < becomes >); the inner
// side is the sub-query's first result column, the outer side a constant
// of its value (collected in constants, to be refreshed for each outer
// row). An IN or NOT IN predicate becomes the equality "inner = value".
// NOT, AND and OR are copied with converted operands; any other node is
// copied as it is.
TExpTokenPtr BuildSubQueryFilter(const TExpToken& condition, TDataCursor& result,
                                 std::vector<TExpToken*>& constants);

class TInSubQuery final : public TQueryBlock, public TSubQueryBlock {
 public:
  explicit TInSubQuery(TDataQuery& block) : block_(block) {}

  TDataQuery& Block() const { return block_; }
  // Runs the nested SELECT for a new execution of the statement and makes
  // its filter (the "Sub-Query Execution" plan section).
  void Start();
  void ExecuteSubQuery(TExpToken& predicate) override;
  std::int32_t VisibleRecordCount() override;

  // The result's values in ascending order when the execution has started,
  // the block is not correlated, the first column holds numbers and none of
  // them is NULL; else nullptr.
  const std::vector<long double>* NumericKeys() const;
  // The block names columns of an outer block (known once started).
  bool Correlated() const { return correlated_; }

  void CheckInvariants() const;

 private:
  void CollectKeys(TDataCursor& result);
  // The filter on the result that a tested value is looked up with.
  void MakeProbe();
  // Makes keys_ (and, unless a cached key set answers the tested value,
  // the result) those of the current outer row's values.
  void FollowOuterRow(const TExpToken& value);

  // A correlated block's numeric key sets by the outer values they were
  // made for (OuterValuesKey), so that a value met again needs no run.
  struct TKeySet {
    std::vector<long double> Keys;
    bool HasNull = false;
  };
  bool correlated_ = false;
  // The plan's "Sub-Query Execution" section was written this execution.
  bool planWritten_ = false;
  std::map<std::string, TKeySet> keySets_;
  std::size_t cachedKeys_ = 0;
  // The outer values the result and keys_ were made for.
  std::string resultFor_;
  std::string keysFor_;

  TDataQuery& block_;
  TFilter* filter_ = nullptr;
  std::vector<TExpToken*> constants_;
  bool numericKeys_ = false;
  bool hasNull_ = false;
  std::vector<long double> keys_;
  // Matches of the last tested value answered from keys_; -1: the filter
  // on the result answered it.
  std::int32_t probed_ = -1;
};

// The most values KeySetCondition turns into an IN list.
inline constexpr std::size_t kKeySetLimit = 100000;

// "column IN (SELECT ...)" of a started sub-query whose result is a set of
// numbers without NULL, the column being an integer or float column: the
// same condition as "column IN (v1, ...)" over those values the column's
// type can hold exactly (no other value can equal one of its values), the
// constants of the column's own type. nullptr for any other condition, for
// no such value, or past kKeySetLimit values.
TExpTokenPtr KeySetCondition(const TExpToken& condition);

// Makes the holder node of an IN sub-query (a column node carrying its
// block) point at the run's runner of that block and takes the type of
// the block's first result column. False when the node's block link names
// none of the run's sub-queries (a column names its own block there).
bool ResolveSubQueryHolder(TSelectRun& run, TExpToken& holder);

// True when the tree holds an IN or NOT IN sub-query whose block names an
// outer column: such a condition reads the current rows of the sources, so
// it is tested per row, never made a cursor filter.
bool HoldsCorrelatedSubQuery(const TExpToken& tree);

// Prepares the sub-queries of a SELECT block into the run's runners; and
// starts them for an execution.
void PrepareInSubQueries(TDataQuery& query, TSelectRun& run);
void StartInSubQueries(TSelectRun& run);
// Lets the sub-query blocks of a statement forget the run around them,
// for a run that ends before the blocks do (UPDATE and DELETE make
// theirs for each preparation and execution).
void ForgetOuterPlan(TDataQuery& query);

// Integers and floats, whose comparisons are exact between each other; and
// the number a node of such a type holds (long double holds every int64
// and every double exactly).
bool IsExactNumberType(TDataType type);
long double ExactNumber(const TExpToken& node);

}  // namespace korvel
