/*
 * Describes operators, predicates, functions and node kinds as constant tables and answers lookups
 * by linear search, returning the first row that matches. The operator lookup needs the node kind
 * as well as the code, because the numbering overlaps between tables: 72 is both ocModulo and
 * fcMod. Function rows are found by code or by keyword, and there the row order matters, since one
 * keyword can stand in several rows. The tables have static storage and never change, so returned
 * pointers, spans and names stay valid and calls may come in any order.
 */
#include "expressions/expression_codes.h"

#include <array>

namespace korvel {

namespace {

// Kind 2 gives 1 << 2 = 4. The mask has 16 bits, so a kind above 15 has no bit in it;
// FindOperatorCode turns such kinds away before calling this.
constexpr std::uint16_t KindBit(TExpNodeKind kind) {
  return static_cast<std::uint16_t>(1u << kind);
}

constexpr std::uint16_t kUnary = KindBit(nkUnaryOperator);
constexpr std::uint16_t kBinary = KindBit(nkBinaryOperator);
constexpr std::uint16_t kCompare = KindBit(nkCompareOperator);
constexpr std::uint16_t kPredicate = KindBit(nkExtendedOperator);
constexpr std::uint16_t kAny = kAnyArgumentCount;

// Equality and inequality carry two bits, 4 | 8 = 12, so one row serves both a binary and a
// compare node. The counts stay 0 for operators, whose operands sit in left and right. Predicate
// counts include the tested value: LIKE has 2 arguments, or 3 with ESCAPE. Text does not identify
// a row, as "IN" belongs to both pcIn and pcInSelect.
constexpr TOperatorCodeInfo kOperatorCodes[] = {
    {ocEqual, kBinary | kCompare, "=", 0, 0},
    {ocNotEqual, kBinary | kCompare, "<>", 0, 0},
    {ocGreater, kBinary, ">", 0, 0},
    {ocLess, kBinary, "<", 0, 0},
    {ocGreaterOrEqual, kBinary, ">=", 0, 0},
    {ocLessOrEqual, kBinary, "<=", 0, 0},
    {ocNot, kUnary, "NOT", 0, 0},
    {ocAnd, kBinary, "AND", 0, 0},
    {ocOr, kBinary, "OR", 0, 0},
    {ocNegate, kUnary, "-", 0, 0},
    {ocUnaryPlus, kUnary, "+", 0, 0},
    {ocAdd, kBinary, "+", 0, 0},
    {ocSubtract, kBinary, "-", 0, 0},
    {ocMultiply, kBinary, "*", 0, 0},
    {ocDivide, kBinary, "/", 0, 0},
    {ocModulo, kBinary, "MOD", 0, 0},
    // Predicates: the tested value, then the further arguments.
    {pcLike, kPredicate, "LIKE", 2, 3},
    {pcNotLike, kPredicate, "NOT LIKE", 2, 3},
    {pcIn, kPredicate, "IN", 2, kAny},
    {pcNotIn, kPredicate, "NOT IN", 2, kAny},
    {pcInSelect, kPredicate, "IN", 2, 2},
    {pcNotInSelect, kPredicate, "NOT IN", 2, 2},
    {pcBetween, kPredicate, "BETWEEN", 3, 3},
    {pcNotBetween, kPredicate, "NOT BETWEEN", 3, 3},
};

// Result type 0: the type checker decides. A custom function takes the
// registered type; its argument count is bounded by the engine's parameter
// limit (64).
constexpr TFunctionCodeInfo kFunctionCodes[] = {
    {fcSum, "SUM", "", 0, 0, 1, 1},
    {fcRunSum, "RUNSUM", "", 0, 0, 1, 1},
    {fcCount, "COUNT", "", 0, 0, 1, 1},
    {fcMin, "MIN", "", 0, 0, 1, 1},
    {fcMax, "MAX", "", 0, 0, 1, 1},
    {fcAvg, "AVG", "", 0, 0, 1, 1},
    {fcStdDev, "STDDEV", "", 0, 0, 1, 1},
    {fcUpper, "UPPER", "UCASE", 1, 0, 1, 1},
    {fcLower, "LOWER", "LCASE", 1, 0, 1, 1},
    {fcSubstring, "SUBSTRING", "", 1, 0, 2, 3},
    {fcReplace, "REPLACE", "", 1, 0, 3, 3},
    {fcPosition, "POS", "POSITION", 6, 4, 2, 2},
    {fcOccurs, "OCCURS", "", 6, 4, 2, 2},
    {fcLTrim, "LTRIM", "", 1, 0, 2, 2},
    {fcRTrim, "RTRIM", "", 1, 0, 2, 2},
    {fcAllTrim, "ALLTRIM", "", 1, 0, 2, 2},
    {fcLength, "LENGTH", "", 6, 4, 1, 1},
    {fcLeft, "LEFT", "", 1, 0, 2, 2},
    {fcRight, "RIGHT", "", 1, 0, 2, 2},
    {fcRepeat, "REPEAT", "", 1, 0, 2, 2},
    {fcConcat, "CONCAT", "", 1, 0, 2, 2},
    // The value, then the type's size or precision and scale.
    {fcCast, "CAST", "", 0, 0, 1, 3},
    {fcExtractYear, "EXTRACT", "", 6, 4, 1, 1},
    {fcExtractMonth, "EXTRACT", "", 6, 4, 1, 1},
    {fcExtractWeek, "EXTRACT", "", 6, 4, 1, 1},
    {fcExtractDay, "EXTRACT", "", 6, 4, 1, 1},
    {fcExtractDayOfWeek, "EXTRACT", "", 6, 4, 1, 1},
    {fcExtractDayOfYear, "EXTRACT", "", 6, 4, 1, 1},
    {fcExtractHour, "EXTRACT", "", 6, 4, 1, 1},
    {fcExtractMinute, "EXTRACT", "", 6, 4, 1, 1},
    {fcExtractSecond, "EXTRACT", "", 6, 4, 1, 1},
    {fcExtractMSecond, "EXTRACT", "", 6, 4, 1, 1},
    {fcYearsFromMSecs, "YEARSFROMMSECS", "", 6, 4, 1, 1},
    {fcDaysFromMSecs, "DAYSFROMMSECS", "", 6, 4, 1, 1},
    {fcHoursFromMSecs, "HOURSFROMMSECS", "", 6, 4, 1, 1},
    {fcMinsFromMSecs, "MINSFROMMSECS", "", 6, 4, 1, 1},
    {fcSecsFromMSecs, "SECSFROMMSECS", "", 6, 4, 1, 1},
    {fcMSecsFromMSecs, "MSECSFROMMSECS", "", 6, 4, 1, 1},
    {fcIf, "IF", "", 0, 0, 3, 3},
    {fcCoalesce, "COALESCE", "", 0, 0, 1, kAny},
    {fcIfNull, "IFNULL", "", 0, 0, 3, 3},
    {fcAbs, "ABS", "", 0, 0, 1, 1},
    {fcRound, "ROUND", "", 0, 0, 1, 2},
    {fcMod, "MOD", "", 0, 0, 2, 2},
    {fcACos, "ACOS", "", 7, 8, 1, 1},
    {fcASin, "ASIN", "", 7, 8, 1, 1},
    {fcATan, "ATAN", "", 7, 8, 1, 1},
    {fcATan2, "ATAN2", "", 7, 8, 2, 2},
    {fcCeiling, "CEILING", "CEIL", 18, 8, 1, 1},
    {fcCos, "COS", "", 7, 8, 1, 1},
    {fcCot, "COT", "", 7, 8, 1, 1},
    {fcDegrees, "DEGREES", "", 7, 8, 1, 1},
    {fcExp, "EXP", "", 7, 8, 1, 1},
    {fcFloor, "FLOOR", "", 18, 8, 1, 1},
    {fcLog, "LOG", "", 7, 8, 1, 1},
    {fcLog10, "LOG10", "", 7, 8, 1, 1},
    {fcPi, "PI", "", 7, 8, 0, 0},
    {fcPower, "POWER", "", 7, 8, 2, 2},
    {fcRadians, "RADIANS", "", 7, 8, 1, 1},
    {fcRand, "RAND", "", 7, 8, 0, 1},
    {fcSign, "SIGN", "", 6, 4, 1, 1},
    {fcSin, "SIN", "", 7, 8, 1, 1},
    {fcSqrt, "SQRT", "", 7, 8, 1, 1},
    {fcTan, "TAN", "", 7, 8, 1, 1},
    {fcTruncate, "TRUNCATE", "TRUNC", 0, 0, 1, 2},
    {fcTextSearch, "TEXTSEARCH", "", 4, 2, 2, 2},
    {fcTextOccurs, "TEXTOCCURS", "", 12, 2, 2, 2},
    {fcLastAutoInc, "LASTAUTOINC", "", 6, 4, 1, 1},
    {fcIdentCurrent, "IDENT_CURRENT", "", 6, 4, 1, 1},
    {fcCustomFunction, "", "", 0, 0, 0, 64},
    {fcCurrentDate, "CURRENT_DATE", "", 2, 4, 0, 0},
    {fcCurrentTime, "CURRENT_TIME", "", 10, 4, 0, 0},
    {fcCurrentTimestamp, "CURRENT_TIMESTAMP", "", 11, 8, 0, 0},
    {fcCurrentGuid, "CURRENT_GUID", "", 1, 39, 0, 0},
    // Two arguments as parsed; the type checker adds a boolean work node.
    {fcNullIf, "NULLIF", "", 0, 0, 2, 3},
    {fcCase, "CASE", "", 0, 0, 2, 2},
    {fcCaseWhenList, "", "", 0, 0, 1, kAny},
    {fcCaseResultList, "", "", 0, 0, 2, kAny},
};

// The position is the kind itself, so a name must stay at the index of its nk constant. Kinds 0
// and 7 have empty names.
constexpr std::array<std::string_view, 9> kKindNames = {
    "",         "unary operator", "binary operator", "compare operator",
    "extended binary operator", "column name", "constant value", "", "function name"};

// Folds only the ASCII letters a to z, whatever the locale; other bytes must match exactly. Two
// empty words are equal, which is why FindFunctionKeyword rejects an empty keyword first.
bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string_view NodeKindName(TExpNodeKind kind) {
  // The kind is unsigned, so the upper bound is the only check needed: 8 is the last valid index,
  // and 9 or more gives an empty view.
  return kind < kKindNames.size() ? kKindNames[kind] : std::string_view{};
}

std::span<const TOperatorCodeInfo> OperatorCodes() { return kOperatorCodes; }
std::span<const TFunctionCodeInfo> FunctionCodes() { return kFunctionCodes; }

const TOperatorCodeInfo* FindOperatorCode(TExpNodeKind kind, TExpCode code) {
  // Must come before KindBit: a kind from 16 to 31 would be cut to an empty mask, and shifting a
  // 32-bit value by 32 or more is undefined.
  if (kind > 15) return nullptr;
  for (const auto& info : kOperatorCodes) {
    // A known code under the wrong kind is a miss. ocGreater has mask 4, the bit of
    // nkCompareOperator is 8, and 4 & 8 is 0, so the search ends with nullptr.
    if (info.Code == code && (info.KindMask & KindBit(kind)) != 0) return &info;
  }
  return nullptr;
}

// Codes are unique within this table, so the first hit is the only one. The caller must already
// know that the node is a function: 72 yields the MOD function here even if an operator was meant.
const TFunctionCodeInfo* FindFunctionCode(TExpCode code) {
  for (const auto& info : kFunctionCodes) {
    if (info.Code == code) return &info;
  }
  return nullptr;
}

const TFunctionCodeInfo* FindFunctionKeyword(std::string_view keyword) {
  // Without this check an empty keyword would match the row of fcCustomFunction, whose keyword is
  // empty.
  if (keyword.empty()) return nullptr;
  for (const auto& info : kFunctionCodes) {
    // "ucase" reaches fcUpper through the second spelling. "EXTRACT" stands in ten rows and yields
    // the first, fcExtractYear, so the keyword alone does not tell which part is extracted.
    if (SameWord(info.Keyword, keyword) ||
        (!info.SecondKeyword.empty() && SameWord(info.SecondKeyword, keyword))) {
      return &info;
    }
  }
  return nullptr;
}

}  // namespace korvel
