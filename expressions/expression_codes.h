#pragma once

// The three code tables of expression nodes: node kinds, operator and
// predicate codes, and function codes, as data. The parser takes keywords and
// result types from them, the tree check takes the argument counts, and
// messages take the kind names.

#include <cstdint>
#include <span>
#include <string_view>

namespace korvel {

// ---------------------------------------------------------------------------
// Node kinds (in-memory numbering)

using TExpNodeKind = std::uint8_t;

inline constexpr TExpNodeKind nkUnaryOperator = 1;     // operand in left
inline constexpr TExpNodeKind nkBinaryOperator = 2;    // left and right
inline constexpr TExpNodeKind nkCompareOperator = 3;   // prepared string comparison
inline constexpr TExpNodeKind nkExtendedOperator = 4;  // predicate over the arguments
inline constexpr TExpNodeKind nkColumnName = 5;        // column, "*", nested-query holder
inline constexpr TExpNodeKind nkConstantValue = 6;     // literal, NULL, parameter "?"
inline constexpr TExpNodeKind nkUnusedKind = 7;        // never built; keeps a wire number
inline constexpr TExpNodeKind nkFunctionName = 8;      // function call over the arguments

inline constexpr TExpNodeKind kMinNodeKind = 1;
inline constexpr TExpNodeKind kMaxNodeKind = 8;

// The older wire numbering of kinds, used with peers of version 40500 or
// lower. Index by in-memory kind; entry 0 is unused.
inline constexpr std::uint8_t kOldStreamKinds[9] = {0, 1, 2, 3, 12, 4, 5, 6, 10};
inline constexpr std::uint32_t kLastOldKindPeerVersion = 40500;

// "unary operator", ...; empty for an unknown kind.
std::string_view NodeKindName(TExpNodeKind kind);

// ---------------------------------------------------------------------------
// Operator codes (kinds 1, 2, 3)

using TExpCode = std::uint8_t;

inline constexpr TExpCode ocEqual = 3;  // also IS NULL
inline constexpr TExpCode ocNotEqual = 4;  // also IS NOT NULL
inline constexpr TExpCode ocGreater = 5;
inline constexpr TExpCode ocLess = 6;
inline constexpr TExpCode ocGreaterOrEqual = 7;
inline constexpr TExpCode ocLessOrEqual = 8;
inline constexpr TExpCode ocNot = 9;
inline constexpr TExpCode ocAnd = 10;
inline constexpr TExpCode ocOr = 11;
inline constexpr TExpCode ocNegate = 15;
inline constexpr TExpCode ocUnaryPlus = 16;
inline constexpr TExpCode ocAdd = 17;  // also concatenation
inline constexpr TExpCode ocSubtract = 18;
inline constexpr TExpCode ocMultiply = 19;
inline constexpr TExpCode ocDivide = 20;
inline constexpr TExpCode ocModulo = 72;

// ---------------------------------------------------------------------------
// Predicate codes (kind 4; argument 0 is the tested value)

inline constexpr TExpCode pcLike = 28;
inline constexpr TExpCode pcIn = 29;
inline constexpr TExpCode pcInSelect = 30;
inline constexpr TExpCode pcBetween = 33;
inline constexpr TExpCode pcNotBetween = 34;
inline constexpr TExpCode pcNotLike = 35;
inline constexpr TExpCode pcNotIn = 36;
inline constexpr TExpCode pcNotInSelect = 37;

// ---------------------------------------------------------------------------
// Function codes (kind 8)

inline constexpr TExpCode fcSum = 21;
inline constexpr TExpCode fcRunSum = 22;
inline constexpr TExpCode fcCount = 23;
inline constexpr TExpCode fcMin = 24;
inline constexpr TExpCode fcMax = 25;
inline constexpr TExpCode fcAvg = 26;
inline constexpr TExpCode fcStdDev = 27;
inline constexpr TExpCode fcUpper = 31;
inline constexpr TExpCode fcLower = 32;
inline constexpr TExpCode fcSubstring = 38;
inline constexpr TExpCode fcReplace = 39;
inline constexpr TExpCode fcPosition = 40;
inline constexpr TExpCode fcOccurs = 41;
inline constexpr TExpCode fcLTrim = 42;
inline constexpr TExpCode fcRTrim = 43;
inline constexpr TExpCode fcAllTrim = 44;
inline constexpr TExpCode fcLength = 45;
inline constexpr TExpCode fcLeft = 46;
inline constexpr TExpCode fcRight = 47;
inline constexpr TExpCode fcRepeat = 48;
inline constexpr TExpCode fcConcat = 49;
inline constexpr TExpCode fcCast = 50;
inline constexpr TExpCode fcExtractYear = 51;
inline constexpr TExpCode fcExtractMonth = 52;
inline constexpr TExpCode fcExtractWeek = 53;
inline constexpr TExpCode fcExtractDay = 54;
inline constexpr TExpCode fcExtractDayOfWeek = 55;
inline constexpr TExpCode fcExtractDayOfYear = 56;
inline constexpr TExpCode fcExtractHour = 57;
inline constexpr TExpCode fcExtractMinute = 58;
inline constexpr TExpCode fcExtractSecond = 59;
inline constexpr TExpCode fcExtractMSecond = 60;
inline constexpr TExpCode fcYearsFromMSecs = 61;
inline constexpr TExpCode fcDaysFromMSecs = 62;
inline constexpr TExpCode fcHoursFromMSecs = 63;
inline constexpr TExpCode fcMinsFromMSecs = 64;
inline constexpr TExpCode fcSecsFromMSecs = 65;
inline constexpr TExpCode fcMSecsFromMSecs = 66;
inline constexpr TExpCode fcIf = 67;
inline constexpr TExpCode fcCoalesce = 68;
inline constexpr TExpCode fcIfNull = 69;
inline constexpr TExpCode fcAbs = 70;
inline constexpr TExpCode fcRound = 71;
inline constexpr TExpCode fcMod = 72;
inline constexpr TExpCode fcACos = 73;
inline constexpr TExpCode fcASin = 74;
inline constexpr TExpCode fcATan = 75;
inline constexpr TExpCode fcATan2 = 76;
inline constexpr TExpCode fcCeiling = 77;
inline constexpr TExpCode fcCos = 78;
inline constexpr TExpCode fcCot = 79;
inline constexpr TExpCode fcDegrees = 80;
inline constexpr TExpCode fcExp = 81;
inline constexpr TExpCode fcFloor = 82;
inline constexpr TExpCode fcLog = 83;
inline constexpr TExpCode fcLog10 = 84;
inline constexpr TExpCode fcPi = 85;
inline constexpr TExpCode fcPower = 86;
inline constexpr TExpCode fcRadians = 87;
inline constexpr TExpCode fcRand = 88;
inline constexpr TExpCode fcSign = 89;
inline constexpr TExpCode fcSin = 90;
inline constexpr TExpCode fcSqrt = 91;
inline constexpr TExpCode fcTan = 92;
inline constexpr TExpCode fcTruncate = 93;
inline constexpr TExpCode fcTextSearch = 94;
inline constexpr TExpCode fcTextOccurs = 95;
inline constexpr TExpCode fcLastAutoInc = 96;
inline constexpr TExpCode fcIdentCurrent = 97;
inline constexpr TExpCode fcCustomFunction = 98;
inline constexpr TExpCode fcCurrentDate = 99;
inline constexpr TExpCode fcCurrentTime = 100;
inline constexpr TExpCode fcCurrentTimestamp = 101;
inline constexpr TExpCode fcCurrentGuid = 102;
inline constexpr TExpCode fcNullIf = 105;
inline constexpr TExpCode fcCase = 106;
inline constexpr TExpCode fcCaseWhenList = 107;
inline constexpr TExpCode fcCaseResultList = 108;

// Argument count without an upper bound.
inline constexpr std::uint16_t kAnyArgumentCount = 0xFFFF;

// One operator or predicate: code, the kinds it may appear under (bit k for
// kind k) and its sign or words.
struct TOperatorCodeInfo {
  TExpCode Code;
  std::uint16_t KindMask;
  std::string_view Text;
  // Predicates: the argument counts a tree may carry (argument 0 included).
  std::uint16_t MinArguments;
  std::uint16_t MaxArguments;
};

// One function: code, keywords (a second spelling or empty), the result type
// the parser gives it (0: decided by the type checker) with its size, and the
// argument counts a tree may carry.
struct TFunctionCodeInfo {
  TExpCode Code;
  std::string_view Keyword;
  std::string_view SecondKeyword;
  std::uint8_t ResultType;
  std::int32_t ResultSize;
  std::uint16_t MinArguments;
  std::uint16_t MaxArguments;
};

std::span<const TOperatorCodeInfo> OperatorCodes();
std::span<const TFunctionCodeInfo> FunctionCodes();

// The entry of a code under a kind; nullptr when the kind does not take it.
const TOperatorCodeInfo* FindOperatorCode(TExpNodeKind kind, TExpCode code);
const TFunctionCodeInfo* FindFunctionCode(TExpCode code);
// The function entry of a keyword (either spelling, case ignored); nullptr
// for anything else, custom functions included.
const TFunctionCodeInfo* FindFunctionKeyword(std::string_view keyword);

}  // namespace korvel
