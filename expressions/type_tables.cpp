/*
 * Answers type questions about operators and casts from constant tables: which operands are
 * allowed, which type, subtype and size the result has, and how the allowed types are worded in a
 * message. The left operand's check depends on the operator alone, the right one's also on the
 * left operand's type and subtype. Lookups take the first row that fits, so a narrow row must
 * stand before a wider one for the same types. The pointers and spans handed out refer to the
 * tables themselves, and a null pointer or a 0 means that no row fits.
 */
#include "expressions/type_tables.h"

#include <algorithm>

namespace korvel {

namespace {

constexpr TCodeSet kEqualityCodes{ocEqual, ocNotEqual};
constexpr TCodeSet kOrderingCodes{ocGreater, ocLess, ocGreaterOrEqual, ocLessOrEqual};
// These six codes and the logical ones give a Boolean result without a look at the result table.
constexpr TCodeSet kComparisonCodes = kEqualityCodes | kOrderingCodes;
constexpr TCodeSet kLogicalCodes{ocAnd, ocOr};

constexpr TCodeSet kIntegerTypes{5, 6, 12, 18};
constexpr TCodeSet kSmallIntegerTypes{5, 6, 12};  // everything but largeint
// The integer types plus 7 and 8. Type 4 is not in the set; rows that allow it beside numbers list
// it themselves.
constexpr TCodeSet kNumericTypes{5, 6, 7, 8, 12, 18};
constexpr TCodeSet kNumericSubtypes{0, 21, 29};
constexpr TCodeSet kIntegerSubtypes{0, 29};

// The left operand of each binary operator.
constexpr TLeftOperandRow kLeftRows[] = {
    {kEqualityCodes, kAllCheck},
    {kOrderingCodes, {{{1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 15, 18}, {0, 21, 22, 29, 31, 50}}}},
    {kLogicalCodes, kBoolCheck},
    {{ocAdd}, {{{1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 18}, {0, 21, 22, 29, 31, 50}}}},
    {{ocSubtract}, {{{2, 5, 6, 7, 8, 10, 11, 12, 18}, kNumericSubtypes}}},
    {{ocMultiply, ocDivide}, kNumericCheck},
    {{ocModulo}, kIntegerCheck},
};

// Text beside text: the rows "1, or 3 with subtype 22" of "=", which the
// ordering operators and "+" take "as for =".
constexpr TCodeSet kTextCodes = kComparisonCodes | TCodeSet{ocAdd};

// The right operand of each binary operator, by the left operand's type.
constexpr TRightOperandRow kRightRows[] = {
    // =, <>, the ordering operators and + over text.
    {kTextCodes, {dtString}, {}, kStrOrMemoCheck, true, kStringRightCheck},
    {kTextCodes, {dtBlob}, {sbtMemo}, kStrOrMemoCheck, true, kStringRightCheck},
    // A binary or graphic BLOB compares with nothing but NULL.
    {kTextCodes, {dtBlob}, {}, kNoTypeCheck},
    // = and <>.
    {kEqualityCodes, {2, 11}, {}, {{{2, 11}, {0}}}},
    {kEqualityCodes, {4}, {}, {{{4, 5, 6, 12, 18}, kIntegerSubtypes}}},
    {kEqualityCodes, kIntegerTypes, {}, {{{4, 5, 6, 7, 8, 12, 18}, kNumericSubtypes}}},
    {kEqualityCodes, {7, 8}, {}, {{kNumericTypes, kNumericSubtypes}}},
    {kEqualityCodes, {9, 15}, {}, {{{9, 15}, {0}}}},
    {kEqualityCodes, {10}, {}, {{{10}, {0}}}},
    // >, <, >=, <=.
    {kOrderingCodes, {2, 11}, {}, {{{2, 11}, {0}}}},
    {kOrderingCodes, kNumericTypes, {}, {{kNumericTypes, kNumericSubtypes}}},
    {kOrderingCodes, {10}, {}, {{{10}, {0}}}},
    // Bytes order only against bytes, as they compare for equality.
    {kOrderingCodes, {9, 15}, {}, {{{9, 15}, {0}}}},
    // AND, OR.
    {kLogicalCodes, {4}, {}, kBoolCheck},
    // +.
    {{ocAdd}, {2, 10, 11}, {}, {{kIntegerTypes, kIntegerSubtypes}}},
    {{ocAdd}, kIntegerTypes, {}, {{{2, 5, 6, 7, 8, 10, 11, 12, 18}, kNumericSubtypes}}},
    {{ocAdd}, {7, 8}, {}, {{kNumericTypes, kNumericSubtypes}}},
    // -.
    {{ocSubtract}, {2}, {}, {{{2, 5, 6, 12, 18}, kIntegerSubtypes}}},
    {{ocSubtract}, kNumericTypes, {}, {{kNumericTypes, kNumericSubtypes}}},
    {{ocSubtract}, {10}, {}, {{{5, 6, 10, 12, 18}, kIntegerSubtypes}}},
    {{ocSubtract}, {11}, {}, {{{2, 5, 6, 10, 11, 12, 18}, kIntegerSubtypes}}},
    // *, /, MOD.
    {{ocMultiply, ocDivide}, kNumericTypes, {}, kNumericCheck},
    {{ocModulo}, kIntegerTypes, {}, kIntegerCheck},
};

// The comparison rules: the right operand by the left operand's type.
constexpr TRightOperandRow kComparisonRows[] = {
    {{}, {dtString}, {}, kStrOrMemoCheck, true, kStringRightCheck},
    {{}, {dtBlob}, {sbtMemo}, kMemoCheck, true, kStrCheck},
    {{}, {dtBlob}, {}, kBlobCheck},
    {{}, {2, 11}, {}, {{{2, 11}, {0}}}},
    {{}, {4}, {}, kConditionCheck},
    {{}, kIntegerTypes, {}, {{{4, 5, 6, 7, 8, 12, 18}, kNumericSubtypes}}},
    {{}, {7, 8}, {}, kNumericCheck},
    {{}, {9, 15}, {}, {{{9, 15}, {0}}}},
    {{}, {10}, {}, {{{10}, {0}}}},
};

// What a CAST's value must be, by the target type; other targets take any.
constexpr TCastRow kCastRows[] = {
    {{2}, {{{1, 2, 9, 11, 15}, {0, 31}}}},
    {{4, 5, 6, 7, 8, 12, 18}, {{{1, 4, 5, 6, 7, 8, 9, 12, 15, 18}, {0, 21, 29, 31}}}},
    {{10}, {{{1, 9, 10, 11, 15}, {0, 31}}}},
    {{11}, {{{1, 2, 9, 10, 11, 15}, {0, 31}}}},
};

// Operator sets for the result table below, where one row may serve several operators that share a
// result.
constexpr TCodeSet kAdd{ocAdd};
constexpr TCodeSet kSub{ocSubtract};
constexpr TCodeSet kDiv{ocDivide};
constexpr TCodeSet kMod{ocModulo};
constexpr TCodeSet kSubMul{ocSubtract, ocMultiply};
constexpr TCodeSet kAddSubMul{ocAdd, ocSubtract, ocMultiply};
// MOD is left out, and BinaryResultSubtype relies on that: a remainder does not take over the
// money subtype.
constexpr TCodeSet kArithmetic{ocAdd, ocSubtract, ocMultiply, ocDivide};

// Gives the result type for an operator and a pair of operand types. Two small integers give 6
// even when both are 5, and a largeint among integers makes the result 18 for all but division.
// Division of integers gives 7, or 8 when the divisor is 8, and never an integer type. The
// operator matters as much as the types: 2 - 5 stays 2, but 2 - 2 gives 6. A new pair needs a row
// here as well as in the operand tables.
constexpr TResultTypeRow kResultRows[] = {
    {kAdd, {1}, {1}, 1},
    {kAdd, {1}, {3}, 3},
    {kAdd, {3}, {1, 3}, 3},
    {kAdd, {2}, kIntegerTypes, 2},
    {kAdd, kSmallIntegerTypes, {2}, 2},
    {kAdd, kSmallIntegerTypes, kSmallIntegerTypes, 6},
    {kAdd, kSmallIntegerTypes, {7}, 7},
    {kAdd, kSmallIntegerTypes, {8}, 8},
    {kAdd, kSmallIntegerTypes, {10}, 10},
    {kAdd, kSmallIntegerTypes, {11}, 11},
    {kAdd, kSmallIntegerTypes, {18}, 18},
    {kAdd, {18}, {2}, 2},
    {kAdd, {18}, kIntegerTypes, 18},
    {kAdd, {18}, {7}, 7},
    {kAdd, {18}, {8}, 8},
    {kAdd, {18}, {10}, 10},
    {kAdd, {18}, {11}, 11},
    {kAddSubMul, {7}, kNumericTypes, 7},
    {kArithmetic, {8}, {5, 6, 8, 12, 18}, 8},
    {kArithmetic, {8}, {7}, 7},
    {kAdd, {10}, kIntegerTypes, 10},
    {kAdd, {11}, kIntegerTypes, 11},
    {kSub, {2}, {2}, 6},
    {kSub, {2}, kIntegerTypes, 2},
    {kSubMul, kSmallIntegerTypes, kSmallIntegerTypes, 6},
    {kSubMul, kSmallIntegerTypes, {7}, 7},
    {kSubMul, kSmallIntegerTypes, {8}, 8},
    {kSubMul, kSmallIntegerTypes, {18}, 18},
    {kSubMul, {18}, kIntegerTypes, 18},
    {kSubMul, {18}, {7}, 7},
    {kSubMul, {18}, {8}, 8},
    {kSub, {10}, kIntegerTypes, 10},
    {kSub, {10}, {10}, 6},
    {kSub, {11}, {2, 10, 11}, 7},
    {kSub, {11}, kIntegerTypes, 11},
    {kDiv, kIntegerTypes, {5, 6, 7, 12, 18}, 7},
    {kDiv, kIntegerTypes, {8}, 8},
    {kDiv, {7}, kNumericTypes, 7},
    {kMod, kSmallIntegerTypes, kSmallIntegerTypes, 6},
    {kMod, kSmallIntegerTypes, {18}, 18},
    {kMod, {18}, kIntegerTypes, 18},
};

// Messages list the types in this order. Subtypes with a name of their own have their own row, so
// a check that allows plain strings but not GUIDs is worded without GUID.
constexpr TTypeName kTypeNames[] = {
    {dtString, sbtFixedChar, "FixedChar"},
    {dtString, sbtGuid, "GUID"},
    {dtString, 0, "String"},
    {dtBytes, 0, "Bytes"},
    {dtVarBytes, 0, "VarBytes"},
    {dtBoolean, 0, "Boolean"},
    {dtSmallInt, 0, "SmallInt"},
    {dtWord, 0, "Word"},
    {dtInteger, sbtAutoInc, "AutoInc"},
    {dtInteger, 0, "Integer"},
    {dtLargeInt, 0, "LargeInt"},
    {dtFloat, sbtMoney, "Currency"},
    {dtFloat, 0, "Float"},
    {dtBcd, 0, "BCD"},
    {dtDate, 0, "Date"},
    {dtTime, 0, "Time"},
    {dtTimestamp, 0, "Timestamp"},
    {dtBlob, sbtMemo, "Memo"},
    {dtBlob, sbtGraphic, "Graphic"},
    {dtBlob, sbtBinary, "BLOB"},
};

bool IsComparisonOrLogical(TExpCode code) {
  return kComparisonCodes.Contains(code) || kLogicalCodes.Contains(code);
}

// No row has 0 as its result, so 0 can stand for a pair without a result type.
std::uint8_t LookUpResult(TExpCode code, std::uint8_t left, std::uint8_t right) {
  for (const TResultTypeRow& row : kResultRows) {
    if (row.Codes.Contains(code) && row.Left.Contains(left) && row.Right.Contains(right)) {
      return row.Result;
    }
  }
  return 0;
}

}  // namespace

std::span<const TLeftOperandRow> BinaryLeftOperandRows() {
  return kLeftRows;
}
std::span<const TRightOperandRow> BinaryRightOperandRows() {
  return kRightRows;
}
std::span<const TRightOperandRow> ComparisonRightOperandRows() {
  return kComparisonRows;
}
std::span<const TCastRow> CastRows() {
  return kCastRows;
}
std::span<const TResultTypeRow> ResultTypeRows() {
  return kResultRows;
}
std::span<const TTypeName> TypeNames() {
  return kTypeNames;
}

// A null result means that the code is no binary operator of the table, not that any operand will
// do.
const TTypeCheck* BinaryLeftCheck(TExpCode code) {
  for (const TLeftOperandRow& row : kLeftRows) {
    if (row.Codes.Contains(code)) return &row.Left;
  }
  return nullptr;
}

const TRightOperandRow* FindRightOperandRow(std::span<const TRightOperandRow> rows, TExpCode code,
                                            std::uint8_t leftType, std::uint8_t leftSubtype) {
  for (const TRightOperandRow& row : rows) {
    // An empty operator set fits any operator, which is how the comparison rows work: they leave
    // it empty, so code has no effect there. An empty subtype set fits any subtype in the same
    // way, but the left types must always be listed.
    if (!row.Codes.Empty() && !row.Codes.Contains(code)) continue;
    if (!row.LeftTypes.Contains(leftType)) continue;
    if (!row.LeftSubtypes.Empty() && !row.LeftSubtypes.Contains(leftSubtype)) continue;
    // The order decides here: a memo on the left meets its own row first, while a BLOB of another
    // subtype fails that row's subtype test and goes on to the general dtBlob row.
    return &row;
  }
  return nullptr;
}

// The result is a reference into row, so it is valid as long as the row is.
const TTypeCheck& RightCheckOf(const TRightOperandRow& row, std::uint8_t rightType,
                               std::uint8_t rightSubtype) {
  // Rows marked ByString hold two checks, and the right operand's own type chooses between them: a
  // string is held to IfString, anything else to Right.
  if (row.ByString && kStrCheck.Passes(rightType, rightSubtype, false)) return row.IfString;
  return row.Right;
}

const TTypeCheck* CastValueCheck(std::uint8_t targetType) {
  for (const TCastRow& row : kCastRows) {
    if (row.TargetTypes.Contains(targetType)) return &row.Value;
  }
  // Unlike in BinaryLeftCheck, null is no failure here: the target type puts no condition on the
  // value.
  return nullptr;
}

std::uint8_t UnaryResultType(TExpCode code, std::uint8_t operandType) {
  // NOT gives a Boolean whatever the operand is; whether the operand is allowed must be checked
  // elsewhere.
  if (code == ocNot) return dtBoolean;
  if (code == ocNegate || code == ocUnaryPlus) return operandType;
  return 0;
}

// The sign operators keep the subtype, so a negated money value is still money. NOT drops it, as
// its result has another type.
std::uint8_t UnaryResultSubtype(TExpCode code, std::uint8_t operandSubtype) {
  if (code == ocNegate || code == ocUnaryPlus) return operandSubtype;
  return 0;
}

std::uint8_t BinaryResultType(TExpCode code, std::uint8_t leftType, std::uint8_t rightType) {
  // The operand types are not looked at, so a pair that the operand tables refuse also gets
  // dtBoolean. A result type is therefore no proof that the operands are valid.
  if (IsComparisonOrLogical(code)) return dtBoolean;
  const std::uint8_t direct = LookUpResult(code, leftType, rightType);
  if (direct != 0) return direct;
  // Addition and multiplication commute, so a pair listed in one order also serves the other.
  // Subtraction, division and MOD are not retried, because there the order changes the meaning.
  if (code == ocAdd || code == ocMultiply) return LookUpResult(code, rightType, leftType);
  return 0;
}

std::uint8_t BinaryResultSubtype(TExpCode code, std::uint8_t leftType, std::uint8_t leftSubtype,
                                 std::uint8_t rightType, std::uint8_t rightSubtype) {
  // Text joined with a BLOB on either side, or a BLOB on the left with anything, becomes a memo.
  // The BLOB's own subtype is not tested, so the operand check has to come first.
  if (code == ocAdd && ((leftType == dtString && rightType == dtBlob) || leftType == dtBlob)) {
    return sbtMemo;
  }
  // One money operand is enough: money of type 7 times an integer of type 5 gives type 7 with
  // sbtMoney. The right operand must be numeric as well, otherwise the subtype is 0.
  if (kArithmetic.Contains(code) && (leftSubtype == sbtMoney || rightSubtype == sbtMoney) &&
      kNumericTypes.Contains(rightType)) {
    return sbtMoney;
  }
  return 0;
}

// The operand sizes count for strings alone; each other type listed has a fixed size.
std::int32_t ResultTypeSize(std::uint8_t resultType, std::int32_t leftSize,
                            std::int32_t rightSize) {
  switch (resultType) {
    case dtString:
      return std::max(leftSize, rightSize);
    case dtDate:
      return 4;
    case dtBlob:
      return 8;
    case dtBoolean:
      return 2;
    case dtSmallInt:
      return 2;
    case dtInteger:
      return 4;
    case dtFloat:
      return 8;
    case dtBcd:
      return 34;
    case dtTime:
      return 4;
    case dtTimestamp:
      return 8;
    case dtWord:
      return 2;
    case dtLargeInt:
      return 8;
    // Types without a size here, such as dtBytes and dtVarBytes, give 0, and so does the 0 that
    // stands for no result type.
    default:
      return 0;
  }
}

// A check that passes just Date and Time gives "NULL, Date, or Time expression", one that passes
// just Date gives "NULL, Date expression", and one that passes no named type gives "NULL
// expression".
std::string ExpectedTypesText(const TTypeCheck& check) {
  std::string text = "NULL";
  int added = 0;
  std::size_t lastBlank = std::string::npos;
  for (const TTypeName& name : kTypeNames) {
    if (!check.Passes(name.Type, name.Subtype, false)) continue;
    text += ", ";
    // Remembers the blank before the newest name; after the loop it is the one before the last
    // name.
    lastBlank = text.size() - 1;
    text += name.Name;
    ++added;
  }
  // Replaces the blank and leaves the comma. With a single name there is nothing to choose
  // between, so the text stays as it is.
  if (added > 1) text.replace(lastBlank, 1, " or ");
  text += " expression";
  return text;
}

// Bit n of the mask stands for kind n, so a mask of 6 names kinds 1 and 2. Bits outside the range
// of kinds are ignored, and a mask without a named kind gives an empty text.
std::string NodeKindsText(std::uint32_t kindMask) {
  std::string text;
  int named = 0;
  std::size_t lastSeparator = std::string::npos;
  for (TExpNodeKind kind = kMinNodeKind; kind <= kMaxNodeKind; ++kind) {
    if ((kindMask >> kind & 1) == 0) continue;
    const std::string_view name = NodeKindName(kind);
    // A number in the range without a name is skipped before it is counted, so it leaves no stray
    // separator.
    if (name.empty()) continue;
    if (named > 0) {
      lastSeparator = text.size();
      text += ", ";
    }
    text += name;
    ++named;
  }
  // Replaces the last separator, comma and blank: two names read "A, or B" and three "A, B, or C".
  if (named > 1) text.replace(lastSeparator, 2, ", or ");
  return text;
}

}  // namespace korvel
