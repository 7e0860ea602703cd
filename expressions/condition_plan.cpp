// TConditionPlan: a condition resolved against a record layout (see
// condition_plan.h). Each direct step answers exactly as the evaluator's
// fast paths do for the same operands (TryDirectComparison for compare
// steps, the byte equality of kind-3 texts at locale 0 for text steps), and
// as EvalComparison / EvalStringCompare do when an operand is NULL.

#include "expressions/condition_plan.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "expressions/operator_values.h"
#include "foundation/locale_collation.h"
#include "foundation/native_value.h"

namespace korvel {

namespace {

// Dates and times are left out although LoadInteger can read them: they pair only with their own
// type, so a date against an integer stays with the tree.
bool IsIntegerType(std::uint8_t type) {
  return type == dtSmallInt || type == dtWord || type == dtInteger || type == dtLargeInt;
}

// Bytes a fixed-size type is read at; 0 for any other type.
std::int32_t TypeWidth(std::uint8_t type) {
  // TryComparison takes the 0 as its sign to leave the comparison to the tree, so a type added
  // here must also be one LoadInteger or LoadWide reads at the same width.
  switch (type) {
    case dtSmallInt:
    case dtWord:
      return 2;
    case dtInteger:
    case dtDate:
    case dtTime:
      return 4;
    case dtLargeInt:
    case dtFloat:
    case dtTimestamp:
      return 8;
    default:
      return 0;
  }
}

// Widens by value, so integers of different widths compare correctly: a word of 65535 stays 65535
// and is greater than a smallint of -1, though both have the same 16 bits.
std::int64_t LoadInteger(std::uint8_t type, const std::uint8_t* v) {
  switch (type) {
    case dtSmallInt:
      return LoadNative<std::int16_t>(v);
    case dtWord:
      return LoadNative<std::uint16_t>(v);
    case dtLargeInt:
      return LoadNative<std::int64_t>(v);
    default:  // integer, date, time
      return LoadNative<std::int32_t>(v);
  }
}

// Serves the pairs of an integer with a float. Bringing the integer to a double instead would
// round 2^53 + 1 to 2^53 and make the two equal.
long double LoadWide(std::uint8_t type, const std::uint8_t* v) {
  if (type == dtFloat || type == dtTimestamp) return static_cast<long double>(LoadNative<double>(v));
  return static_cast<long double>(LoadInteger(type, v));
}

template <typename T>
bool Truth(TExpCode code, T x, T y) {
  return operator_values::ComparisonHolds(code, x, y);
}

// NULL meets NULL: =, >= and <= hold; NULL meets a value: only <> holds.
bool NullTruth(TExpCode code, bool bothNull) {
  // The answer is a plain truth, not an unknown, so a NOT step above it inverts it: for a NULL
  // column, "column > 5" is false here and NOT makes it true.
  if (bothNull) return code == ocEqual || code == ocGreaterOrEqual || code == ocLessOrEqual;
  return code == ocNotEqual;
}

// The text of a node as the kind-3 equality reads it: within its size and
// buffer, cut to length when length > 0, up to its first zero.
std::string_view BoundedText(const TExpToken& node, std::int32_t length) {
  // The result points into the node's own buffer and holds only while that stays unchanged, which
  // is why TryText copies it for a fixed constant. With a size of 11 and a length of 3, "abcdef"
  // gives "abc".
  const auto* data = reinterpret_cast<const char*>(node.Value());
  std::int32_t limit = node.DataSize();
  if (limit > node.ValueCapacity()) limit = node.ValueCapacity();
  if (length > 0 && limit > length) limit = length;
  if (data == nullptr || limit <= 0) return {};
  return {data, strnlen(data, static_cast<std::size_t>(limit))};
}

}  // namespace

// A null root_ is what marks the plan as not built: Holds then throws, and CheckInvariants expects
// both lists to be empty.
void TConditionPlan::Clear() {
  steps_.clear();
  places_.clear();
  root_ = nullptr;
}

// root_ is set only after the whole tree was added, so when the locator or an allocation throws,
// the plan is left empty and not half built. The plan keeps pointers to the tree's nodes, but data
// is only passed on to the locator.
void TConditionPlan::Build(TExpToken& root, TColumnLocator locator, const void* data) {
  Clear();
  try {
    (void)Add(root, locator, data, 1);
  } catch (...) {
    Clear();
    throw;
  }
  root_ = &root;
}

int TConditionPlan::DirectSteps() const {
  int count = 0;
  for (const TStep& step : steps_) count += step.Op == TOp::Compare || IsText(step.Op);
  return count;
}

// Compares offset, stored size and text flag together, since the steps carry their own copies of
// what the locator said at build time. A plan without direct steps matches every layout, as it
// reads no column in place.
bool TConditionPlan::Matches(TColumnLocator locator, const void* data) const {
  for (const TPlaced& placed : places_) {
    TColumnPlace now;
    if (!locator(data, *placed.Column, now) || !(now == placed.Place)) return false;
  }
  return true;
}

// Adds the node's subtree in post-order and returns the index of its step. At kMaxExpressionDepth
// the node becomes a tree step whatever it is, which bounds the recursion here and in Run.
std::int32_t TConditionPlan::Add(TExpToken& node, TColumnLocator locator, const void* data,
                                 int depth) {
  // Filled as a local and appended last: adding the operands can reallocate steps_, so a reference
  // into it would not survive the recursion.
  TStep step;
  step.Node = &node;
  // The tree stores a step's truth in a boolean node; a node of another
  // type is read at its own width, so it stays a tree step.
  const bool logic = depth < kMaxExpressionDepth && node.DataType == dtBoolean;
  // An operand of a logic step is read as a 16-bit truth: only a boolean
  // one reads the same as a condition.
  const auto boolean = [](const TExpToken* operand) {
    return operand != nullptr && operand->DataType == dtBoolean;
  };
  if (logic && node.Kind == nkBinaryOperator && (node.Code == ocAnd || node.Code == ocOr) &&
      boolean(node.Left()) && boolean(node.Right())) {
    step.Op = node.Code == ocAnd ? TOp::And : TOp::Or;
    // The left operand goes first, and the returned indexes are kept rather than pointers because
    // steps_ may still grow.
    step.Left = Add(*node.Left(), locator, data, depth + 1);
    step.Right = Add(*node.Right(), locator, data, depth + 1);
  } else if (logic && node.Kind == nkUnaryOperator && node.Code == ocNot &&
             boolean(node.Left())) {
    step.Op = TOp::Not;
    step.Left = Add(*node.Left(), locator, data, depth + 1);
  } else if (!logic || (!TryComparison(node, locator, data, step) &&
                        !TryText(node, locator, data, step) &&
                        !TryTextOrder(node, locator, data, step))) {
    // The whole subtree becomes this one step; its operands get no steps of their own, as
    // EvaluateExpression walks them itself.
    step.Op = TOp::Tree;
  }
  // Has to follow the choice of operation, code and pair, since the test is picked from these
  // three.
  step.Test = ChooseTest(step);
  // Appending after the operands puts each step behind what it reads and the root at the end. For
  // "a AND b" of two comparisons the list is a, b, AND, with Left 0 and Right 1.
  steps_.push_back(step);
  return static_cast<std::int32_t>(steps_.size()) - 1;
}

namespace {

// A comparison (codes 3-8) with both operands: its code and operands.
bool ComparisonOperands(TExpToken& node, TExpCode& code, TExpToken*& left, TExpToken*& right) {
  // Only the low seven bits of the code count, so 0x83 is taken as 3. The outputs are meaningful
  // only when the result is true.
  if (node.Kind != nkBinaryOperator) return false;
  code = static_cast<TExpCode>(node.Code & 0x7F);
  if (code < ocEqual || code > ocLessOrEqual) return false;
  left = node.Left();
  right = node.Right();
  return left != nullptr && right != nullptr;
}

}  // namespace

// On false, step is untouched and no place is recorded, so Add can offer the same step to TryText
// and then to TryTextOrder.
bool TConditionPlan::TryComparison(TExpToken& node, TColumnLocator locator, const void* data,
                                   TStep& step) {
  TExpCode code{};
  TExpToken* left = nullptr;
  TExpToken* right = nullptr;
  if (!ComparisonOperands(node, code, left, right)) return false;
  // Exactly one side must be a column and the other a constant; two columns or two constants are
  // left to the tree.
  const bool columnLeft = left->Kind == nkColumnName && right->Kind == nkConstantValue;
  const bool columnRight = right->Kind == nkColumnName && left->Kind == nkConstantValue;
  if (!columnLeft && !columnRight) return false;
  const TExpToken& column = columnLeft ? *left : *right;
  const TExpToken& constant = columnLeft ? *right : *left;
  const std::int32_t width = TypeWidth(column.DataType);
  if (width == 0) return false;
  TColumnPlace place;
  // The stored size must equal the type's width because the tests read exactly that many bytes
  // after the has-value byte.
  if (!locator(data, column, place) || place.Text || place.StoredSize != width) return false;
  // The pairs TryDirectComparison answers, in either order.
  const std::uint8_t ct = column.DataType;
  const std::uint8_t kt = constant.DataType;
  const bool ctDouble = ct == dtFloat || ct == dtTimestamp;
  // Type pairs are tried before the NULL case, so an integer column with a NULL integer constant
  // still gets Integers. A bound constant that is NULL now can then be compared directly once it
  // receives a value of the same type.
  if (ct == kt && ctDouble) {
    step.Pair = TPair::Doubles;
  } else if (IsIntegerType(ct) && IsIntegerType(kt)) {
    step.Pair = TPair::Integers;
  } else if ((IsIntegerType(ct) && kt == dtFloat) || (ct == dtFloat && IsIntegerType(kt))) {
    step.Pair = TPair::Mixed;
  } else if (ct == kt && (ct == dtDate || ct == dtTime)) {
    step.Pair = TPair::Integers;
  } else if (kt == 0 || constant.IsNull) {
    // An untyped or NULL constant: only the NULL rule is ever asked.
    step.Pair = TPair::NullOnly;
  } else {
    // For example a timestamp column against a float constant, or a date column against an
    // integer: both have a width, but no direct pair.
    return false;
  }
  step.Op = TOp::Compare;
  step.Code = code;
  step.ColumnLeft = columnLeft;
  step.ColumnType = ct;
  step.ConstantType = kt;
  step.Offset = place.Offset;
  step.Column = &column;
  step.Constant = &constant;
  step.Fixed = constant.SourceColumn == nullptr;
  if (step.Fixed) {
    step.ConstantNull = operator_values::IsNullOperand(constant);
    // Only the member that belongs to the pair is filled, and the buffer of a NULL constant is not
    // read. RunCompare checks ConstantNull before it uses any of the three.
    if (!step.ConstantNull && step.Pair != TPair::NullOnly) {
      const std::uint8_t* value = constant.Value();
      if (step.Pair == TPair::Doubles) step.DoubleValue = LoadNative<double>(value);
      if (step.Pair == TPair::Integers) step.IntegerValue = LoadInteger(kt, value);
      if (step.Pair == TPair::Mixed) step.WideValue = LoadWide(kt, value);
    }
  }
  // Recorded last, once nothing can reject the step any more: a place without its step would break
  // the count CheckInvariants compares and make Matches watch a column nobody reads.
  places_.push_back({&column, place});
  return true;
}

// Takes only a column on the left and a constant on the right, without swapping sides. Like
// TryComparison, it changes neither step nor places_ when it returns false.
bool TConditionPlan::TryText(TExpToken& node, TColumnLocator locator, const void* data,
                             TStep& step) {
  if (node.Kind != nkCompareOperator || node.CaseInsensitive) return false;
  if (node.Code != ocEqual && node.Code != ocNotEqual) return false;
  TExpToken* left = node.Left();
  TExpToken* right = node.Right();
  if (left == nullptr || right == nullptr) return false;
  if (left->Kind != nkColumnName || left->DataType != dtString) return false;
  if (right->Kind != nkConstantValue || right->DataType != dtString) return false;
  TColumnPlace place;
  if (!locator(data, *left, place) || !place.Text || place.StoredSize <= 0) return false;
  step.Op = TOp::Text;
  step.Code = node.Code;
  step.ColumnType = dtString;
  step.ConstantType = dtString;
  step.Offset = place.Offset;
  step.CompareLength = node.CompareLength;
  // With 20 stored bytes, a compare length of 3 gives a limit of 3, while 0 or 30 gives 20, so the
  // test never reads past the column's stored bytes.
  step.Limit = node.CompareLength > 0 && node.CompareLength < place.StoredSize ? node.CompareLength
                                                                                : place.StoredSize;
  step.Column = left;
  step.Constant = right;
  step.Fixed = right->SourceColumn == nullptr;
  if (step.Fixed) {
    step.ConstantNull = operator_values::IsNullOperand(*right);
    // Cut to the compare length here just as RunText cuts a constant it reads afresh, so both
    // routes compare the same prefix.
    step.Text = std::string(BoundedText(*right, step.CompareLength));
  }
  places_.push_back({left, place});
  return true;
}

// Differs from TryText in that no compare length applies: the column is read up to its full stored
// size and the constant is taken whole through NodeText.
bool TConditionPlan::TryTextOrder(TExpToken& node, TColumnLocator locator, const void* data,
                                  TStep& step) {
  TExpCode code{};
  TExpToken* left = nullptr;
  TExpToken* right = nullptr;
  if (!ComparisonOperands(node, code, left, right)) return false;
  if (left->Kind != nkColumnName || left->DataType != dtString) return false;
  if (right->Kind != nkConstantValue || right->DataType != dtString) return false;
  TColumnPlace place;
  if (!locator(data, *left, place) || !place.Text || place.StoredSize <= 0) return false;
  step.Op = TOp::TextOrder;
  step.Code = code;
  step.ColumnType = dtString;
  step.ConstantType = dtString;
  step.Offset = place.Offset;
  step.Limit = place.StoredSize;
  step.Column = left;
  step.Constant = right;
  step.Fixed = right->SourceColumn == nullptr;
  if (step.Fixed) {
    step.ConstantNull = operator_values::IsNullOperand(*right);
    step.Text = std::string(operator_values::NodeText(*right));
  }
  places_.push_back({left, place});
  return true;
}

// A node below the root is read as a 16-bit value, which fits because Add makes steps only of
// boolean operands. The root may be of another type, so its verdict goes through ConditionHolds
// instead.
bool TConditionPlan::TreeTruth(TExpToken& node, const TEvaluationContext& context) const {
  EvaluateExpression(node, context);
  // Unknown is not true.
  if (&node == root_) return !node.IsNull && ConditionHolds(node);
  // As AND, OR and NOT read their operands.
  return LoadNative<std::int16_t>(node.Value()) != 0;
}

// The C++ operators supply the short-circuit: when the left side of an AND is false, the right
// step is not run, so a tree step there is not evaluated and cannot raise.
template <TConditionPlan::TOp kOp>
bool TConditionPlan::RunLogic(const TConditionPlan& plan, const TStep& step,
                              const TEvaluationContext& context) {
  if constexpr (kOp == TOp::And) return plan.Run(step.Left, context) && plan.Run(step.Right, context);
  if constexpr (kOp == TOp::Or) return plan.Run(step.Left, context) || plan.Run(step.Right, context);
  return !plan.Run(step.Left, context);
}

// The pair and the code are template arguments, so a test decides neither per record. A fixed
// constant is compared from the value kept in the step; any other is read from its node each time.
template <TConditionPlan::TPair kPair, TExpCode kCode>
bool TConditionPlan::RunCompare(const TConditionPlan& plan, const TStep& step,
                                const TEvaluationContext& context) {
  const auto* record = static_cast<const std::uint8_t*>(context.Record);
  // Without a record there are no bytes to read in place, so the tree's evaluation decides,
  // including what it raises.
  if (record == nullptr) return plan.TreeTruth(*step.Node, context);
  if (step.Fixed) {
    const std::uint8_t* field = record + step.Offset;
    const bool columnNull = field[0] == 0;
    if (columnNull || step.ConstantNull) return NullTruth(kCode, columnNull && step.ConstantNull);
    // Both operands have a value here but no direct pair was found at build time, so only the tree
    // can compare them.
    if constexpr (kPair == TPair::NullOnly) {
      return plan.TreeTruth(*step.Node, context);
    } else if constexpr (kPair == TPair::Doubles) {
      const double x = LoadNative<double>(field + 1);
      // The operands keep the sides they have in the tree. For "5 < column" with 7 in the column,
      // Truth gets (5, 7) and holds; passing the column first would give the opposite answer.
      return step.ColumnLeft ? Truth(kCode, x, step.DoubleValue) : Truth(kCode, step.DoubleValue, x);
    } else if constexpr (kPair == TPair::Integers) {
      const std::int64_t x = LoadInteger(step.ColumnType, field + 1);
      return step.ColumnLeft ? Truth(kCode, x, step.IntegerValue)
                             : Truth(kCode, step.IntegerValue, x);
    } else {
      const long double x = LoadWide(step.ColumnType, field + 1);
      return step.ColumnLeft ? Truth(kCode, x, step.WideValue) : Truth(kCode, step.WideValue, x);
    }
  }
  const TExpToken& constant = *step.Constant;
  // The pair was chosen for the constant's type at build time. Reading a value of another type
  // with it would misread the bytes, so the tree takes over for this record.
  if (constant.DataType != step.ConstantType) return plan.TreeTruth(*step.Node, context);
  const std::uint8_t* field = record + step.Offset;
  const bool columnNull = field[0] == 0;
  const bool constantNull = operator_values::IsNullOperand(constant);
  if (columnNull || constantNull) return NullTruth(kCode, columnNull && constantNull);
  if constexpr (kPair == TPair::NullOnly) {
    return plan.TreeTruth(*step.Node, context);
  } else {
    const std::uint8_t* a = field + 1;
    const std::uint8_t* b = constant.Value();
    std::uint8_t at = step.ColumnType;
    std::uint8_t bt = step.ConstantType;
    // Pointers and types have to be swapped together; otherwise a largeint constant could be read
    // at the two bytes of a smallint column.
    if (!step.ColumnLeft) {
      std::swap(a, b);
      std::swap(at, bt);
    }
    if constexpr (kPair == TPair::Doubles) {
      return Truth(kCode, LoadNative<double>(a), LoadNative<double>(b));
    } else if constexpr (kPair == TPair::Integers) {
      return Truth(kCode, LoadInteger(at, a), LoadInteger(bt, b));
    } else {
      // long double holds every int64 and every double exactly.
      return Truth(kCode, LoadWide(at, a), LoadWide(bt, b));
    }
  }
}

// Compares bytes in place, without copying the column's text or measuring it first.
bool TConditionPlan::RunText(const TConditionPlan& plan, const TStep& step,
                             const TEvaluationContext& context) {
  const auto* record = static_cast<const std::uint8_t*>(context.Record);
  const TExpToken& constant = *step.Constant;
  // Equality of bytes is the right answer only at locale 0; under any other locale the comparison
  // goes to the tree, as it does when a bound constant is no longer a string.
  if (record == nullptr || context.Locale != 0 || (!step.Fixed && constant.DataType != dtString))
    return plan.TreeTruth(*step.Node, context);
  const std::uint8_t* field = record + step.Offset;
  const bool columnNull = field[0] == 0;
  const bool constantNull =
      step.Fixed ? step.ConstantNull : operator_values::IsNullOperand(constant);
  if (columnNull || constantNull) return NullTruth(step.Code, columnNull && constantNull);
  const auto* text = reinterpret_cast<const char*>(field + 1);
  const std::string_view other =
      step.Fixed ? std::string_view(step.Text) : BoundedText(constant, step.CompareLength);
  // The column's text is shorter than the constant's exactly when a zero
  // comes first; no need to measure all of it.
  bool equal = true;
  std::size_t i = 0;
  const auto limit = static_cast<std::size_t>(step.Limit);
  // A zero in the column ends the match by itself, since the constant's text holds none: a column
  // "ab" against "abc" differs at index 2.
  for (; i < other.size(); ++i) {
    if (i >= limit || text[i] != other[i]) {
      equal = false;
      break;
    }
  }
  // Rejects a column that goes on after the constant. For "abcdef" against "abc", a limit of 3
  // leaves nothing to check and the prefix is equal; a limit of 10 finds "d" at index 3 and the
  // texts differ.
  if (equal && i < limit && text[i] != 0) equal = false;
  // For <> the right side is false, so the result is the inverse of equal.
  return equal == (step.Code == ocEqual);
}

// Unlike RunText it works under any locale, because LocaleCompareText receives the context's
// locale.
bool TConditionPlan::RunTextOrder(const TConditionPlan& plan, const TStep& step,
                                  const TEvaluationContext& context) {
  const auto* record = static_cast<const std::uint8_t*>(context.Record);
  const TExpToken& constant = *step.Constant;
  if (record == nullptr || (!step.Fixed && constant.DataType != dtString))
    return plan.TreeTruth(*step.Node, context);
  const std::uint8_t* field = record + step.Offset;
  const bool columnNull = field[0] == 0;
  // = and <> follow the NULL rule; an order compares the texts as read,
  // a NULL column as the empty text.
  if (step.Code == ocEqual || step.Code == ocNotEqual) {
    const bool constantNull =
        step.Fixed ? step.ConstantNull : operator_values::IsNullOperand(constant);
    if (columnNull || constantNull) return NullTruth(step.Code, columnNull && constantNull);
  }
  std::string_view text;
  if (!columnNull) {
    const auto* bytes = reinterpret_cast<const char*>(field + 1);
    text = {bytes, strnlen(bytes, static_cast<std::size_t>(step.Limit))};
  }
  const std::string_view other =
      step.Fixed ? std::string_view(step.Text) : operator_values::NodeText(constant);
  // The arguments stay in the tree's order, column first, so comparing the sign with 0 below
  // answers each of the six codes.
  const int sign = LocaleCompareText(context.Locale, text, other, false);
  return Truth(step.Code, sign, 0);
}

bool TConditionPlan::RunTree(const TConditionPlan& plan, const TStep& step,
                             const TEvaluationContext& context) {
  return plan.TreeTruth(*step.Node, context);
}

// The default stands for <=, the only code left, since ComparisonOperands lets no code outside the
// six through.
template <TConditionPlan::TPair kPair>
TConditionPlan::TTest TConditionPlan::CompareTest(TExpCode code) {
  switch (code) {
    case ocEqual:
      return &RunCompare<kPair, ocEqual>;
    case ocNotEqual:
      return &RunCompare<kPair, ocNotEqual>;
    case ocGreater:
      return &RunCompare<kPair, ocGreater>;
    case ocLess:
      return &RunCompare<kPair, ocLess>;
    case ocGreaterOrEqual:
      return &RunCompare<kPair, ocGreaterOrEqual>;
    default:
      return &RunCompare<kPair, ocLessOrEqual>;
  }
}

// Depends on the step's fields alone, which lets CheckInvariants call it again and compare the
// pointers. Only a compare step gets past the first switch; the pair of any other step is ignored.
TConditionPlan::TTest TConditionPlan::ChooseTest(const TStep& step) {
  switch (step.Op) {
    case TOp::And:
      return &RunLogic<TOp::And>;
    case TOp::Or:
      return &RunLogic<TOp::Or>;
    case TOp::Not:
      return &RunLogic<TOp::Not>;
    case TOp::Text:
      return &RunText;
    case TOp::TextOrder:
      return &RunTextOrder;
    case TOp::Tree:
      return &RunTree;
    default:
      break;
  }
  switch (step.Pair) {
    case TPair::Doubles:
      return CompareTest<TPair::Doubles>(step.Code);
    case TPair::Integers:
      return CompareTest<TPair::Integers>(step.Code);
    case TPair::Mixed:
      return CompareTest<TPair::Mixed>(step.Code);
    default:
      return CompareTest<TPair::NullOnly>(step.Code);
  }
}

// Starts at the last step, the root, and reaches the others through Run by index. The layout is
// not checked here: the caller must have made sure, with Matches, that the record still fits the
// plan.
bool TConditionPlan::Holds(const TEvaluationContext& context) const {
  if (root_ == nullptr) throw std::logic_error("condition plan not built");
  const TStep& root = steps_.back();
  return root.Test(*this, root, context);
}

void TConditionPlan::CheckInvariants() const {
  const auto fail = [](const std::string& what) {
    throw std::logic_error("condition plan: " + what);
  };
  if (root_ == nullptr) {
    if (!steps_.empty() || !places_.empty()) fail("steps without a root");
    return;
  }
  if (steps_.empty() || steps_.back().Node != root_) fail("the root is not the last step");
  // Counts how often each step is read as an operand. For the steps a, b, AND the counts end as 1,
  // 1, 0.
  std::vector<int> used(steps_.size(), 0);
  std::size_t direct = 0;
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    const TStep& step = steps_[i];
    const auto operand = [&](std::int32_t at) {
      // An operand must lie strictly before its reader, which rules out cycles and also catches
      // the -1 of an operand that was never set.
      if (at < 0 || static_cast<std::size_t>(at) >= i) fail("an operand after its step");
      if (++used[static_cast<std::size_t>(at)] > 1) fail("an operand shared");
    };
    if (step.Node == nullptr) fail("a step without its node");
    if (step.Test != ChooseTest(step)) fail("a step's test is not its operation's");
    switch (step.Op) {
      case TOp::And:
      case TOp::Or:
        operand(step.Left);
        operand(step.Right);
        break;
      case TOp::Not:
        operand(step.Left);
        break;
      case TOp::Compare:
      case TOp::Text:
      case TOp::TextOrder:
        ++direct;
        if (step.Column == nullptr || step.Constant == nullptr) fail("a direct step without operands");
        if (step.Op == TOp::Compare && step.Pair != TPair::Integers && step.Pair != TPair::Doubles &&
            step.Pair != TPair::Mixed && step.Pair != TPair::NullOnly)
          fail("a compare step of an unknown pair");
        if (step.Op == TOp::Compare && TypeWidth(step.ColumnType) == 0)
          fail("a compare step of a column that is not fixed-size");
        break;
      default:
        break;
    }
  }
  // Leaves out the last step, the root, which has no reader. One reader for each other step,
  // together with the order checked above, proves that the steps form a single tree.
  for (std::size_t i = 0; i + 1 < steps_.size(); ++i) {
    if (used[i] != 1) fail("a step no other step reads");
  }
  // One place is recorded per direct step, even when two comparisons read the same column, so the
  // counts must agree exactly.
  if (places_.size() != direct) fail("column places and direct steps differ");
  for (const TPlaced& placed : places_) {
    bool found = false;
    for (const TStep& step : steps_) {
      if ((step.Op == TOp::Compare || IsText(step.Op)) && step.Column == placed.Column &&
          step.Offset == placed.Place.Offset)
        found = true;
    }
    if (!found) fail("a column place no step reads");
    // Uses the column node's present type, so a node whose type changed width after the build is
    // found here.
    if (!placed.Place.Text && placed.Place.StoredSize != TypeWidth(placed.Column->DataType))
      fail("a fixed-size place of another width than its type");
  }
}

}  // namespace korvel
