// The walk of EvaluateExpression: operators, predicates, column references
// and the functions that choose among their arguments. The other function
// families live in eval_text.cpp, eval_numeric.cpp, eval_date.cpp and
// eval_source.cpp.

#include "expressions/evaluator.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "expressions/cast_and_custom.h"
#include "expressions/constant_list.h"
#include "expressions/evaluator_internal.h"
#include "expressions/like_match.h"
#include "expressions/operator_values.h"
#include "expressions/operators.h"
#include "storage/engine/data_engine.h"

namespace korvel {

using namespace operator_values;
using namespace evaluator_detail;

namespace evaluator_detail {

// Callers use the missing pointer right after this call, so they depend on the raise not
// returning.
void RaiseMalformedTree(std::string_view detail) {
  TErrorContext context;
  context.DetailText = "Internal error: ";
  context.DetailText += detail;
  GetDataEngine().RaiseDataEngineError(KORVEL_SQLPARSE, context);
}

// The index counts from 0 and the message from 1. The argument comes back writable even from a
// const node, because evaluation stores each result in the argument itself.
TExpToken& RequiredArgument(const TExpToken& node, int index) {
  TExpToken* argument = node.GetArgument(index);
  if (argument == nullptr) {
    RaiseMalformedTree("Argument " + std::to_string(index + 1) + " of \"" + node.Text +
                       "\" is missing");
  }
  return *argument;
}

// The returned reference is the argument node, now holding its own result. It keeps that result
// until it is evaluated again, so several arguments can be evaluated first and read afterwards.
TExpToken& EvaluateArgument(const TExpToken& node, int index, const TEvaluationContext& context) {
  TExpToken& argument = RequiredArgument(node, index);
  EvaluateExpression(argument, context);
  return argument;
}

// Gives nullptr for an absent argument. One that is present but NULL is returned like any other,
// so a caller that cares must test both.
TExpToken* EvaluateOptionalArgument(const TExpToken& node, int index,
                                    const TEvaluationContext& context) {
  TExpToken* argument = node.GetArgument(index);
  if (argument != nullptr) EvaluateExpression(*argument, context);
  return argument;
}

// Tests the upper bound only. Callers count the closing zero in the size, and those that could
// arrive at less than 1 raise it to 1 themselves.
void CheckTextSize(std::int64_t size, std::string_view operation) {
  if (size > kMaxEvaluatedTextSize) RaiseArithmeticError(TArithmeticFault::Overflow, operation);
}

// Stores the characters with a closing zero, so "ab" takes size 3, and marks an empty text as
// NULL. The text must not be a view of the node's own value: SetSize runs before the copy, and
// memcpy needs separate areas.
void StoreTextResult(TExpToken& node, std::string_view text) {
  CheckTextSize(static_cast<std::int64_t>(text.size()) + 1, "text result");
  node.SetSize(static_cast<std::int32_t>(text.size() + 1));
  // Fetched after SetSize, so that the pointer belongs to the resized value.
  std::uint8_t* out = node.Value();
  // An empty view may hold a null pointer, which must not reach memcpy.
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = 0;
  node.IsNull = text.empty();
}

// Truncates toward zero, so -2.9 gives -2, and clamps what 64 bits cannot hold, so 1e19 gives the
// largest integer.
std::int64_t SaturatingInt64(double value) {
  // NaN fails both comparisons below and would reach the cast, whose result is undefined for it.
  if (std::isnan(value)) return 0;
  // 2^63 is exact as a double; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// Reads an evaluated node as a whole number. Dates and times give their stored number, fractions
// are dropped and the remaining types, text among them, give 0. The NULL flag is not looked at, so
// callers that treat NULL apart test it first.
std::int64_t IntegerArgument(const TExpToken& node) {
  switch (node.DataType) {
    case dtBoolean:
    case dtSmallInt:
    case dtInteger:
    case dtWord:
    case dtLargeInt:
    case dtDate:
    case dtTime:
      return IntegerValue(node);
    case dtFloat:
    case dtTimestamp:
      return SaturatingInt64(DoubleValue(node));
    case dtBcd:
      return BcdCurrency(node, "integer conversion") / kCurrencyUnit;
    default:
      return 0;
  }
}

// The floating-point counterpart of IntegerArgument, with a narrower set of types: booleans,
// dates, times and timestamps read as 0 here.
double NumericArgument(const TExpToken& node) {
  switch (node.DataType) {
    case dtSmallInt:
    case dtInteger:
    case dtWord:
    case dtLargeInt:
      return static_cast<double>(IntegerValue(node));
    case dtFloat:
      return DoubleValue(node);
    case dtBcd:
      // The amount becomes a double before the division, so the fraction survives: 2.5 stays 2.5,
      // where IntegerArgument gives 2.
      return static_cast<double>(BcdCurrency(node, "numeric conversion")) / kCurrencyUnit;
    default:
      return 0;
  }
}

}  // namespace evaluator_detail

namespace {

// ConditionHolds, inlined into the walk's AND and OR.
inline bool Holds(const TExpToken& node) {
  // The NULL flag plays no part: a NULL condition fails because SetNullResult leaves zeros in the
  // value.
  const std::uint8_t* value = node.Value();
  if (value == nullptr) return false;
  switch (node.DataType) {
    case dtBoolean:
    case dtSmallInt:
    case dtWord:
      return LoadNative<std::int16_t>(value) != 0;
    case dtInteger:
      return LoadNative<std::int32_t>(value) != 0;
    case dtLargeInt:
      return LoadNative<std::int64_t>(value) != 0;
    default: {
      // Other types hold when a nonzero byte is found among the first 2 to 8, the range to which
      // the size is clamped. A float of 0.0 is all zero bytes and so does not hold.
      std::int32_t width = node.DataSize();
      if (width > 8) width = 8;
      if (width < 2) width = 2;
      for (std::int32_t i = 0; i < width; ++i) {
        if (value[i] != 0) return true;
      }
      return false;
    }
  }
}

}  // namespace

bool ConditionHolds(const TExpToken& node) { return Holds(node); }

// The node's own owner takes precedence over the owner of the whole evaluation. The result is
// nullptr when neither is a source, and callers must allow for that.
TExpressionSource* FindExpressionSource(const TExpToken& node, TExpressionOwner* fallback) {
  if (auto* source = dynamic_cast<TExpressionSource*>(node.Owner)) return source;
  return dynamic_cast<TExpressionSource*>(fallback);
}

namespace {

TExpToken& RequiredLeft(const TExpToken& node) {
  if (node.Left() == nullptr) RaiseMalformedTree("Operator \"" + node.Text + "\" has no operand");
  return *node.Left();
}

TExpToken& RequiredRight(const TExpToken& node) {
  if (node.Right() == nullptr) {
    RaiseMalformedTree("Operator \"" + node.Text + "\" has no right operand");
  }
  return *node.Right();
}

// Declared ahead because the handler table names these functions before their bodies appear, and
// the bodies in turn reach the table through EvaluateOperand.
void EvaluateUnary(TExpToken& node, const TEvaluationContext& context);
void EvaluateBinary(TExpToken& node, const TEvaluationContext& context);
void EvaluateCompare(TExpToken& node, const TEvaluationContext& context);
void EvaluatePredicate(TExpToken& node, const TEvaluationContext& context);
void EvaluateFunction(TExpToken& node, const TEvaluationContext& context);

void EvaluateColumn(TExpToken& node, const TEvaluationContext& context) {
  // Cleared before the reader runs, since the node still carries the flag of the previous record;
  // the reader then has to set it only for a NULL.
  node.IsNull = false;
  // An expression evaluated without a reader has no record to read from, so a column in it is an
  // error.
  if (context.ColumnReader == nullptr) {
    RaiseMalformedTree("Column \"" + node.ColumnName + "\" specified illegally");
  }
  context.ColumnReader(context.Owner, context.Record, node);
  // A NULL value reads as an empty text or zeros, whatever the reader left.
  if (node.IsNull) SetNullResult(node);
}

// The handler for nodes whose value was set beforehand: doing nothing leaves that value as the
// result.
void KeepValue(TExpToken& /*node*/, const TEvaluationContext& /*context*/) {}

using TNodeHandler = void (*)(TExpToken& node, const TEvaluationContext& context);

// One handler per node kind (constants, kind 7 and unknown kinds keep their
// value): the walk dispatches through this table by the node's kind.
constexpr TNodeHandler kNodeHandlers[256] = {
    KeepValue,          EvaluateUnary,  EvaluateBinary, EvaluateCompare, EvaluatePredicate,
    EvaluateColumn,     KeepValue,      KeepValue,      EvaluateFunction};

// EvaluateExpression within the walk, with the commonest operands (constants,
// columns) handled in place: a filter's comparisons are mostly column
// against constant.
inline void EvaluateOperand(TExpToken& node, const TEvaluationContext& context) {
  // Reset here as EvaluateExpression does it, because this shortcut takes its place and a flag
  // from the previous record would otherwise remain.
  node.ConversionFailed = false;
  if (node.Kind == nkConstantValue) return;
  if (node.Kind == nkColumnName) {
    EvaluateColumn(node, context);
    return;
  }
  const TNodeHandler handler = kNodeHandlers[node.Kind];
  // Table entries without an initialiser are null, so a kind past the listed ones ends here with
  // its value kept.
  if (handler != nullptr) handler(node, context);
}

// The text of a node as NodeText gives it, cut to `length` characters when
// length > 0; reads no further than the cut.
inline std::string_view BoundedNodeText(const TExpToken& node, std::int32_t length) {
  const auto* data = reinterpret_cast<const char*>(node.Value());
  std::int32_t limit = node.DataSize();
  // The capacity also bounds the read, so a declared size larger than the buffer does not lead
  // past its end.
  if (limit > node.ValueCapacity()) limit = node.ValueCapacity();
  // With a length of 3, "KORVEL" is read as "KOR".
  if (length > 0 && limit > length) limit = length;
  if (data == nullptr || limit <= 0) return {};
  if (limit <= 16) {
    // A prefix comparison cuts to a few characters: a library call costs more.
    std::int32_t size = 0;
    while (size < limit && data[size] != 0) ++size;
    // The view points into the node's value and holds only until that value is written again.
    return {data, static_cast<std::size_t>(size)};
  }
  const void* zero = std::memchr(data, 0, static_cast<std::size_t>(limit));
  const std::size_t size =
      zero == nullptr ? static_cast<std::size_t>(limit) : static_cast<const char*>(zero) - data;
  return {data, size};
}

// = and <> of two non-NULL texts in byte order, case-sensitive (locale 0),
// as EvalStringCompare answers them; false (nothing written) otherwise.
inline bool TryDirectTextEquality(const TExpToken& node, const TExpToken& left,
                                  const TExpToken& right, TExpToken& result,
                                  std::uint32_t locale) {
  // Each of these tests sends the pair back to the general comparison, which handles locales, case
  // folding, ordering, NULLs and operands that are not text.
  if (locale != 0 || node.CaseInsensitive) return false;
  if (node.Code != ocEqual && node.Code != ocNotEqual) return false;
  if (IsNullOperand(left) || IsNullOperand(right)) return false;
  if (!IsTextOperand(left) || !IsTextOperand(right)) return false;
  const std::string_view a = BoundedNodeText(left, node.CompareLength);
  const std::string_view b = BoundedNodeText(right, node.CompareLength);
  // Texts of different length differ, so their characters are compared only when the sizes agree.
  bool equal = a.size() == b.size();
  if (equal && a.size() <= 16) {
    for (std::size_t i = 0; i < a.size() && equal; ++i) equal = a[i] == b[i];
  } else if (equal) {
    equal = std::memcmp(a.data(), b.data(), a.size()) == 0;
  }
  // One test serves both operators: for <> the right side is false, so the answer is true exactly
  // when the texts are not equal.
  StoreBool(result, equal == (node.Code == ocEqual));
  return true;
}

void EvaluateUnary(TExpToken& node, const TEvaluationContext& context) {
  node.IsNull = false;
  // A missing operand raises an error here, before anything is evaluated.
  TExpToken& operand = RequiredLeft(node);
  EvaluateExpression(operand, context);
  EvalUnaryOperator(node.Code, operand, node);
}

// AND and OR: the right operand is evaluated only when the left one, read as
// a condition, does not decide.
[[gnu::noinline]] void EvaluateLogical(TExpToken& node, TExpToken& left, TExpToken& right,
                                       const TEvaluationContext& context) {
  EvaluateOperand(left, context);
  const bool isOr = node.Code == ocOr;
  const bool holds = Holds(left);
  // A left side that holds decides OR, and one that does not hold decides AND; in both cases holds
  // equals isOr. The right operand is then skipped along with any error it would raise, and its
  // node keeps its old value.
  if (holds == isOr) {
    StoreBool(node, holds);
    return;
  }
  EvaluateOperand(right, context);
  // Both are read as 16-bit truths here, as EvalBinaryOperator reads them.
  const bool a = LoadNative<std::int16_t>(left.Value()) != 0;
  const bool b = LoadNative<std::int16_t>(right.Value()) != 0;
  StoreBool(node, isOr ? (a || b) : (a && b));
}

// Evaluates both children and combines them in the node. AND and OR branch off first, because they
// must not evaluate the right side unasked.
void EvaluateBinary(TExpToken& node, const TEvaluationContext& context) {
  node.IsNull = false;
  TExpToken& left = RequiredLeft(node);
  TExpToken& right = RequiredRight(node);
  if (node.Code == ocAnd || node.Code == ocOr) {
    EvaluateLogical(node, left, right, context);
    return;
  }
  EvaluateOperand(left, context);
  EvaluateOperand(right, context);
  // The mask drops the top bit of the code for this shortcut only; the general operator below
  // receives the code whole. A true return means that the node already holds the answer.
  if (TryDirectComparison(static_cast<TExpCode>(node.Code & 0x7F), left, right, node)) return;
  // Joining texts needs a node sized before the operator writes into it, by the same sum that
  // EvalConcat uses.
  if (node.Code == ocAdd && IsStringOrBlob(left) && IsStringOrBlob(right)) {
    const std::int64_t size =
        static_cast<std::int64_t>(left.DataSize()) + right.DataSize() - 1;
    CheckTextSize(size, "concatenation");
    node.SetSize(static_cast<std::int32_t>(size < 1 ? 1 : size));
    node.Scale = 0;
  }
  EvalBinaryOperator(node.Code, left, right, node, context.Locale);
}

void EvaluateCompare(TExpToken& node, const TEvaluationContext& context) {
  node.IsNull = false;
  TExpToken& left = RequiredLeft(node);
  TExpToken& right = RequiredRight(node);
  EvaluateOperand(left, context);
  EvaluateOperand(right, context);
  // The common equality of plain texts is tried first. When it declines, it has written nothing
  // and the general comparison starts from an untouched node.
  if (TryDirectTextEquality(node, left, right, node, context.Locale)) return;
  // The left operand alone decides whether this is a text comparison.
  if (IsStringOrBlob(left)) {
    EvalStringCompare(node.Code, node.CompareLength, node.CaseInsensitive, left, right, node,
                      context.Locale);
  } else {
    EvalBinaryOperator(node.Code, left, right, node, context.Locale);
  }
}

// EvaluateArgument with the operand dispatch of the walk.
inline TExpToken& ArgumentOperand(const TExpToken& node, int index,
                                  const TEvaluationContext& context) {
  TExpToken& argument = RequiredArgument(node, index);
  EvaluateOperand(argument, context);
  return argument;
}

bool EvaluateLike(const TExpToken& node, const TEvaluationContext& context) {
  const TExpToken& value = ArgumentOperand(node, 0, context);
  const TExpToken& pattern = ArgumentOperand(node, 1, context);
  char escape = 0;
  // The escape stays 0 when the argument is absent, NULL or empty; otherwise its first character
  // is taken.
  if (const TExpToken* escapeNode = EvaluateOptionalArgument(node, 2, context)) {
    if (!escapeNode->IsNull) {
      const std::string_view text = NodeText(*escapeNode);
      if (!text.empty()) escape = text.front();
    }
  }
  // A NULL on either side does not match, so EvaluatePredicate, which negates this answer, makes
  // NOT LIKE true for it.
  if (IsNullOperand(value) || IsNullOperand(pattern)) return false;
  return MatchLike(context.Locale, NodeText(value), NodeText(pattern), escape);
}

// Compares the value with each item until one is equal. The node itself takes each comparison's
// result, which ConditionHolds reads back; EvaluatePredicate writes the final answer over it.
bool EvaluateInList(TExpToken& node, const TEvaluationContext& context) {
  const TExpToken& value = ArgumentOperand(node, 0, context);
  // A packed list takes precedence over item arguments. An empty one gives false, so NOT IN is
  // then true.
  if (node.List) {
    // One work node takes each packed value in turn.
    TExpToken item;
    item.Kind = nkConstantValue;
    for (std::size_t i = 0; i < node.List->Count(); ++i) {
      node.List->LoadValue(i, item);
      EvalBinaryOperator(ocEqual, value, item, node, context.Locale);
      if (ConditionHolds(node)) return true;
    }
    return false;
  }
  if (node.ArgumentCount() < 2) RaiseMalformedTree("IN of \"" + node.Text + "\" has no list");
  for (int i = 1; i < node.ArgumentCount(); ++i) {
    // Items are evaluated one at a time, so those after a match are not evaluated at all.
    const TExpToken& item = ArgumentOperand(node, i, context);
    EvalBinaryOperator(ocEqual, value, item, node, context.Locale);
    if (ConditionHolds(node)) return true;
  }
  return false;
}

bool EvaluateInSelect(TExpToken& node, const TEvaluationContext& context) {
  // The returned reference is not needed: the value stays in argument 0 of the node, and the node
  // is what the subquery is given.
  ArgumentOperand(node, 0, context);
  const TExpToken& holder = RequiredArgument(node, 1);
  auto* block = dynamic_cast<TSubQueryBlock*>(holder.Query);
  // The cast gives null both for an absent query and for one of another type, and either is an
  // error.
  if (block == nullptr) RaiseMalformedTree("IN (SELECT) without its query");
  block->ExecuteSubQuery(node);
  // No value is compared here: the answer is whether the run left a visible record.
  return block->VisibleRecordCount() > 0;
}

// Tests both bounds inclusively, with the node as scratch space: 5 between 5 and 9 holds, while
// bounds given in reverse, 9 and 5, admit no number. All three arguments are evaluated before the
// first test, even when the lower bound already fails.
bool EvaluateBetween(TExpToken& node, const TEvaluationContext& context) {
  const TExpToken& value = ArgumentOperand(node, 0, context);
  const TExpToken& low = ArgumentOperand(node, 1, context);
  const TExpToken& high = ArgumentOperand(node, 2, context);
  EvalBinaryOperator(ocGreaterOrEqual, value, low, node, context.Locale);
  if (!ConditionHolds(node)) return false;
  EvalBinaryOperator(ocLessOrEqual, value, high, node, context.Locale);
  return ConditionHolds(node);
}

// Each NOT form negates the helper of its plain form, so the two cannot drift apart. The answer
// waits in a local variable because some helpers use the node for their own comparisons.
void EvaluatePredicate(TExpToken& node, const TEvaluationContext& context) {
  node.IsNull = false;
  bool result = false;
  switch (node.Code) {
    case pcLike:
      result = EvaluateLike(node, context);
      break;
    case pcNotLike:
      result = !EvaluateLike(node, context);
      break;
    case pcIn:
      result = EvaluateInList(node, context);
      break;
    case pcNotIn:
      result = !EvaluateInList(node, context);
      break;
    case pcInSelect:
      result = EvaluateInSelect(node, context);
      break;
    case pcNotInSelect:
      result = !EvaluateInSelect(node, context);
      break;
    case pcBetween:
      result = EvaluateBetween(node, context);
      break;
    case pcNotBetween:
      result = !EvaluateBetween(node, context);
      break;
    default:
      return;
  }
  // Cleared a second time, since a comparison inside a helper writes to this node and may have
  // marked it NULL.
  node.IsNull = false;
  StoreBool(node, result);
}


// COALESCE, IFNULL, IF, CASE and NULLIF: the result is one of the arguments,
// copied into the node's own type.
void EvaluateChoice(TExpToken& node, const TEvaluationContext& context) {
  switch (node.Code) {
    case fcIf: {
      const TExpToken& condition = EvaluateArgument(node, 0, context);
      // Only the chosen branch is evaluated, so an error in the other one does not arise. EvalCast
      // converts the branch to the node's type.
      EvalCast(node, EvaluateArgument(node, ConditionHolds(condition) ? 1 : 2, context));
      return;
    }
    case fcIfNull: {
      const TExpToken& tested = EvaluateArgument(node, 0, context);
      // Takes three arguments: a NULL in the first selects the second, anything else the third.
      EvalCast(node, EvaluateArgument(node, tested.IsNull ? 1 : 2, context));
      return;
    }
    case fcCoalesce:
      if (node.ArgumentCount() < 1) RaiseMalformedTree("COALESCE without arguments");
      // Stops at the first argument that is not NULL and leaves the later ones unevaluated.
      for (int i = 0; i < node.ArgumentCount(); ++i) {
        const TExpToken& argument = EvaluateArgument(node, i, context);
        if (!argument.IsNull) {
          EvalCast(node, argument);
          return;
        }
      }
      SetNullResult(node);
      return;
    case fcNullIf: {
      const TExpToken& a = EvaluateArgument(node, 0, context);
      const TExpToken& b = EvaluateArgument(node, 1, context);
      // The third argument is a work node for the comparison and is not evaluated. It keeps the
      // truth value out of the result node, which receives the first argument or NULL.
      TExpToken& equal = RequiredArgument(node, 2);
      EvalBinaryOperator(ocEqual, a, b, equal, context.Locale);
      if (ConditionHolds(equal)) {
        SetNullResult(node);
      } else {
        node.AssignValue(a);
      }
      return;
    }
    case fcCase: {
      // The two lists are fetched but not evaluated: evaluating a list node runs all its members,
      // while CASE may run only the conditions up to the first that holds and the one result that
      // belongs to it.
      TExpToken& conditions = RequiredArgument(node, 0);
      TExpToken& results = RequiredArgument(node, 1);
      for (int i = 0; i < conditions.ArgumentCount(); ++i) {
        if (ConditionHolds(EvaluateArgument(conditions, i, context))) {
          EvalCast(node, EvaluateArgument(results, i, context));
          return;
        }
      }
      // One result more than there are conditions is the ELSE branch: with 2 conditions and 3
      // results it is the result at index 2. Without it the answer is NULL.
      if (results.ArgumentCount() > conditions.ArgumentCount()) {
        EvalCast(node, EvaluateArgument(results, conditions.ArgumentCount(), context));
      } else {
        SetNullResult(node);
      }
      return;
    }
    default:
      return;
  }
}

// Clears the NULL flag that the previous evaluation may have left, then hands the node to its
// family. The helpers rely on this, since several of them write only the value.
void EvaluateFunction(TExpToken& node, const TEvaluationContext& context) {
  node.IsNull = false;
  switch (node.Code) {
    case fcSum:
    case fcRunSum:
    case fcCount:
    case fcMin:
    case fcMax:
    case fcAvg:
    case fcStdDev:
      // Nothing is accumulated here: an aggregate node just takes over the value of its argument
      // for the current evaluation.
      node.AssignValue(EvaluateArgument(node, 0, context));
      return;
    case fcUpper:
    case fcLower:
    case fcSubstring:
    case fcReplace:
    case fcPosition:
    case fcOccurs:
    case fcLTrim:
    case fcRTrim:
    case fcAllTrim:
    case fcLength:
    case fcLeft:
    case fcRight:
    case fcRepeat:
    case fcConcat:
      EvalTextFunction(node, context);
      return;
    case fcCast:
      EvalCast(node, EvaluateArgument(node, 0, context));
      return;
    case fcIf:
    case fcCoalesce:
    case fcIfNull:
    case fcNullIf:
    case fcCase:
      EvaluateChoice(node, context);
      return;
    // MOD is handled here as the modulo operator and so does not reach the range test for numeric
    // codes below.
    case fcMod: {
      const TExpToken& a = EvaluateArgument(node, 0, context);
      const TExpToken& b = EvaluateArgument(node, 1, context);
      EvalBinaryOperator(ocModulo, a, b, node, context.Locale);
      return;
    }
    case fcCaseWhenList:
    case fcCaseResultList:
      // Reached only when a list node is evaluated by itself; CASE evaluates the members one by
      // one.
      for (int i = 0; i < node.ArgumentCount(); ++i) EvaluateArgument(node, i, context);
      return;
    case fcCustomFunction:
      CallCustomFunction(node, context);
      return;
    case fcTextSearch:
    case fcTextOccurs:
    case fcLastAutoInc:
    case fcIdentCurrent:
      EvalSourceFunction(node, context);
      return;
    default:
      break;
  }
  // These tests take whole runs of codes and depend on the order of the enum. A new code placed
  // inside a run is routed with it, so the function called must know it.
  if (node.Code >= fcExtractYear && node.Code <= fcMSecsFromMSecs) {
    EvalDateFunction(node, context);
  } else if (node.Code >= fcCurrentDate && node.Code <= fcCurrentGuid) {
    EvalDateFunction(node, context);
  } else if ((node.Code >= fcAbs && node.Code <= fcTruncate)) {
    EvalNumericFunction(node, context);
  }
  // Predicate codes and 103-104 do nothing as function nodes.
}

}  // namespace

// The entry to the walk, which the handlers call again for their children. Results are stored in
// the nodes, so the tree is its own workspace: it can be evaluated again for the next record, but
// not by two threads at once.
void EvaluateExpression(TExpToken& node, const TEvaluationContext& context) {
  node.ConversionFailed = false;
  const TNodeHandler handler = kNodeHandlers[node.Kind];
  if (handler != nullptr) handler(node, context);
}

void EvaluateExpression(TExpToken& node, void* record, TExpressionOwner* owner,
                        TColumnValueCallback reader, std::uint32_t locale) {
  // The context lives only for this call and is passed down by reference, so handlers must not
  // keep a pointer to it.
  const TEvaluationContext context{record, owner, reader, locale};
  EvaluateExpression(node, context);
}

}  // namespace korvel
