#pragma once

// The arithmetic and comparison core of the evaluator: unary operators,
// binary operators and comparisons over every pair of operand types, the
// partial-length text comparison that preparation makes, the conversion of a
// constant between numeric and date types for constant folding, and the
// prefix-pattern test.
//
// The result node's type and size are fixed by the caller (the type checker
// types every operator node); these routines write its value and, where said,
// its NULL flag. A pair of types no rule covers writes nothing (the type
// checker refuses such pairs before evaluation).
//
// Exit rule of the three Eval routines: whichever way they leave, a raised
// error included, a boolean result holds 0 or 1.
//
// Nothing here is undefined for any input: integer arithmetic wraps through
// unsigned maths, INT_MIN MOD -1 gives 0, currency intermediates are 128-bit,
// and every NULL result is zero-filled (empty text for strings). Arithmetic
// that cannot give a value (a float result that is infinite or not a number, a
// currency result beyond the 64-bit count, a BCD operand beyond it or
// malformed) raises KORVEL_SQLEXEC with a detail naming the operation.
// Division and MOD by zero are not failures: they give NULL.

#include <cstdint>
#include <string>
#include <string_view>

#include "expressions/exp_token.h"
#include "foundation/native_value.h"

namespace korvel {

// What went wrong in an arithmetic operation.
enum class TArithmeticFault : std::uint8_t {
  Overflow,          // a result beyond its type's range or an infinite float
  InvalidOperation,  // a float result that is not a number
  InvalidOperand,    // a malformed BCD operand
};

// Raises KORVEL_SQLEXEC, detail "<fault text> in <operation>", e.g.
// "Arithmetic overflow in multiplication". The maths functions raise the same.
[[noreturn]] void RaiseArithmeticError(TArithmeticFault fault, std::string_view operation);
// The detail text alone.
std::string ArithmeticErrorText(TArithmeticFault fault, std::string_view operation);

// NOT (9), negation (15), unary plus (16).
void EvalUnaryOperator(TExpCode code, const TExpToken& operand, TExpToken& result);

// Codes 3-8, 10, 11, 17-20, 72; only the low 7 bits of the code count. A
// string comparison runs under `locale` (0: byte order), case-sensitive.
void EvalBinaryOperator(TExpCode code, const TExpToken& left, const TExpToken& right,
                        TExpToken& result, std::uint32_t locale);

// = (3) and <> (4) of two texts over their first `compareLength` characters
// (0 or less: the whole texts), with or without regard to case.
void EvalStringCompare(TExpCode code, std::int32_t compareLength, bool caseInsensitive,
                       const TExpToken& left, const TExpToken& right, TExpToken& result,
                       std::uint32_t locale);

// What ConvertConstant did.
struct TConstantConversion {
  // The pair is one it converts; the target was written. False writes nothing.
  bool Converted = false;
  // The value was beyond the target's range (or not a number) and saturated.
  bool Overflow = false;
  // The target holds exactly the source's value: no fraction dropped, no time
  // of day dropped, no saturation, no change of sign or bits. Constant folding
  // changes a constant's type only on an exact conversion.
  bool Exact = false;
};

// Converts one native value between the numeric, boolean, date and timestamp
// types (table in constant_convert.cpp). `source` holds a value of
// `sourceType`, `target` takes one of `targetType` (34 bytes are enough for
// any); `scale` is the places of a BCD target. Narrowing truncates toward zero
// and saturates at the target's bounds; NaN gives 0; both set Overflow.
[[nodiscard]] TConstantConversion ConvertConstant(TDataType sourceType, const void* source,
                                                  TDataType targetType, void* target,
                                                  std::uint8_t scale);

// True when a pattern matches exactly the texts starting with one literal
// prefix: literal characters (an escape character followed by any character
// is that character), then one or more wildcards to its end, none escaped.
// `wildcard` is '%' (SQL: an unescaped '_' is a single-character wildcard, so
// it ends the literal part and the answer is false) or '*' (no other
// wildcard). `escape` 0 means none. Rules of the matcher in
// foundation/wildcards.h: an escape as last character is literal, and a
// pattern that is only wildcards is a prefix pattern with an empty prefix.
// When true and `prefix` is given, it receives the literal part with its
// escapes removed ('a\%b%' gives "a%b").
[[nodiscard]] bool IsPrefixPattern(std::string_view pattern, char wildcard, char escape,
                                   std::string* prefix = nullptr);

}  // namespace korvel
