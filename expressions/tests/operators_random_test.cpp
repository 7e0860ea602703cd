// Randomised checks of the operators against simple references: 128-bit
// integer arithmetic for integers and currency, long double for numeric
// comparisons.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "expressions/operators.h"
#include "expressions/tests/operator_nodes.h"
#include "storage/engine/engine_error.h"

namespace korvel {
namespace {

using namespace testing_nodes;
using int128 = __int128;

// These limits bound both the large integer and the currency count, so they decide what wraps in
// one test and what raises in another.
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();

// A seeded source of test numbers. Each draw advances the one engine, so adding, removing or
// moving a draw changes all the cases after it. The engine's sequence is fixed by the C++
// standard, but that of uniform_int_distribution is not, so the cases can differ between standard
// libraries.
class Values {
 public:
  explicit Values(std::uint64_t seed) : random_(seed) {}

  std::int64_t Any(std::int64_t low, std::int64_t high) {
    // Edges a quarter of the time, small values a quarter, the rest uniform.
    switch (random_() % 8) {
      case 0:
        return low;
      case 1:
        return high;
      case 2:
        // Needs high to be at least low + 2, which holds for the ranges used in these tests.
        return low + static_cast<std::int64_t>(random_() % 3);
      case 3:
      case 4:
        // Clamping turns the negative half into 0 for a word operand, so zero divisors come up
        // often.
        return std::clamp<std::int64_t>(static_cast<std::int64_t>(random_() % 21) - 10, low, high);
      default:
        return std::uniform_int_distribution<std::int64_t>(low, high)(random_);
    }
  }
  std::uint64_t Next() { return random_(); }

