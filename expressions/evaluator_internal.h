#pragma once

// Shared pieces of the evaluator's files (evaluator.cpp, eval_*.cpp).
// Internal to the expression library.

#include <cstdint>
#include <string_view>

#include "expressions/evaluator.h"

namespace korvel::evaluator_detail {

// Raises KORVEL_SQLPARSE with "Internal error: <detail>".
[[noreturn]] void RaiseMalformedTree(std::string_view detail);

// The argument at index; raises when the tree lacks it.
TExpToken& RequiredArgument(const TExpToken& node, int index);
// Evaluates the required argument at index and returns it.
TExpToken& EvaluateArgument(const TExpToken& node, int index, const TEvaluationContext& context);
// The argument at index evaluated, or nullptr when the list is shorter.
TExpToken* EvaluateOptionalArgument(const TExpToken& node, int index,
                                    const TEvaluationContext& context);

// Raises the arithmetic error naming the operation when a built text of
// `size` bytes (terminator included) would pass kMaxEvaluatedTextSize.
void CheckTextSize(std::int64_t size, std::string_view operation);
// Writes text as the node's string value: size = length + 1, terminated; an
// empty text makes the node NULL.
void StoreTextResult(TExpToken& node, std::string_view text);

// An integer argument's value (integer types, boolean, date and time as
// themselves; float and timestamp truncated and saturated, NaN 0; BCD by its
// currency count truncated; other types 0).
std::int64_t IntegerArgument(const TExpToken& node);
// A numeric argument as a double: smallint, integer, word, largeint, float,
// BCD as currency / 10000; other types 0.
double NumericArgument(const TExpToken& node);
// A double truncated toward zero into 64 bits, saturating; NaN gives 0.
std::int64_t SaturatingInt64(double value);

// The function families.
void EvalTextFunction(TExpToken& node, const TEvaluationContext& context);
void EvalNumericFunction(TExpToken& node, const TEvaluationContext& context);
void EvalDateFunction(TExpToken& node, const TEvaluationContext& context);
// The seams: TEXTSEARCH, TEXTOCCURS, LASTAUTOINC, IDENT_CURRENT.
void EvalSourceFunction(TExpToken& node, const TEvaluationContext& context);

}  // namespace korvel::evaluator_detail
