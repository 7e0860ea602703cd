// The string functions of the evaluator.

#include <algorithm>
#include <string>

#include "expressions/evaluator_internal.h"
#include "expressions/operator_values.h"
#include "expressions/operators.h"
#include "expressions/text_functions.h"
#include "foundation/locale_collation.h"

namespace korvel::evaluator_detail {

using namespace operator_values;

namespace {

// UPPER and LOWER keep the argument's value, size and flags: an empty text
// that is not NULL stays so.
void EvalCaseMapping(TExpToken& node, const TEvaluationContext& context) {
  const TExpToken& argument = EvaluateArgument(node, 0, context);
  // An own copy, because the locale functions change the text in place and the argument must keep
  // its value.
  std::string text(NodeText(argument));
  // Assigned before the mapped text is written: this sets the size, the flags and the closing
  // zero, and the copy below then replaces only the characters.
  node.AssignValue(argument);
  if (node.Code == fcUpper) {
    LocaleUpperCase(context.Locale, text);
  } else {
    LocaleLowerCase(context.Locale, text);
  }
  // Case mapping keeps the length; the copy stays within the copied value
  // whatever a locale does.
  const auto room = static_cast<std::size_t>(std::max(node.DataSize(), 0));
  text.copy(reinterpret_cast<char*>(node.Value()), std::min(text.size(), room));
}

// Positions count from 1 and in bytes. For "KORVEL" from 3 for 2, four characters remain from the
// start, the count cuts them to 2, and substr(2, 2) gives "RV".
void EvalSubstring(TExpToken& node, const TEvaluationContext& context) {
  const TExpToken& source = EvaluateArgument(node, 0, context);
  const TExpToken& startNode = EvaluateArgument(node, 1, context);
  const TExpToken* countNode = EvaluateOptionalArgument(node, 2, context);
  const std::string_view text = NodeText(source);
  std::int64_t start = IntegerArgument(startNode);
  // A start before the text moves to its first character without shortening the count: "abc" from
  // -1 for 2 gives "ab".
  if (start < 1) start = 1;
  const auto characters = static_cast<std::int64_t>(text.size());
  std::int64_t length = start > characters ? 0 : characters - start + 1;
  if (countNode != nullptr) {
    const std::int64_t count = IntegerArgument(*countNode);
    // The count can only shorten the piece, so one that reaches past the end is harmless; zero or
    // a negative count ends in the empty result below.
    if (count < length) length = count;
  }
  if (length <= 0) {
    // An empty text is stored as NULL by StoreTextResult, so a piece outside the text is NULL.
    StoreTextResult(node, {});
    return;
  }
  StoreTextResult(node, text.substr(static_cast<std::size_t>(start - 1),
                                    static_cast<std::size_t>(length)));
}

// The arguments are the text to find, its replacement and the source, in that order, though they
// are evaluated from last to first.
void EvalReplace(TExpToken& node, const TEvaluationContext& context) {
  const TExpToken& source = EvaluateArgument(node, 2, context);
  const TExpToken& repl = EvaluateArgument(node, 1, context);
  const TExpToken& find = EvaluateArgument(node, 0, context);
  const std::string_view text = NodeText(source);
  const std::string_view findText = NodeText(find);
  const std::string_view replText = NodeText(repl);
  // The length is worked out before the text is built, so an oversized result raises an error
  // without first taking the memory. The added byte is the closing zero.
  CheckTextSize(ReplacedLength(findText, replText, text) + 1, "REPLACE");
  StoreTextResult(node, ReplaceAll(findText, replText, text));
}

void EvalTrim(TExpToken& node, const TEvaluationContext& context) {
  const TExpToken& characterNode = EvaluateArgument(node, 0, context);
  const TExpToken& source = EvaluateArgument(node, 1, context);
  const std::string_view characters = NodeText(characterNode);
  // Only the first character of the argument is used: trimming with "xy" removes x alone.
  const char c = characters.empty() ? '\0' : characters.front();
  std::string text;
  if (node.Code == fcLTrim) {
    text = TrimLeftChar(NodeText(source), c);
  } else if (node.Code == fcRTrim) {
    text = TrimRightChar(NodeText(source), c);
  } else {
    text = TrimChar(NodeText(source), c);
  }
  StoreTextResult(node, text);
}

void EvalRepeat(TExpToken& node, const TEvaluationContext& context) {
  const TExpToken& source = EvaluateArgument(node, 0, context);
  const TExpToken& countNode = EvaluateArgument(node, 1, context);
  const std::string_view text = NodeText(source);
  const std::int64_t count = IntegerArgument(countNode);
  const std::int64_t length = RepeatedLength(text, count);
  // INT64_MAX is passed on as it is, because adding the byte for the closing zero would overflow
  // it.
  CheckTextSize(length == INT64_MAX ? length : length + 1, "REPEAT");
  StoreTextResult(node, RepeatChars(text, count));
}

void EvalConcat(TExpToken& node, const TEvaluationContext& context) {
  const TExpToken& a = EvaluateArgument(node, 0, context);
  const TExpToken& b = EvaluateArgument(node, 1, context);
  // Both sizes include a closing zero and the joined text needs only one: "abc" and "de" take 4 +
  // 3 - 1 = 6 bytes.
  const std::int64_t size = static_cast<std::int64_t>(a.DataSize()) + b.DataSize() - 1;
  CheckTextSize(size, "CONCAT");
  // The node must have its final size before the operator writes into it. Two operands of size 0
  // would give -1, so at least the closing zero gets room.
  node.SetSize(static_cast<std::int32_t>(size < 1 ? 1 : size));
  node.Scale = 0;
  EvalBinaryOperator(ocAdd, a, b, node, context.Locale);
}

}  // namespace

// Sends each code to its helper, or answers it here when a line or two will do. EvaluateFunction
// has already cleared the NULL flag, and results stored through StoreTextResult set it again when
// the text is empty.
void EvalTextFunction(TExpToken& node, const TEvaluationContext& context) {
  switch (node.Code) {
    case fcUpper:
    case fcLower:
      EvalCaseMapping(node, context);
      return;
    case fcSubstring:
      EvalSubstring(node, context);
      return;
    case fcReplace:
      EvalReplace(node, context);
      return;
    case fcPosition:
    case fcOccurs: {
      const TExpToken& sub = EvaluateArgument(node, 0, context);
      const TExpToken& source = EvaluateArgument(node, 1, context);
      std::int64_t result = 0;
      // A NULL source gives the number 0, not NULL, and so does LENGTH below.
      if (!source.IsNull) {
        result = node.Code == fcPosition ? TextPosition(NodeText(sub), NodeText(source))
                                         : CountOccurrences(NodeText(sub), NodeText(source));
      }
      StoreInt32(node, result);
      return;
    }
    case fcLTrim:
    case fcRTrim:
    case fcAllTrim:
      EvalTrim(node, context);
      return;
    case fcLength: {
      const TExpToken& source = EvaluateArgument(node, 0, context);
      StoreInt32(node, source.IsNull ? 0 : static_cast<std::int64_t>(NodeText(source).size()));
      return;
    }
    case fcLeft:
    case fcRight: {
      const TExpToken& source = EvaluateArgument(node, 0, context);
      const std::int64_t count = IntegerArgument(EvaluateArgument(node, 1, context));
      // A cut that leaves no characters becomes NULL in StoreTextResult.
      StoreTextResult(node, node.Code == fcLeft ? CopyFirstChars(NodeText(source), count)
                                                : CopyLastChars(NodeText(source), count));
      return;
    }
    case fcRepeat:
      EvalRepeat(node, context);
      return;
    case fcConcat:
      EvalConcat(node, context);
      return;
    default:
      return;
  }
}

}  // namespace korvel::evaluator_detail
