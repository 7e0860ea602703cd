#pragma once

// TConditionPlan: a condition tree (a filter) resolved against one record
// layout, so that testing a record reads its fixed-size columns straight
// from the record bytes instead of walking the tree through the column
// reader.
//
// Building walks the tree once. Boolean AND, OR and NOT nodes over boolean operands
// become logic steps; a comparison (codes 3-8) of a located column with a
// constant, of a type pair the evaluator compares directly (two floats, two
// timestamps, integers of any width, an integer and a float, two dates, two
// times), becomes a compare step holding the column's has-value offset; a
// case-sensitive prefix or equality comparison (kind 3, = or <>) of a
// located string column with a string constant becomes a text step, and so
// does a comparison (codes 3-8) of such a column with a string constant
// under the context's locale (a text order step). Every
// other subtree stays a tree step, evaluated by EvaluateExpression with the
// context's reader. A constant bound to a column of another row (it has a
// source column) is read from its node at each test, so values refreshed
// between records are seen, and a change of its type sends its comparison
// back to the tree; any other constant is read once, when built (its owner
// builds again after changing it).
//
// A column is located by the caller's TColumnLocator: the offset of its
// has-value byte (0 for NULL) in the record buffer that the evaluation
// context carries, followed by its stored bytes. A plan is valid for the
// layout it was built against only; Matches tells whether the locator still
// places every column where the plan reads it (a restructure or a field
// list change moves them), and the owner builds again when it does not.
//
// Invariants (CheckInvariants):
//  1. The root is the last step; every step's operands come before it, so
//     the steps form a tree (no sharing, no cycles).
//  2. A logic step has its operands (NOT: one), a tree step its node, a
//     compare or text step its column place and constant node.
//  3. A compare step's column width is its type's width, and its type pair
//     is one the evaluator compares directly.
//  4. Every column place recorded is the place a compare or text step
//     reads, and every such step's column has one.
//
// Holds gives exactly the verdict of the tree for the record (!IsNull and
// ConditionHolds after EvaluateExpression), raises exactly what the tree's
// evaluation raises, and evaluates the tree steps in the tree's order with
// the tree's short-circuits. The tree must outlive the plan and keep its
// shape; the plan changes no node it does not hand to the evaluator.

#include <cstdint>
#include <string>
#include <vector>

#include "expressions/evaluator.h"
#include "expressions/exp_token.h"

namespace korvel {

// Where a column's value lies in a record buffer.
struct TColumnPlace {
  // The has-value byte; the stored bytes follow it.
  std::int32_t Offset = 0;
  std::int32_t StoredSize = 0;
  // Stored as a zero-terminated text (the reader gives the text up to its
  // first zero); otherwise the reader copies the stored bytes as they are.
  bool Text = false;

  bool operator==(const TColumnPlace&) const = default;
};

// False when the column is not read in place (a BLOB, a pseudo field, an
// unknown number): the column's comparisons stay tree steps.
using TColumnLocator = bool (*)(const void* data, const TExpToken& column, TColumnPlace& place);

class TConditionPlan {
 public:
  TConditionPlan() = default;
  TConditionPlan(const TConditionPlan&) = delete;
  TConditionPlan& operator=(const TConditionPlan&) = delete;

  // Resolves root against the locator's layout (data is handed to it).
  void Build(TExpToken& root, TColumnLocator locator, const void* data);
  void Clear();
  bool Built() const { return root_ != nullptr; }
  const TExpToken* Root() const { return root_; }
  // Steps that read the record in place (compare and text steps).
  int DirectSteps() const;
  // The locator still places every column the plan reads where it did.
  bool Matches(TColumnLocator locator, const void* data) const;

  // The tree's verdict on context.Record; see the header comment.
  bool Holds(const TEvaluationContext& context) const;

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;

 private:
  enum class TOp : std::uint8_t { And, Or, Not, Compare, Text, TextOrder, Tree };
  // How a compare step's two values meet.
  // NullOnly: the constant was NULL or untyped when built; any other value
  // sends the comparison back to the tree.
  enum class TPair : std::uint8_t { Integers, Doubles, Mixed, NullOnly };

  struct TStep;
  // A step's test, chosen when built (by its operation, compare code and
  // value pair).
  using TTest = bool (*)(const TConditionPlan& plan, const TStep& step,
                         const TEvaluationContext& context);

  struct TStep {
    TTest Test = nullptr;
    TOp Op = TOp::Tree;
    TExpCode Code = 0;
    TPair Pair = TPair::Integers;
    bool ColumnLeft = true;
    std::uint8_t ColumnType = 0;
    std::uint8_t ConstantType = 0;
    std::int32_t Left = -1;
    std::int32_t Right = -1;
    std::int32_t Offset = 0;
    // Text steps: stored bytes read at most (the compared prefix).
    std::int32_t Limit = 0;
    std::int32_t CompareLength = 0;
    const TExpToken* Constant = nullptr;
    const TExpToken* Column = nullptr;
    // The constant read when built (not bound to another row's column).
    bool Fixed = false;
    bool ConstantNull = false;
    std::int64_t IntegerValue = 0;
    double DoubleValue = 0;
    long double WideValue = 0;
    std::string Text;
    // The tree node the step stands for (a tree step evaluates it).
    TExpToken* Node = nullptr;
  };
  static bool IsText(TOp op) { return op == TOp::Text || op == TOp::TextOrder; }
  struct TPlaced {
    const TExpToken* Column;
    TColumnPlace Place;
  };

  std::int32_t Add(TExpToken& node, TColumnLocator locator, const void* data, int depth);
  bool TryComparison(TExpToken& node, TColumnLocator locator, const void* data, TStep& step);
  bool TryText(TExpToken& node, TColumnLocator locator, const void* data, TStep& step);
  bool TryTextOrder(TExpToken& node, TColumnLocator locator, const void* data, TStep& step);
  bool Run(std::int32_t index, const TEvaluationContext& context) const {
    const TStep& step = steps_[static_cast<std::size_t>(index)];
    return step.Test(*this, step, context);
  }
  static TTest ChooseTest(const TStep& step);
  template <TPair kPair>
  static TTest CompareTest(TExpCode code);
  template <TOp kOp>
  static bool RunLogic(const TConditionPlan& plan, const TStep& step,
                       const TEvaluationContext& context);
  template <TPair kPair, TExpCode kCode>
  static bool RunCompare(const TConditionPlan& plan, const TStep& step,
                         const TEvaluationContext& context);
  static bool RunText(const TConditionPlan& plan, const TStep& step,
                      const TEvaluationContext& context);
  static bool RunTextOrder(const TConditionPlan& plan, const TStep& step,
                           const TEvaluationContext& context);
  static bool RunTree(const TConditionPlan& plan, const TStep& step,
                      const TEvaluationContext& context);
  bool TreeTruth(TExpToken& node, const TEvaluationContext& context) const;

  std::vector<TStep> steps_;
  std::vector<TPlaced> places_;
  TExpToken* root_ = nullptr;
};

}  // namespace korvel
