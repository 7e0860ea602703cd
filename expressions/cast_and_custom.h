#pragma once

// The two evaluator services that move a value across a type boundary: the
// typed copy behind CAST, IF, IFNULL, COALESCE and CASE, and the call of a
// function the application registered with the engine.

#include "expressions/evaluator.h"

namespace korvel {

// Writes source's value (already evaluated) into target in target's data
// type, size and scale, with its NULL flag. A value that cannot be converted
// gives NULL, never an error.
void EvalCast(TExpToken& target, const TExpToken& source);

// Evaluates a custom function call node (code 98) with its arguments, in
// the context given; the result is in node.
void CallCustomFunction(TExpToken& node, const TEvaluationContext& context);

}  // namespace korvel
