// Comparisons (=, <>, >, <, >=, <=) over every pair of operand types, and the
// partial-length text comparison.

#include <cmath>
#include <cstring>
#include <vector>

#include "expressions/operator_values.h"
#include "expressions/operators.h"
#include "foundation/date_time.h"
#include "foundation/locale_collation.h"
#include "foundation/ordered_keys.h"

namespace korvel {

using namespace operator_values;

namespace {

constexpr std::string_view kComparison = "comparison";

// The order of two values; None when no rule covers the pair.
enum class TOrder : std::uint8_t { None, Less, Equal, Greater, Unordered };

template <class T>
TOrder Compare(T a, T b) {
  if (a < b) return TOrder::Less;
  if (b < a) return TOrder::Greater;
  if (a == b) return TOrder::Equal;
  return TOrder::Unordered;  // a NaN took part
}

TOrder FromSign(int sign) {
  return sign < 0 ? TOrder::Less : sign > 0 ? TOrder::Greater : TOrder::Equal;
}

TOrder Reverse(TOrder order) {
  if (order == TOrder::Less) return TOrder::Greater;
  if (order == TOrder::Greater) return TOrder::Less;
  return order;
}

bool Truth(TExpCode code, TOrder order) {
  switch (code) {
    case ocEqual:
      return order == TOrder::Equal;
    case ocNotEqual:
      return order != TOrder::Equal;
    case ocGreater:
      return order == TOrder::Greater;
    case ocLess:
      return order == TOrder::Less;
    case ocGreaterOrEqual:
      return order == TOrder::Greater || order == TOrder::Equal;
    default:
      return order == TOrder::Less || order == TOrder::Equal;
  }
}

// NULL meets NULL: =, >= and <= hold; NULL meets a value: only <> holds.
bool NullTruth(TExpCode code, bool bothNull) {
  if (bothNull) return code == ocEqual || code == ocGreaterOrEqual || code == ocLessOrEqual;
  return code == ocNotEqual;
}

// Numeric operands compare by value: integers exactly, an integer and a float
// exactly (neither is rounded to meet the other), a BCD as its currency count
// and a float beside it as float x 10000 in double arithmetic.
TOrder NumericOrder(const TExpToken& left, TNumericClass lc, const TExpToken& right,
                    TNumericClass rc) {
  const auto isInt = [](TNumericClass c) { return IsIntegerClass(c); };
  if (isInt(lc) && isInt(rc)) return Compare(IntegerValue(left), IntegerValue(right));
  if (lc == TNumericClass::Float && rc == TNumericClass::Float) {
    return Compare(DoubleValue(left), DoubleValue(right));
  }
  if (lc == TNumericClass::Bcd && rc == TNumericClass::Bcd) {
    return Compare(BcdCurrency(left, kComparison), BcdCurrency(right, kComparison));
  }
  // Mixed pairs, with the left one in the order int < float < BCD.
  const auto rank = [](TNumericClass c) {
    return c == TNumericClass::Bcd ? 2 : c == TNumericClass::Float ? 1 : 0;
  };
  if (rank(lc) > rank(rc)) return Reverse(NumericOrder(right, rc, left, lc));
  if (rc == TNumericClass::Float) {
    // long double holds every int64 and every double exactly.
    const double f = DoubleValue(right);
    if (std::isnan(f)) return TOrder::Unordered;
    return Compare(static_cast<long double>(IntegerValue(left)), static_cast<long double>(f));
  }
  const std::int64_t currency = BcdCurrency(right, kComparison);
  if (lc == TNumericClass::Float) {
    // The float in currency units as double arithmetic gives it (so 0.1
    // meets the BCD 0.1), against the exact count.
    const double f = DoubleValue(left);
    if (std::isnan(f)) return TOrder::Unordered;
    return Compare(static_cast<long double>(f * kCurrencyUnit), static_cast<long double>(currency));
  }
  return Compare(int128{IntegerValue(left)} * kCurrencyUnit, int128{currency});
}

bool IsTruthOperand(TDataType type) {
  return type == dtBoolean || type == dtSmallInt || type == dtInteger || type == dtWord ||
         type == dtLargeInt;
}

bool IsBytes(TDataType type) { return type == dtBytes || type == dtVarBytes; }

// Bytes compare over the left operand's size; a shorter right operand reads
// as zero-padded, never past its own value.
TOrder BytesOrder(const TExpToken& left, const TExpToken& right) {
  const auto clamp = [](const TExpToken& n) {
    std::int32_t size = n.DataSize();
    if (size > n.ValueCapacity()) size = n.ValueCapacity();
    return size < 0 ? std::size_t{0} : static_cast<std::size_t>(size);
  };
  const std::size_t count = clamp(left);
  std::vector<std::uint8_t> padded(count, 0);
  std::memcpy(padded.data(), right.Value(), std::min(count, clamp(right)));
  return FromSign(CompareBytes(left.Value(), padded.data(), count));
}

// The value order of two non-NULL, non-text operands.
TOrder ValueOrder(TExpCode code, const TExpToken& left, const TExpToken& right) {
  const TDataType lt = left.DataType;
  const TDataType rt = right.DataType;
  if (lt == dtDate && rt == dtDate) return Compare(IntegerValue(left), IntegerValue(right));
  if (lt == dtTime && rt == dtTime) return Compare(IntegerValue(left), IntegerValue(right));
  const auto instant = [](const TExpToken& n) {
    // A date meets a timestamp at its midnight.
    return n.DataType == dtDate ? static_cast<double>(IntegerValue(n)) * kMsPerDay : DoubleValue(n);
  };
  if ((lt == dtDate || lt == dtTimestamp) && (rt == dtDate || rt == dtTimestamp)) {
    return Compare(instant(left), instant(right));
  }
  const TNumericClass lc = NumericClass(lt);
  const TNumericClass rc = NumericClass(rt);
  if (lc != TNumericClass::None && rc != TNumericClass::None) {
    return NumericOrder(left, lc, right, rc);
  }
  if (code != ocEqual && code != ocNotEqual) return TOrder::None;  // booleans, bytes: no order
  if ((lt == dtBoolean && IsTruthOperand(rt)) || (rt == dtBoolean && IsTruthOperand(lt))) {
    const bool a = IntegerValue(left) != 0;
    const bool b = IntegerValue(right) != 0;
    return a == b ? TOrder::Equal : TOrder::Unordered;
  }
  if (IsBytes(lt) && IsBytes(rt)) return BytesOrder(left, right);
  return TOrder::None;
}

void TextComparison(TExpCode code, const TExpToken& left, const TExpToken& right,
                    TExpToken& result, std::uint32_t locale) {
  if (code == ocEqual || code == ocNotEqual) {
    const bool leftNull = IsNullOperand(left);
    const bool rightNull = IsNullOperand(right);
    if (leftNull || rightNull) {
      StoreBool(result, NullTruth(code, leftNull && rightNull));
      return;
    }
    if (!IsTextOperand(right)) return;
  } else {
    // Ordering compares the texts as stored, NULL or not; >= and <= also
    // take the untyped NULL literal (its text is empty).
    const bool untypedAllowed = code == ocGreaterOrEqual || code == ocLessOrEqual;
    if (!IsTextOperand(right) && !(untypedAllowed && right.DataType == 0)) return;
  }
  const std::string_view rightText = right.DataType == 0 ? std::string_view{} : NodeText(right);
  const int sign = LocaleCompareText(locale, NodeText(left), rightText, false);
  StoreBool(result, Truth(code, FromSign(sign)));
}

}  // namespace

namespace operator_values {

void EvalComparison(TExpCode code, const TExpToken& left, const TExpToken& right,
                    TExpToken& result, std::uint32_t locale) {
  if (IsTextOperand(left)) {
    TextComparison(code, left, right, result, locale);
    return;
  }
  const bool leftNull = IsNullOperand(left);
  const bool rightNull = IsNullOperand(right);
  if (leftNull || rightNull) {
    StoreBool(result, NullTruth(code, leftNull && rightNull));
    return;
  }
  const TOrder order = ValueOrder(code, left, right);
  if (order == TOrder::None) return;
  StoreBool(result, Truth(code, order));
}

}  // namespace operator_values

void EvalStringCompare(TExpCode code, std::int32_t compareLength, bool caseInsensitive,
                       const TExpToken& left, const TExpToken& right, TExpToken& result,
                       std::uint32_t locale) {
  TBooleanExit exit(result);
  if (code != ocEqual && code != ocNotEqual) return;
  const bool leftNull = IsNullOperand(left);
  const bool rightNull = IsNullOperand(right);
  if (leftNull || rightNull) {
    StoreBool(result, NullTruth(code, leftNull && rightNull));
    return;
  }
  if (!IsTextOperand(left) || !IsTextOperand(right)) return;
  const std::size_t length = compareLength > 0 ? static_cast<std::size_t>(compareLength) : 0;
  const int sign =
      LocaleCompareText(locale, NodeText(left), NodeText(right), caseInsensitive, length);
  StoreBool(result, Truth(code, FromSign(sign)));
}

}  // namespace korvel
