#pragma once

// The running value of one aggregate (SUM, RUNSUM, COUNT, MIN, MAX, AVG,
// STDDEV) over the rows of one group, and its final value.
//
// Values arrive as evaluated expression nodes of any numeric, date-time,
// string, boolean or bytes type; the final value has the aggregate's
// result type (the verifier's type of the call: sums widen small integers
// one step, MIN and MAX keep their argument's type, COUNT is an integer,
// STDDEV a float).
//
// Rules (where the dialect decides):
//  - NULL values take no part; COUNT(*) counts every row.
//  - SUM, RUNSUM, AVG, MIN, MAX and STDDEV of no values are NULL; COUNT is
//    never NULL (0 for no values).
//  - AVG divides at the result type: integers, dates and times truncate
//    (1 and 2 give 1), floats and timestamps do not, BCD rounds to the
//    currency unit.
//  - STDDEV is the sample standard deviation; one value gives 0, and a
//    variance that rounding makes slightly negative counts as 0.
//  - MIN and MAX order every orderable type: numbers, dates, times,
//    timestamps, booleans, BCD, bytes, and strings by the locale's
//    collation (a later equal string never replaces the kept one).
//
// Invariants (CheckInvariants):
//  1. Count >= 0, and Count == 0 exactly when no value was added (COUNT(*):
//     no row).
//  2. MIN / MAX: Extreme holds a value exactly when Count > 0.
//  3. STDDEV: SquareSum >= 0.

#include <cstdint>
#include <vector>

#include "expressions/exp_token.h"
#include "sql/statement_kinds.h"

namespace korvel {

class TAggregateValue {
 public:
  TAggregateValue(TAggregateKind kind, std::uint8_t resultType, std::uint8_t resultScale,
                  std::uint32_t locale);

  // Adds a value (its own type); a NULL value is left out.
  void Add(const TExpToken& value);
  // COUNT(*): one more row, or n more.
  void AddRow() { ++count_; }
  void AddRows(std::int64_t n) { count_ += n; }
  // Adds the partial state of another value of the same aggregate.
  void Merge(const TAggregateValue& other);

  // The final value into node: type, size, scale and bytes, or NULL.
  void Finish(TExpToken& node) const;
  // RUNSUM over groups: the running total so far plus this group's sum
  // (a NULL group keeps the total). Returns the new total's state.
  void AddToRunningTotal(TAggregateValue& total) const;

  TAggregateKind Kind() const { return kind_; }
  std::int64_t Count() const { return count_; }

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;

 private:
  TAggregateKind kind_;
  std::uint8_t resultType_;
  std::uint8_t resultScale_;
  std::uint32_t locale_;
  std::int64_t count_ = 0;
  // Sums by the result type's class: integers, dates, times and BCD
  // (as currency) in intSum_, the rest in floatSum_.
  std::int64_t intSum_ = 0;
  double floatSum_ = 0;
  double squareSum_ = 0;
  // MIN / MAX: the kept value's bytes and type.
  std::vector<std::uint8_t> extreme_;
  std::uint8_t extremeType_ = 0;
};

// Three-way order of two values of one type (the stored forms; strings
// zero-terminated, bytes over size bytes).
int CompareTypedValues(std::uint8_t type, const std::uint8_t* a, const std::uint8_t* b,
                       std::size_t size, std::uint32_t locale);

}  // namespace korvel