 private:
  std::mt19937_64 random_;
};

// An integer operand of a random integer type.
TExpTokenPtr IntegerOperand(Values& values, std::int64_t& value) {
  // The node and its plain value are made together: the operator sees the node, and the reference
  // arithmetic uses the number handed back through value.
  switch (values.Next() % 4) {
    case 0:
      value = values.Any(-32768, 32767);
      return SmallInt(value);
    case 1:
      value = values.Any(0, 65535);
      return Word(value);
    case 2:
      value = values.Any(std::numeric_limits<std::int32_t>::min(),
                         std::numeric_limits<std::int32_t>::max());
      return Integer(value);
    default:
      value = values.Any(kMin64, kMax64);
      return LargeInt(value);
  }
}

// Keeps the low 64 or 32 bits and reads them as signed. The largest 64-bit integer plus 1 becomes
// the smallest, and 2147483648 becomes -2147483648 in the 32-bit case.
std::int64_t Wrap(int128 v, bool large) {
  const auto low = static_cast<std::uint64_t>(v);
  if (large) return static_cast<std::int64_t>(low);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(low));
}

TEST(OperatorsRandomTest, IntegerArithmeticWrapsLike128BitReference) {
  Values values(20240131);
  for (int i = 0; i < 20000; ++i) {
    std::int64_t a = 0;
    std::int64_t b = 0;
    auto left = IntegerOperand(values, a);
    auto right = IntegerOperand(values, b);
    // One large operand makes the result 64 bits wide; otherwise it is 32 bits, even for two
    // words. So 65535 x 65535 = 4294836225 must wrap to -131071.
    const bool large = left->DataType == dtLargeInt || right->DataType == dtLargeInt;
    const TExpCode codes[] = {ocAdd, ocSubtract, ocMultiply, ocModulo, ocDivide};
    const TExpCode code = codes[values.Next() % 5];
    auto result = code == ocDivide ? Result(dtFloat, 8)
                                   : Result(large ? dtLargeInt : dtInteger, large ? 8 : 4);
    EvalBinaryOperator(code, *left, *right, *result, 0);
    SCOPED_TRACE(std::to_string(a) + " op " + std::to_string(code) + " " + std::to_string(b));
    // A zero divisor gives a NULL with cleared bytes and raises nothing. It must be handled before
    // the reference below divides by b.
    if ((code == ocModulo || code == ocDivide) && b == 0) {
      EXPECT_TRUE(result->IsNull);
      EXPECT_TRUE(AllZero(*result));
      continue;
    }
    ASSERT_FALSE(result->IsNull);
    if (code == ocDivide) {
      const long double exact = static_cast<long double>(a) / static_cast<long double>(b);
      const double got = ReadDouble(*result);
      // Turning two 64-bit operands into doubles and dividing them can round three times, each by
      // up to half an epsilon, so four epsilons leave room. For a zero dividend the bound is 0 and
      // the quotient must be exactly 0.
      EXPECT_LE(std::fabs(static_cast<long double>(got) - exact),
                std::fabs(exact) * 4 * std::numeric_limits<double>::epsilon());
      continue;
    }
    int128 expected = 0;
    if (code == ocAdd) expected = int128{a} + b;
    if (code == ocSubtract) expected = int128{a} - b;
    if (code == ocMultiply) expected = int128{a} * b;
    // The smallest 64-bit integer % -1 overflows in a 64-bit division although the remainder is 0.
    // The remainder takes the sign of the dividend: -7 % 3 is -1.
    if (code == ocModulo) expected = int128{a} % b;  // no trap in 128 bits
    const std::int64_t got = large ? ReadInt64(*result) : ReadInt32(*result);
    EXPECT_EQ(got, Wrap(expected, large));
  }
}

// Turns a count of ten-thousandths into decimal text for Bcd: -12345 gives "-1.2345".
std::string CurrencyText(std::int64_t c) {
  const bool negative = c < 0;
  // Negating as unsigned also works for the smallest 64-bit integer, whose magnitude has no signed
  // 64-bit form.
  const auto magnitude = negative ? 0 - static_cast<std::uint64_t>(c) : static_cast<std::uint64_t>(c);
  std::string digits = std::to_string(magnitude / 10000);
  std::string places = std::to_string(magnitude % 10000);
  // Zeros go in front of the places: count 10005 leaves "5", which must become "0005" to read
  // 1.0005 and not 1.5.
  places.insert(0, 4 - places.size(), '0');
  return (negative ? "-" : "") + digits + "." + places;
}

// The divisor must not be zero. For -5 / 2 the quotient -2 with remainder -1 becomes -3 with
// remainder 1; that is a tie on an odd quotient, so the result is -2.
int128 RoundHalfEven(int128 n, int128 d) {
  // Floor first, then decide on twice the remainder.
  if (d < 0) {
    n = -n;
    d = -d;
  }
  int128 q = n / d;
  int128 r = n % d;
  // C++ division cuts toward zero, so a negative remainder is moved up to reach the floor. The tie
  // test below relies on 0 <= r < d.
  if (r < 0) {
    q -= 1;
    r += d;
  }
  if (2 * r > d || (2 * r == d && q % 2 != 0)) q += 1;
  return q;
}

TEST(OperatorsRandomTest, CurrencyArithmeticIsExactOrRaises) {
  Values values(7);
  int raised = 0;
  for (int i = 0; i < 20000; ++i) {
    // A BCD at 4 places, and a BCD or an integer.
    const std::int64_t c = values.Any(kMin64, kMax64);
    auto bcd = Bcd(CurrencyText(c));
    std::int64_t n = 0;
    TExpTokenPtr other;
    bool otherBcd = values.Next() % 2 == 0;
    if (otherBcd) {
      n = values.Any(kMin64, kMax64);
      other = Bcd(CurrencyText(n));
    } else {
      other = IntegerOperand(values, n);
    }
    const bool bcdLeft = values.Next() % 2 == 0;
    const TExpCode codes[] = {ocAdd, ocSubtract, ocMultiply, ocDivide};
    const TExpCode code = codes[values.Next() % 4];
    // x and y are the left and right operands, both in ten-thousandths, so an integer is scaled by
    // 10000. In 128 bits neither this nor the later products can overflow.
    const int128 x = bcdLeft ? int128{c} : (otherBcd ? int128{n} : int128{n} * 10000);
    const int128 y = bcdLeft ? (otherBcd ? int128{n} : int128{n} * 10000) : int128{c};
    bool isNull = false;
    int128 expected = 0;
    switch (code) {
      case ocAdd:
        expected = x + y;
        break;
      case ocSubtract:
        expected = x - y;
        break;
      case ocMultiply:
        // Two counts multiply to a scale of 10^8, so one factor of 10000 is divided out again: 1.5
        // x 2.5 is 15000 x 25000 / 10000 = 37500. With an integer the product already has the
        // right scale and needs no rounding. Which side the BCD stands on does not matter here.
        expected = otherBcd ? RoundHalfEven(int128{c} * n, 10000) : int128{c} * n;
        break;
      default:
        if (y == 0) {
          isNull = true;
        } else {
          // Dividing the counts cancels their scale, so the dividend is scaled once more: 1 / 3 is
          // 100000000 / 30000, rounded to 3333.
          expected = RoundHalfEven(x * 10000, y);
        }
        break;
    }
    auto result = Result(dtBcd, 34);
    const TExpToken& l = bcdLeft ? *bcd : *other;
    const TExpToken& r = bcdLeft ? *other : *bcd;
    SCOPED_TRACE(CurrencyText(static_cast<std::int64_t>(x)) + " op " + std::to_string(code) + " " +
                 std::to_string(static_cast<long double>(y)));
    // Unlike integers, currency must not wrap: a result outside 64 bits raises. The check is made
    // on the 128-bit value, before the cast below could cut it.
    if (!isNull && (expected > kMax64 || expected < kMin64)) {
      try {
        EvalBinaryOperator(code, l, r, *result, 0);
        // Reached only if the operator returned. An exception of another type is not caught here
        // and fails the test as well.
        ADD_FAILURE() << "no overflow error";
      } catch (const EKORVELEngineError& e) {
        EXPECT_EQ(e.ErrorCode(), 11950);
        ++raised;
      }
      continue;
    }
    EvalBinaryOperator(code, l, r, *result, 0);
    EXPECT_EQ(result->IsNull, isNull);
    if (!isNull) {
      EXPECT_EQ(ReadCurrency(*result), static_cast<std::int64_t>(expected));
    }
  }
  // Guards the test itself: if the drawn values stopped reaching the limits, the error branch
  // would go unchecked without notice.
  EXPECT_GT(raised, 100);  // the edges are well visited
}

// The value of a numeric operand for the reference, and how it was made.
struct ModelValue {
  // Kind tells which of the three numbers below is set; the other two stay 0. The node holds the
  // same value as the operator gets to see it.
  TExpTokenPtr Node;
  int Kind = 0;  // 0 integer, 1 float, 2 BCD
  std::int64_t Integer = 0;
  double Float = 0;
  std::int64_t Currency = 0;
};

ModelValue RandomNumber(Values& values, std::int64_t base) {
  ModelValue v;
  v.Kind = static_cast<int>(values.Next() % 3);
  // Values cluster around a shared base so that ties and near-ties occur.
  const std::int64_t offset = static_cast<std::int64_t>(values.Next() % 5) - 2;
  if (v.Kind == 0) {
    std::int64_t n = base + offset;
    switch (values.Next() % 3) {
      case 0:
        // The clamped number is assigned back to n inside the call, so the model's integer set
        // further down matches the node even when base + offset did not fit the type.
        v.Node = SmallInt(n = std::clamp<std::int64_t>(n, -32768, 32767));
        break;
      case 1:
        v.Node = Integer(n = std::clamp<std::int64_t>(n, INT32_MIN, INT32_MAX));
        break;
      default:
        v.Node = LargeInt(n);
        break;
    }
    v.Integer = n;
  } else if (v.Kind == 1) {
    // Whole numbers, quarters and tenths.
    const double fractions[] = {0.0, 0.25, 0.5, 0.1, -0.25};
    v.Float = static_cast<double>(base + offset) + fractions[values.Next() % 5];
    v.Node = Float(v.Float);
  } else {
    // The first five places match fractions used for floats, as 2500 does 0.25, so equal values
    // occur across types. The last one is a near-tie, one ten-thousandth off.
    const std::int64_t places[] = {0, 2500, 5000, 1000, -2500, 1};
    v.Currency = (base + offset) * 10000 + places[values.Next() % 6];
    v.Node = Bcd(CurrencyText(v.Currency));
  }
  return v;
}

// Gives -1, 0 or 1. A BCD on either side moves both operands to counts; otherwise integers and
// floats are compared by their exact values.
int ModelOrder(const ModelValue& a, const ModelValue& b) {
  const auto sign = [](long double d) { return d < 0 ? -1 : d > 0 ? 1 : 0; };
  if (a.Kind == 2 || b.Kind == 2) {
    // In currency counts; a float as f x 10000 in double arithmetic.
    const auto count = [](const ModelValue& v) -> long double {
      if (v.Kind == 0) return static_cast<long double>(v.Integer) * 10000;
      // The product is formed in double and only then widened. In double 0.1 x 10000 is exactly
      // 1000, while a wider product would keep the binary error of 0.1 and break the tie with a
      // BCD 0.1.
      if (v.Kind == 1) return static_cast<long double>(v.Float * 10000);
      return static_cast<long double>(v.Currency);
    };
    return sign(count(a) - count(b));
  }
  const auto exact = [](const ModelValue& v) -> long double {
    return v.Kind == 0 ? static_cast<long double>(v.Integer) : static_cast<long double>(v.Float);
  };
  return sign(exact(a) - exact(b));
}

TEST(OperatorsRandomTest, NumericComparisonsAcrossTypesMatchALongDoubleModel) {
  Values values(99);
  // The bases sit at zero and at the limits of the small and four-byte integers, where clamping
  // sets in. The largest still fits in 64 bits after the x 10000 in RandomNumber.
  const std::int64_t bases[] = {0, 1, -1, 32767, 1000000, -2147483648LL, 90071992547409LL};
  for (int i = 0; i < 20000; ++i) {
    const std::int64_t base = bases[values.Next() % 7];
    const ModelValue a = RandomNumber(values, base);
    const ModelValue b = RandomNumber(values, base);
    const int order = ModelOrder(a, b);
    // Listed in the same order as codes, since both are read with the same index. RandomNumber
    // makes no NaN, so a three-way order is enough to derive all six truths.
    const bool expected[] = {order == 0, order != 0, order > 0, order < 0, order >= 0, order <= 0};
    const TExpCode codes[] = {ocEqual,   ocNotEqual,       ocGreater,
                              ocLess,    ocGreaterOrEqual, ocLessOrEqual};
    for (int k = 0; k < 6; ++k) {
      auto result = Result(dtBoolean, 2);
      EvalBinaryOperator(codes[k], *a.Node, *b.Node, *result, 0);
      ASSERT_EQ(ReadInt16(*result), expected[k] ? 1 : 0)
          << "kinds " << a.Kind << "/" << b.Kind << " code " << int{codes[k]} << " values "
          << a.Integer << " " << a.Float << " " << a.Currency << " vs " << b.Integer << " "
          << b.Float << " " << b.Currency;
    }
  }
}

TEST(OperatorsRandomTest, FloatToIntegerConversionsSaturate) {
  Values values(3);
  // The limits are long double because 9223372036854775807 has no exact double: it would round up
  // to 2^63, and a source of 2^63 would no longer count as above the limit.
  struct Target {
    TDataType Type;
    long double Low;
    long double High;
  } targets[] = {
      {dtSmallInt, -32768, 32767},
      {dtWord, 0, 65535},
      {dtInteger, -2147483648.0L, 2147483647},
      {dtLargeInt, -9223372036854775808.0L, 9223372036854775807.0L},
  };
  for (int i = 0; i < 20000; ++i) {
    double f = 0;
    switch (values.Next() % 4) {
      case 0:
        // Scales numbers between -500 and 500 by up to 2^69, so that sources fall both inside and
        // far outside the range of each target.
        f = std::ldexp(static_cast<double>(values.Next() % 1000000) / 1000.0 - 500,
                       static_cast<int>(values.Next() % 70));
        break;
      case 1:
        f = static_cast<double>(values.Any(kMin64, kMax64));
        break;
      case 2: {
        const double unusual[] = {std::nan(""), INFINITY, -INFINITY, 1e300, -1e300, -0.0, 0.5, -0.5};
        f = unusual[values.Next() % 8];
        break;
      }
      default:
        // The added 0.75 gives every such source a fraction: -3 + 0.75 = -2.25 must become -2,
        // toward zero.
        f = static_cast<double>(values.Any(-70000, 70000)) + 0.75;
        break;
    }
    const Target& t = targets[values.Next() % 4];
    std::uint8_t out[34] = {};
    const TConstantConversion report = ConvertConstant(dtFloat, &f, t.Type, out, 0);
    ASSERT_TRUE(report.Converted);
    long double expected = 0;
    bool overflow = false;
    // NaN needs its own branch: it compares false with both limits and would otherwise pass as no
    // overflow.
    if (std::isnan(f)) {
      overflow = true;
    } else {
      // The fraction is dropped before the range check, so 32767.75 fits a small integer as 32767
      // and is merely inexact.
      expected = std::truncl(static_cast<long double>(f));
      if (expected < t.Low) {
        expected = t.Low;
        overflow = true;
      } else if (expected > t.High) {
        expected = t.High;
        overflow = true;
      }
    }
    long double got = 0;
    // The output is raw bytes, so it has to be read with the width and sign of the target type.
    switch (t.Type) {
      case dtSmallInt:
        got = LoadNative<std::int16_t>(out);
        break;
      case dtWord:
        got = LoadNative<std::uint16_t>(out);
        break;
      case dtInteger:
        got = LoadNative<std::int32_t>(out);
        break;
      default:
        got = static_cast<long double>(LoadNative<std::int64_t>(out));
        break;
    }
    EXPECT_EQ(got, expected) << f << " to type " << int{t.Type};
    EXPECT_EQ(report.Overflow, overflow) << f;
    EXPECT_EQ(report.Exact, !overflow && static_cast<long double>(f) == expected) << f;
  }
}

}  // namespace
}  // namespace korvel
