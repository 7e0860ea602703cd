#pragma once

// The type rules of the expression type checker, held as data: the named
// operand sets, the right-operand rules of each binary operator, the
// comparison rules, the CAST rules and the result-type table. Each row reads
// as one line of the rule it encodes; the checker only looks rows up.
//
// An operand check is one or two (types, subtypes) pairs. An operand passes
// when one pair holds both its data type and its subtype. Two pairs let a
// check take a different subtype set per data type: subtype 0 is the plain
// string's and also the binary BLOB's, so "a string or a memo" is
// (string: 0, 31, 50) or (BLOB: 22), never (string or BLOB: 0, 22, 31, 50).

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

#include "expressions/expression_codes.h"
#include "foundation/native_value.h"

namespace korvel {

// A set of 8-bit codes (data types, subtypes or operator codes).
class TCodeSet {
 public:
  constexpr TCodeSet() = default;
  constexpr TCodeSet(std::initializer_list<int> codes) {
    for (const int code : codes) Add(static_cast<std::uint8_t>(code));
  }
  // Codes first..last inclusive.
  static constexpr TCodeSet Range(int first, int last) {
    TCodeSet set;
    for (int code = first; code <= last; ++code) set.Add(static_cast<std::uint8_t>(code));
    return set;
  }
  constexpr void Add(std::uint8_t code) { words_[code >> 6] |= std::uint64_t{1} << (code & 63); }
  constexpr bool Contains(std::uint8_t code) const {
    return (words_[code >> 6] >> (code & 63) & 1) != 0;
  }
  constexpr bool Empty() const {
    return words_[0] == 0 && words_[1] == 0 && words_[2] == 0 && words_[3] == 0;
  }
  constexpr TCodeSet operator|(const TCodeSet& other) const {
    TCodeSet set;
    for (int i = 0; i < 4; ++i) set.words_[i] = words_[i] | other.words_[i];
    return set;
  }
  constexpr bool operator==(const TCodeSet&) const = default;

