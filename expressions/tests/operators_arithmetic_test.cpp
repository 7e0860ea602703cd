/*
 * Checks EvalBinaryOperator and EvalUnaryOperator, plus one call of EvalStringCompare, on operand
 * pairs written as short texts such as "int:7". Operand turns a text into a typed node, Result
 * supplies a node of the wanted type filled with the byte 0xA5, the operator writes into it, and
 * Render or a direct read of the bytes gives what is compared. The marker filling is what
 * separates a written zero from a value left alone, so tests of untouched or cleared results
 * depend on it. The cases pin wrapping integers, BCD arithmetic on currency counts (value x
 * 10000), NULL on a zero divisor and raised errors elsewhere.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "expressions/operators.h"
#include "expressions/tests/operator_nodes.h"
#include "storage/engine/engine_error.h"

namespace korvel {
namespace {

using namespace testing_nodes;

// One table row: two operand descriptions in Operand's "kind:value" form, the result node to offer
// and the text expected back. The operator gets the result type from the node and does not choose
// it, so a row must pair a type with its matching size.
struct BinaryCase {
  TExpCode Code;
  const char* Left;
  const char* Right;
  TDataType ResultType;
  // In bytes. Text results count the closing zero: "abc" + "def" needs 7.
  std::int32_t ResultSize;
  // In Render's form, where a BCD shows as its currency count: "c22346" stands for 2.2346.
  const char* Expected;
};

// Builds fresh nodes on each call, so no row sees what another one wrote. If an operator wrote
// nothing to a dtInteger result, the marker would render as -1515870811 and the row would fail
// rather than pass by chance.
std::string Evaluate(const BinaryCase& c) {
  auto left = Operand(c.Left);
  auto right = Operand(c.Right);
  auto result = Result(c.ResultType, c.ResultSize);
  EvalBinaryOperator(c.Code, *left, *right, *result, 0);
  return Render(*result);
}

// Labels a failed row. The operator appears as its numeric code, so look that number up among the
// oc constants.
std::string Describe(const BinaryCase& c) {
  return std::string(c.Left) + " op " + std::to_string(c.Code) + " " + c.Right;
}

// Integers wrap at the width of the result, not of the operands: 32767 + 1 from two smallints is
// 32768 in a dtInteger, while 2147483647 + 1 wraps to the lowest int32. BCD adds as counts, 12346
// + 10000 = 22346, but beside a float the sum is a float. The largeint added to a date is 2^32 +
// 1, whose low 32 bits are 1.
TEST(OperatorsArithmeticTest, ValuePairsOfAddition) {
  const BinaryCase cases[] = {
      {ocAdd, "int:7", "int:5", dtInteger, 4, "12"},
      {ocAdd, "int:2147483647", "int:1", dtInteger, 4, "-2147483648"},
      {ocAdd, "small:32767", "small:1", dtInteger, 4, "32768"},
      {ocAdd, "word:65535", "word:1", dtInteger, 4, "65536"},
      {ocAdd, "int:-5", "large:10", dtLargeInt, 8, "5"},
      {ocAdd, "large:9223372036854775807", "int:1", dtLargeInt, 8, "-9223372036854775808"},
      {ocAdd, "float:1.5", "int:2", dtFloat, 8, "3.5"},
      {ocAdd, "large:2", "float:0.25", dtFloat, 8, "2.25"},
      // A BCD value takes part as its currency count: 1.23456 is 1.2346.
      {ocAdd, "bcd:1.23456", "int:1", dtBcd, 34, "c22346"},
      {ocAdd, "int:1", "bcd:1.23456", dtBcd, 34, "c22346"},
      {ocAdd, "bcd:1.5", "bcd:2.25", dtBcd, 34, "c37500"},
      {ocAdd, "bcd:1.5", "float:0.25", dtFloat, 8, "1.75"},
      {ocAdd, "float:0.25", "bcd:1.5", dtFloat, 8, "1.75"},
      {ocAdd, "date:738000", "int:1", dtDate, 4, "738001"},
      {ocAdd, "int:1", "date:738000", dtDate, 4, "738001"},
      // Only the low 32 bits of a largeint move a date.
      {ocAdd, "date:738000", "large:4294967297", dtDate, 4, "738001"},
      {ocAdd, "time:1000", "int:1", dtTime, 4, "1001"},
      {ocAdd, "small:-1", "time:1000", dtTime, 4, "999"},
      {ocAdd, "ts:86400000", "int:1", dtTimestamp, 8, "86400001"},
      {ocAdd, "large:1", "ts:0", dtTimestamp, 8, "1"},
      {ocAdd, "str:abc", "str:def", dtString, 7, "abcdef"},
      {ocAdd, "memo:abc", "str:de", dtBlob, 6, "abcde"},
      {ocAdd, "str:abc", "memo:", dtBlob, 4, "abc"},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(Evaluate(c), c.Expected) << Describe(c);
}

// The same operator gives a distance or a moved point in time, depending on the right operand:
// date minus date is a dtInteger day count, date minus integer is a dtDate. Against a timestamp a
// date counts as its day number x 86400000 ms, so 172800001 - day 1 is 86400001.
TEST(OperatorsArithmeticTest, ValuePairsOfSubtraction) {
  const BinaryCase cases[] = {
      {ocSubtract, "int:-2147483648", "int:1", dtInteger, 4, "2147483647"},
      {ocSubtract, "large:-9223372036854775808", "small:1", dtLargeInt, 8,
       "9223372036854775807"},
      {ocSubtract, "date:738010", "date:738000", dtInteger, 4, "10"},
      {ocSubtract, "date:738000", "int:1", dtDate, 4, "737999"},
      {ocSubtract, "time:5000", "time:1000", dtInteger, 4, "4000"},
      {ocSubtract, "time:5000", "word:1", dtTime, 4, "4999"},
      {ocSubtract, "ts:172800000", "ts:86400000", dtFloat, 8, "86400000"},
      {ocSubtract, "ts:172800001", "date:1", dtFloat, 8, "86400001"},
      {ocSubtract, "ts:1000", "time:1", dtFloat, 8, "999"},
      {ocSubtract, "ts:10", "large:3", dtTimestamp, 8, "7"},
      {ocSubtract, "int:1", "bcd:0.5", dtBcd, 34, "c5000"},
      {ocSubtract, "bcd:0.5", "int:1", dtBcd, 34, "c-5000"},
      {ocSubtract, "bcd:1", "float:0.25", dtFloat, 8, "0.75"},
      {ocSubtract, "float:1", "bcd:0.25", dtFloat, 8, "0.75"},
      {ocSubtract, "float:1", "int:3", dtFloat, 8, "-2"},
  };
  for (const auto& c : cases) EXPECT_EQ(Evaluate(c), c.Expected) << Describe(c);
}

// Multiplying two counts carries the factor 10000 twice, so one is divided out: 2.5 x 3 is 25000 x
// 30000 / 10000 = 75000. Division multiplies the left count by 10000 first: 10000 x 10000 / 30000
// gives 3333. Integer division yields a float, so 7 / 2 keeps its half. Modulo takes the sign of
// the left operand, and the lowest integer modulo -1 must give 0 although that division overflows
// in plain C++.
TEST(OperatorsArithmeticTest, ValuePairsOfMultiplicationDivisionAndModulo) {
  const BinaryCase cases[] = {
      {ocMultiply, "int:65536", "int:65536", dtInteger, 4, "0"},
      {ocMultiply, "int:-2147483648", "int:-1", dtInteger, 4, "-2147483648"},
      {ocMultiply, "large:3", "int:-4", dtLargeInt, 8, "-12"},
      {ocMultiply, "float:1.5", "int:2", dtFloat, 8, "3"},
      // The product of the counts passes int64; the result does not.
      {ocMultiply, "bcd:400000", "bcd:400000", dtBcd, 34, "c1600000000000000"},
      {ocMultiply, "bcd:92233720.3685", "bcd:100000", dtBcd, 34, "c92233720368500000"},
      {ocMultiply, "bcd:2.5", "int:3", dtBcd, 34, "c75000"},
      {ocMultiply, "large:3", "bcd:2.5", dtBcd, 34, "c75000"},
      {ocMultiply, "bcd:1.5", "float:2", dtFloat, 8, "3"},
      // 0.00005 rounds to the even count 0; 0.00015 to 2.
      {ocMultiply, "bcd:0.0001", "bcd:0.5", dtBcd, 34, "c0"},
      {ocMultiply, "bcd:0.0003", "bcd:0.5", dtBcd, 34, "c2"},
      {ocDivide, "int:7", "int:2", dtFloat, 8, "3.5"},
      {ocDivide, "large:1", "int:4", dtFloat, 8, "0.25"},
      {ocDivide, "float:1", "float:4", dtFloat, 8, "0.25"},
      {ocDivide, "bcd:1.0000", "int:3", dtBcd, 34, "c3333"},
      {ocDivide, "bcd:2.0000", "int:3", dtBcd, 34, "c6667"},
      // Written at the BCD operand's scale: 2 / 3 at no places is 1.
      {ocDivide, "bcd:2", "int:3", dtBcd, 34, "c10000"},
      {ocDivide, "int:1", "bcd:3.0000", dtBcd, 34, "c3333"},
      {ocDivide, "int:9", "bcd:0.0001", dtBcd, 34, "c900000000"},
      // n x 10^8 passes int64 on the way.
      {ocDivide, "large:922337203685477", "bcd:1", dtBcd, 34, "c9223372036854770000"},
      {ocDivide, "bcd:10", "bcd:4.0", dtBcd, 34, "c25000"},
      {ocDivide, "bcd:1", "bcd:3.0000", dtBcd, 34, "c3333"},
      {ocDivide, "bcd:1", "float:4", dtFloat, 8, "0.25"},
      {ocDivide, "float:1", "bcd:4", dtFloat, 8, "0.25"},
      {ocModulo, "int:7", "int:2", dtInteger, 4, "1"},
      {ocModulo, "int:-7", "int:2", dtInteger, 4, "-1"},
      {ocModulo, "int:7", "int:-2", dtInteger, 4, "1"},
      {ocModulo, "int:-2147483648", "int:-1", dtInteger, 4, "0"},
      {ocModulo, "large:-9223372036854775808", "int:-1", dtLargeInt, 8, "0"},
      {ocModulo, "large:10", "small:3", dtLargeInt, 8, "1"},
      {ocModulo, "word:65535", "int:10", dtInteger, 4, "5"},
  };
  for (const auto& c : cases) EXPECT_EQ(Evaluate(c), c.Expected) << Describe(c);
}

// In the first row 922337203685478 x 10000 is 9223372036854780000, above the int64 maximum of
// 9223372036854775807. Adding the count -10000 brings it back to 9223372036854770000, which fits,
// so the range may be checked only on the final result.
TEST(OperatorsArithmeticTest, CurrencyIntermediatesAre128Bit) {
  // n x 10000 passes int64 although the sum does not.
  const BinaryCase cases[] = {
      {ocAdd, "bcd:-1", "large:922337203685478", dtBcd, 34, "c9223372036854770000"},
      {ocSubtract, "large:922337203685478", "bcd:1", dtBcd, 34, "c9223372036854770000"},
      {ocMultiply, "bcd:0.0001", "large:922337203685477", dtBcd, 34, "c922337203685477"},
  };
  for (const auto& c : cases) EXPECT_EQ(Evaluate(c), c.Expected) << Describe(c);
}

// Zero is judged on the value that takes part: -0 equals 0 as a float, and 0.00001 is 0.1 of a
// currency unit, which rounds to a count of 0. Such a divisor gives NULL and raises no error.
TEST(OperatorsArithmeticTest, DivisionAndModuloByZeroGiveAZeroFilledNull) {
  const BinaryCase cases[] = {
      {ocDivide, "int:7", "int:0", dtFloat, 8, "NULL"},
      {ocDivide, "float:7", "float:0", dtFloat, 8, "NULL"},
      {ocDivide, "float:7", "float:-0", dtFloat, 8, "NULL"},
      {ocDivide, "large:7", "small:0", dtFloat, 8, "NULL"},
      {ocDivide, "bcd:7", "bcd:0", dtBcd, 34, "NULL"},
      {ocDivide, "bcd:7", "int:0", dtBcd, 34, "NULL"},
      {ocDivide, "int:7", "bcd:0.00001", dtBcd, 34, "NULL"},  // a zero count
      {ocDivide, "bcd:7", "float:0", dtFloat, 8, "NULL"},
      {ocDivide, "float:7", "bcd:0", dtFloat, 8, "NULL"},
      {ocModulo, "int:7", "int:0", dtInteger, 4, "NULL"},
      {ocModulo, "large:7", "word:0", dtLargeInt, 8, "NULL"},
  };
  // Does not go through Evaluate, because Render stops at the NULL flag and would not show whether
  // the value bytes were cleared.
  for (const auto& c : cases) {
    auto left = Operand(c.Left);
    auto right = Operand(c.Right);
    auto result = Result(c.ResultType, c.ResultSize);
    EvalBinaryOperator(c.Code, *left, *right, *result, 0);
    EXPECT_TRUE(result->IsNull) << Describe(c);
    // Every byte of the result must have changed from 0xA5 to 0; setting the flag alone is not
    // enough.
    EXPECT_TRUE(AllZero(*result)) << Describe(c);
  }
}

// A row that must raise. Detail is the bare message, without the engine's prefix; the result size
// follows from the type.
struct FailureCase {
  TExpCode Code;
  const char* Left;
  const char* Right;
  TDataType ResultType;
  const char* Detail;
};

// The detail names the operator, and infinity minus infinity is reported as an invalid operation
// rather than an overflow. 1e-320 is tiny but not zero, so dividing by it overflows instead of
// giving NULL. For BCD the limit is the int64 count: 922337203685477 + 1 needs 9223372036854780000
// and no longer fits.
TEST(OperatorsArithmeticTest, ArithmeticFailuresRaiseTheExecutionError) {
  const FailureCase cases[] = {
      {ocMultiply, "float:1e308", "float:10", dtFloat, "Arithmetic overflow in multiplication"},
      {ocAdd, "float:1.7e308", "float:1.7e308", dtFloat, "Arithmetic overflow in addition"},
      {ocSubtract, "float:inf", "float:inf", dtFloat,
       "Invalid floating-point operation in subtraction"},
      {ocDivide, "float:1e300", "float:1e-300", dtFloat, "Arithmetic overflow in division"},
      {ocDivide, "int:1", "float:1e-320", dtFloat, "Arithmetic overflow in division"},
      {ocMultiply, "bcd:922337203685477", "bcd:10", dtBcd, "Arithmetic overflow in multiplication"},
      {ocAdd, "bcd:922337203685477", "int:1", dtBcd, "Arithmetic overflow in addition"},
      {ocSubtract, "bcd:-922337203685477", "large:1", dtBcd, "Arithmetic overflow in subtraction"},
      {ocDivide, "large:922337203685478", "bcd:1", dtBcd, "Arithmetic overflow in division"},
      {ocDivide, "bcd:922337203685477", "bcd:0.5", dtBcd, "Arithmetic overflow in division"},
      // A BCD beyond the currency count cannot take part.
      {ocAdd, "bcd:1000000000000000", "int:1", dtBcd, "Arithmetic overflow in addition"},
      {ocMultiply, "bcd:1.5", "float:1e308", dtFloat, "Arithmetic overflow in multiplication"},
  };
  for (const auto& c : cases) {
    auto left = Operand(c.Left);
    auto right = Operand(c.Right);
    // The table uses only dtBcd, 34 bytes, and dtFloat, 8 bytes.
    auto result = Result(c.ResultType, c.ResultType == dtBcd ? 34 : 8);
    try {
      EvalBinaryOperator(c.Code, *left, *right, *result, 0);
      // Reached only when the call returned normally; an exception of another type leaves the test
      // and fails it too.
      ADD_FAILURE() << "no error for " << c.Left << " " << int{c.Code} << " " << c.Right
                    << " gave " << Render(*result);
    } catch (const EKORVELEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), 11950);
      EXPECT_EQ(e.ErrorMessage(), c.Detail);
      // ErrorMessage holds the detail alone, while what() puts the error number and the general
      // text before it.
      EXPECT_EQ(std::string(e.what()),
                std::string("KORVEL Engine Error # 11950 SQL execution error - ") + c.Detail);
    }
  }
}

// A damaged BCD must be refused when it is read as an operand. The error carries the same number
// as an arithmetic failure, and its text names the operator being evaluated.
TEST(OperatorsArithmeticTest, MalformedBcdOperandRaisesTheExecutionError) {
  auto bad = Bcd("1");
  bad->Value()[2] = 0xFF;  // a digit nibble above 9
  auto one = Integer(1);
  auto result = Result(dtBcd, 34);
  try {
    EvalBinaryOperator(ocAdd, *bad, *one, *result, 0);
    ADD_FAILURE() << "no error";
  } catch (const EKORVELEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), 11950);
    EXPECT_EQ(e.ErrorMessage(), "Invalid BCD value in addition");
  }
}

// The scale comes from the node's Scale field, which Bcd can set apart from the decimal places of
// the text.
TEST(OperatorsArithmeticTest, BcdResultsTakeTheScaleOfTheirBcdOperand) {
  auto two = Bcd("2.00");
  auto one = Integer(1);
  auto result = Result(dtBcd, 34);
  // The BCD is on the right here, so its scale must be found on either side.
  EvalBinaryOperator(ocAdd, *one, *two, *result, 0);
  EXPECT_EQ(BcdScale(LoadBcd(result->Value())), 2);
  // Two BCD operands: the larger scale, as the result is typed, so no digit
  // of either is lost.
  auto left = Bcd("1", 0);
  auto right = Bcd("2.25", 2);
  EvalBinaryOperator(ocAdd, *left, *right, *result, 0);
  EXPECT_EQ(BcdScale(LoadBcd(result->Value())), 2);
  EXPECT_EQ(ReadCurrency(*result), 32500);
  // 2.25 / 1 with the scale-0 operand as divisor: the larger scale still wins, so the quotient
  // keeps its two places.
  EvalBinaryOperator(ocDivide, *right, *left, *result, 0);
  EXPECT_EQ(BcdScale(LoadBcd(result->Value())), 2);
  EXPECT_EQ(ReadCurrency(*result), 22500);
  // One BCD operand at one place: the result rounds to it, half away from zero.
  auto oneDecimal = Bcd("1.25", 1);
  auto twice = Integer(2);
  // 1.25 x 2 is 2.5, which one place holds exactly. The operand takes part as 1.25; rounding it to
  // its own scale beforehand would give 2.6.
  EvalBinaryOperator(ocMultiply, *oneDecimal, *twice, *result, 0);
  EXPECT_EQ(BcdScale(LoadBcd(result->Value())), 1);
  EXPECT_EQ(ReadCurrency(*result), 25000);
  EvalBinaryOperator(ocAdd, *oneDecimal, *twice, *result, 0);
  // Rounding to even would give 32000 here, so this tells the step to the final scale apart from
  // the rounding of products, which goes to even.
  EXPECT_EQ(ReadCurrency(*result), 33000);  // 3.25 at one place
}

// A NULL text takes part as empty text and the result is not NULL. The "null:str" operand holds an
// empty string under its flag, and the untyped NULL has type 0 and size 0, yet it too must join as
// empty text.
TEST(OperatorsArithmeticTest, ConcatenationIgnoresNullFlags) {
  struct Case {
    const char* Left;
    const char* Right;
    const char* Expected;
  } cases[] = {
      {"str:abc", "null:str", "abc"},
      {"null:str", "str:abc", "abc"},
      {"str:abc", "untyped", "abc"},
      {"untyped", "memo:x", "x"},
      {"null:memo", "null:str", ""},
  };
  for (const auto& c : cases) {
    auto left = Operand(c.Left);
    auto right = Operand(c.Right);
    auto result = Result(dtString, 8);
    EvalBinaryOperator(ocAdd, *left, *right, *result, 0);
    EXPECT_FALSE(result->IsNull) << c.Left << " + " << c.Right;
    EXPECT_EQ(ReadText(*result), c.Expected) << c.Left << " + " << c.Right;
  }
}

// A result size of 5 leaves room for four characters and the closing zero, so the text is cut and
// still terminated.
TEST(OperatorsArithmeticTest, ConcatenationNeverWritesPastTheResultSize) {
  auto left = Text("abcdef");
  auto right = Text("ghij");
  auto result = Result(dtString, 5);  // sized too small by its caller
  std::memset(result->Value(), 0xA5, 16);
  EvalBinaryOperator(ocAdd, *left, *right, *result, 0);
  EXPECT_EQ(ReadText(*result), "abcd");
  // Index 5 is the first byte past the declared size and must keep its marker.
  EXPECT_EQ(result->Value()[5], 0xA5);
}

TEST(OperatorsArithmeticTest, BinaryBlobBesideTextIsNotText) {
  // The bytes of a binary BLOB are not zero-terminated text: no rule reads
  // them as such, so the result is left alone.
  auto blob = Bytes("abcd");
  // Bytes adds no closing zero, and the node is then retyped as a binary BLOB. The "binary:" kind
  // of Operand would not do, since it is built by Text and ends in a zero.
  blob->DataType = dtBlob;
  blob->SubType = sbtBinary;
  auto text = Text("x");
  // Both orders are tried, each with a fresh result, so a write in one cannot affect the other.
  for (const bool blobLeft : {true, false}) {
    auto result = Result(dtString, 16);
    const TExpToken& l = blobLeft ? *blob : *text;
    const TExpToken& r = blobLeft ? *text : *blob;
    EvalBinaryOperator(ocAdd, l, r, *result, 0);
    EXPECT_EQ(result->Value()[0], 0xA5);
    // Marked with 0 instead of 0xA5, because a boolean result is normalised on the way out and an
    // untouched 0xA5A5 would read as 1.
    auto truth = Result(dtBoolean, 2, 0);
    for (TExpCode code : {ocEqual, ocNotEqual, ocGreater, ocLessOrEqual}) {
      EvalBinaryOperator(code, l, r, *truth, 0);
      // Equal and not equal both stay 0, which shows that no comparison took place.
      EXPECT_EQ(ReadInt16(*truth), 0) << int{code};
    }
  }
}

// An unsupported pair is neither an error nor a NULL: the call returns and the caller sees its old
// bytes. The expected texts are empty because the bytes are checked directly.
TEST(OperatorsArithmeticTest, PairsNoRuleCoversWriteNothing) {
  // An integer minus a date, a date plus a date, a time plus a timestamp,
  // MOD of floats: the result keeps what it held.
  const BinaryCase cases[] = {
      {ocSubtract, "int:1", "date:738000", dtDate, 4, ""},
      {ocAdd, "date:1", "date:2", dtDate, 4, ""},
      {ocAdd, "time:1", "ts:2", dtTimestamp, 8, ""},
      {ocSubtract, "date:5", "time:1", dtDate, 4, ""},
      {ocModulo, "float:7", "int:2", dtFloat, 8, ""},
      {ocModulo, "bcd:7", "int:2", dtBcd, 34, ""},
      {ocMultiply, "date:7", "int:2", dtDate, 4, ""},
      {ocAdd, "str:a", "int:1", dtString, 4, ""},
      {ocSubtract, "str:a", "str:b", dtString, 4, ""},
  };
  for (const auto& c : cases) {
    auto left = Operand(c.Left);
    auto right = Operand(c.Right);
    auto result = Result(c.ResultType, c.ResultSize);
    EvalBinaryOperator(c.Code, *left, *right, *result, 0);
    EXPECT_FALSE(result->IsNull) << Describe(c);
    for (std::int32_t i = 0; i < c.ResultSize; ++i) {
      // ASSERT ends the test at the first changed byte instead of reporting up to 34 of them.
      ASSERT_EQ(result->Value()[i], 0xA5) << Describe(c);
    }
  }
}

// The top bit of the code byte is ignored, so ocMultiply with 0x80 set still multiplies.
TEST(OperatorsArithmeticTest, LowSevenBitsOfTheCodeCount) {
  auto a = Integer(6);
  auto b = Integer(7);
  auto result = Result(dtInteger, 4);
  EvalBinaryOperator(static_cast<TExpCode>(ocMultiply | 0x80), *a, *b, *result, 0);
  EXPECT_EQ(ReadInt32(*result), 42);
}

// Any nonzero value is true and the answer is exactly 0 or 1: 2 AND 7 gives 1. A NULL operand
// counts by its stored value, not as unknown, so a NULL holding 0 with 1 gives 0 for AND and 1 for
// OR.
TEST(OperatorsArithmeticTest, AndOrReadTruthAndIgnoreNull) {
  struct Case {
    std::int64_t Left;
    std::int64_t Right;
    bool LeftNull;
    int And;
    int Or;
  } cases[] = {
      {0, 0, false, 0, 0}, {0, 5, false, 0, 1}, {3, 0, false, 0, 1},
      {2, 7, false, 1, 1}, {0, 1, true, 0, 1},
  };
  for (const auto& c : cases) {
    auto left = Boolean(c.Left);
    left->IsNull = c.LeftNull;
    auto right = Boolean(c.Right);
    auto result = Result(dtBoolean, 2);
    EvalBinaryOperator(ocAnd, *left, *right, *result, 0);
    EXPECT_EQ(ReadInt16(*result), c.And);
    EXPECT_FALSE(result->IsNull);
    // The node still holds the AND result, so OR has to overwrite it.
    EvalBinaryOperator(ocOr, *left, *right, *result, 0);
    EXPECT_EQ(ReadInt16(*result), c.Or);
  }
}

// A row for one operand. The result has the operand's own type, except for the untyped NULL, which
// is given a dtInteger.
struct UnaryCase {
  TExpCode Code;
  const char* Operand;
  TDataType ResultType;
  std::int32_t ResultSize;
  const char* Expected;
};

// Negation wraps at the operand's width: the lowest integer stays itself, and word 1 becomes
// 65535. NULL passes through negation and unary plus, but NOT reads the zero stored under the flag
// and answers 1.
TEST(OperatorsArithmeticTest, UnaryOperators) {
  const UnaryCase cases[] = {
      {ocNot, "bool:0", dtBoolean, 2, "1"},
      {ocNot, "bool:5", dtBoolean, 2, "0"},
      {ocNot, "null:bool", dtBoolean, 2, "1"},
      {ocNegate, "int:5", dtInteger, 4, "-5"},
      {ocNegate, "int:-2147483648", dtInteger, 4, "-2147483648"},
      {ocNegate, "small:-32768", dtSmallInt, 2, "-32768"},
      {ocNegate, "word:1", dtWord, 2, "65535"},
      {ocNegate, "large:-9223372036854775808", dtLargeInt, 8, "-9223372036854775808"},
      {ocNegate, "large:7", dtLargeInt, 8, "-7"},
      {ocNegate, "float:2.5", dtFloat, 8, "-2.5"},
      {ocNegate, "ts:1000", dtTimestamp, 8, "-1000"},
      {ocNegate, "date:3", dtDate, 4, "-3"},
      {ocNegate, "time:3", dtTime, 4, "-3"},
      {ocNegate, "bcd:1.23456", dtBcd, 34, "c-12346"},
      {ocNegate, "null:int", dtInteger, 4, "NULL"},
      {ocNegate, "untyped", dtInteger, 4, "NULL"},
      {ocUnaryPlus, "bcd:1.23456", dtBcd, 34, "c12346"},
      {ocUnaryPlus, "int:7", dtInteger, 4, "7"},
      {ocUnaryPlus, "word:65535", dtWord, 2, "65535"},
      {ocUnaryPlus, "large:-9223372036854775808", dtLargeInt, 8, "-9223372036854775808"},
      {ocUnaryPlus, "float:-0.5", dtFloat, 8, "-0.5"},
      {ocUnaryPlus, "null:bcd", dtBcd, 34, "NULL"},
  };
  for (const auto& c : cases) {
    auto operand = Operand(c.Operand);
    auto result = Result(c.ResultType, c.ResultSize);
    EvalUnaryOperator(c.Code, *operand, *result);
    EXPECT_EQ(Render(*result), c.Expected) << int{c.Code} << " " << c.Operand;
    // Render shows only "NULL" for these rows, so the clearing of the value bytes is checked
    // separately.
    if (result->IsNull) {
      EXPECT_TRUE(AllZero(*result)) << c.Operand;
    }
  }
}

// The operand's count is -9223372036854775808, which has no positive int64 counterpart. Unlike a
// largeint, which wraps to itself, a BCD raises.
TEST(OperatorsArithmeticTest, NegatingTheLowestCurrencyCountRaises) {
  auto lowest = Bcd("-922337203685477.5808");
  auto result = Result(dtBcd, 34);
  try {
    EvalUnaryOperator(ocNegate, *lowest, *result);
    ADD_FAILURE() << "no error";
  } catch (const EKORVELEngineError& e) {
    EXPECT_EQ(e.ErrorMessage(), "Arithmetic overflow in negation");
  }
}

// Result fills the boolean with 0xA5A5, so the 1 expected in each check is that leftover brought
// to a proper truth value, not an answer computed by the operator.
TEST(OperatorsArithmeticTest, BooleanResultIsNormalisedOnEveryWayOut) {
  auto bad = Bcd("1");
  bad->Value()[2] = 0xFF;
  auto one = Integer(1);
  // A raised error leaves a boolean result holding 0 or 1.
  auto result = Result(dtBoolean, 2);
  EXPECT_THROW(EvalBinaryOperator(ocEqual, *bad, *one, *result, 0), EKORVELEngineError);
  EXPECT_EQ(ReadInt16(*result), 1);
  // A new node is needed: the previous one already holds 1 and would pass without any normalising.
  result = Result(dtBoolean, 2);
  EXPECT_THROW(EvalUnaryOperator(ocNegate, *bad, *result), EKORVELEngineError);
  EXPECT_EQ(ReadInt16(*result), 1);
  // So does a pair no rule covers (nothing written).
  result = Result(dtBoolean, 2);
  auto date = Date(1);
  auto time = Time(1);
  EvalBinaryOperator(ocGreater, *date, *time, *result, 0);
  EXPECT_EQ(ReadInt16(*result), 1);
  result = Result(dtBoolean, 2);
  auto s = Text("a");
  // Text is not greater than itself, so a written answer would be 0; the expected 1 is the marker
  // after normalising.
  EvalStringCompare(ocGreater, 0, false, *s, *s, *result, 0);
  EXPECT_EQ(ReadInt16(*result), 1);
  // A result of another type is left as written.
  auto notBoolean = Result(dtSmallInt, 2);
  EvalBinaryOperator(ocGreater, *date, *time, *notBoolean, 0);
  // Read as unsigned because 0xA5A5 would be negative as an int16 and would not match the literal.
  EXPECT_EQ(LoadNative<std::uint16_t>(notBoolean->Value()), 0xA5A5);
}

}  // namespace
}  // namespace korvel