 private:
  std::array<std::uint64_t, 4> words_{};
};

struct TTypePair {
  TCodeSet Types;
  TCodeSet Subtypes;
  constexpr bool Holds(std::uint8_t type, std::uint8_t subtype) const {
    return Types.Contains(type) && Subtypes.Contains(subtype);
  }
};

// An operand check: a first pair and an optional second one (empty sets
// match nothing).
struct TTypeCheck {
  TTypePair First;
  TTypePair Second{};
  // True when one pair holds the type and subtype, or, with NULL operands
  // allowed, when the type is 0 (an untyped NULL constant or parameter).
  constexpr bool Passes(std::uint8_t type, std::uint8_t subtype, bool allowNull) const {
    if (allowNull && type == 0) return true;
    return First.Holds(type, subtype) || Second.Holds(type, subtype);
  }
  constexpr bool operator==(const TTypeCheck& other) const {
    return First.Types == other.First.Types && First.Subtypes == other.First.Subtypes &&
           Second.Types == other.Second.Types && Second.Subtypes == other.Second.Subtypes;
  }
};

// ---------------------------------------------------------------------------
// Named operand sets

// Data types 1-12, 15, 18 with subtypes 0, 21, 22, 26, 29, 31, 50.
inline constexpr TTypeCheck kAllCheck{
    {TCodeSet::Range(1, 12) | TCodeSet{15, 18}, {0, 21, 22, 26, 29, 31, 50}}};
inline constexpr TTypeCheck kBoolCheck{{{dtBoolean}, {0}}};
// A string: plain, fixed char or GUID (wide char is in no set).
inline constexpr TTypeCheck kStrCheck{{{dtString}, {0, 31, 50}}};
// A memo alone: the pair of the string check for operands that are not
// strings.
inline constexpr TTypeCheck kMemoCheck{{{dtBlob}, {sbtMemo}}};
// Beside a string or memo left operand: a string or a memo. A binary or
// graphic BLOB is not text.
inline constexpr TTypeCheck kStrOrMemoCheck{{{dtString}, {0, 31, 50}}, {{dtBlob}, {sbtMemo}}};
// The right operand of "=" when a string left meets a string right.
inline constexpr TTypeCheck kStringRightCheck{{{dtString}, {0, 22, 31, 50}}};
inline constexpr TTypeCheck kBlobCheck{{{dtBlob}, {0, 22, 26}}};
inline constexpr TTypeCheck kOrderedCheck{
    {{1, 2, 5, 6, 7, 8, 10, 11, 12, 18}, {0, 21, 29, 31, 50}}};
inline constexpr TTypeCheck kConditionCheck{{{4, 5, 6, 12, 18}, {0, 29}}};
inline constexpr TTypeCheck kNumericCheck{{{5, 6, 7, 8, 12, 18}, {0, 21, 29}}};
inline constexpr TTypeCheck kNumericOrDateCheck{{{2, 5, 6, 7, 8, 10, 11, 12, 18}, {0, 21, 29}}};
inline constexpr TTypeCheck kIntegerCheck{{{5, 6, 12, 18}, {0, 29}}};
inline constexpr TTypeCheck kDateTimeCheck{{{2, 10, 11}, {0}}};
// Passes nothing but an untyped NULL (when NULLs are allowed).
inline constexpr TTypeCheck kNoTypeCheck{};

// ---------------------------------------------------------------------------
// Right-operand rules

// One row: for the codes (empty: any code) and a left operand whose type is
// in LeftTypes and, unless LeftSubtypes is empty, whose subtype is in
// LeftSubtypes, the right operand must pass IfString when ByString is set and
// the right operand is a string (kStrCheck), else Right. The first matching
// row decides; no row leaves the right operand unchecked.
struct TRightOperandRow {
  TCodeSet Codes;
  TCodeSet LeftTypes;
  TCodeSet LeftSubtypes;
  TTypeCheck Right;
  bool ByString = false;
  TTypeCheck IfString{};
};

// The check of the left operand of a binary operator.
struct TLeftOperandRow {
  TCodeSet Codes;
  TTypeCheck Left;
};

std::span<const TLeftOperandRow> BinaryLeftOperandRows();
std::span<const TRightOperandRow> BinaryRightOperandRows();
// The comparison rules (common types, custom-function arguments); codes are
// not used.
std::span<const TRightOperandRow> ComparisonRightOperandRows();

// The left check of a binary operator code; nullptr for a code that is not a
// binary operator.
const TTypeCheck* BinaryLeftCheck(TExpCode code);
// The row that decides the right operand; nullptr leaves it unchecked.
const TRightOperandRow* FindRightOperandRow(std::span<const TRightOperandRow> rows, TExpCode code,
                                            std::uint8_t leftType, std::uint8_t leftSubtype);
// The check a right operand must pass under a row.
const TTypeCheck& RightCheckOf(const TRightOperandRow& row, std::uint8_t rightType,
                               std::uint8_t rightSubtype);

// ---------------------------------------------------------------------------
// CAST rules

// By the CAST's target type, what the value must be.
struct TCastRow {
  TCodeSet TargetTypes;
  TTypeCheck Value;
};
std::span<const TCastRow> CastRows();
// The value check for a target type; nullptr: any value.
const TTypeCheck* CastValueCheck(std::uint8_t targetType);

// ---------------------------------------------------------------------------
// Result types

// For the codes, a left type in Left and a right type in Right give Result.
struct TResultTypeRow {
  TCodeSet Codes;
  TCodeSet Left;
  TCodeSet Right;
  std::uint8_t Result;
};
std::span<const TResultTypeRow> ResultTypeRows();

// NOT gives boolean, the signs the operand's type (0 for other codes).
std::uint8_t UnaryResultType(TExpCode code, std::uint8_t operandType);
// The signs keep the operand's subtype; NOT gives 0.
std::uint8_t UnaryResultSubtype(TExpCode code, std::uint8_t operandSubtype);
// Comparisons, AND and OR give boolean; other codes look the pair up, and
// for "+" and "*", which do not care about operand order, the swapped pair
// too; no row gives 0. "-" and "/" are never swapped: an integer minus a date
// is not a date.
std::uint8_t BinaryResultType(TExpCode code, std::uint8_t leftType, std::uint8_t rightType);
// "+" of text gives memo when a BLOB takes part; arithmetic gives money when
// either side is money and the right side is numeric; else 0.
std::uint8_t BinaryResultSubtype(TExpCode code, std::uint8_t leftType, std::uint8_t leftSubtype,
                                 std::uint8_t rightType, std::uint8_t rightSubtype);
// Data size of a kind-2 node by its result type (strings: the larger operand
// size; BCD 34), concatenation of two texts aside.
std::int32_t ResultTypeSize(std::uint8_t resultType, std::int32_t leftSize, std::int32_t rightSize);

// ---------------------------------------------------------------------------
// Message texts

// "NULL, " then the name of every (type, subtype) the check passes, in the
// fixed order FixedChar ... BLOB, the last blank turned into " or " when more
// than one name was added, then " expression".
std::string ExpectedTypesText(const TTypeCheck& check);
// The names of the kinds whose bit (1 << kind) is set, joined by ", ", the
// last ", " turned into ", or " when more than one was named.
std::string NodeKindsText(std::uint32_t kindMask);

// Type names in message order with the (type, subtype) each stands for.
struct TTypeName {
  std::uint8_t Type;
  std::uint8_t Subtype;
  const char* Name;
};
std::span<const TTypeName> TypeNames();

}  // namespace korvel
