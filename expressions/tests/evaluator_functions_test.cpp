// The built-in functions over every code, through parsed and type-checked
// expressions evaluated against a record.

#include <gtest/gtest.h>

#include <cstring>

#include "expressions/tests/evaluator_fixture.h"

namespace korvel::evaluator_test {
namespace {

// Checks built-in functions by text: a table row holds an expression and the rendered value it
// must give, and the parameterized test runs each row as a test of its own. EvaluateText parses
// and type-checks the expression, evaluates it with ReadColumn fetching columns by name from a new
// SampleRecord, and renders the root node. Rows share no state, so their order is free. The last
// test evaluates the tree itself, because the stored size and the terminator are lost once a
// result has been rendered.
struct TFunctionCase {
  const char* Text;
  // Must match Render character for character: text stands in single quotes, so an empty text ('')
  // differs from NULL, and doubles print with 15 significant digits, so 1e300 is expected as
  // 1e+300.
  const char* Expected;
};

// Columns of the record below: S = 'abc', Name = '   ', In = 5, Qty = 65536,
// Big = 2^40, Fl = 2.5, Bo = TRUE, OrderDate = 2021-01-01, Ti = 01:01:01.001,
// Stamp = 2021-01-01 12:34:56.789; every other column is NULL.
TTestRecord SampleRecord() {
  TTestRecord record;
  // ReadColumn converts these texts by the type of the node, so each must parse as its column's
  // type. A name missing here, or spelt in another case, reads as NULL. Dates count days with
  // 0001-01-01 as 1 and times count milliseconds: 3661001 is 3600000 + 60000 + 1000 + 1, and the
  // stamp is 737791 * 86400000 + 45296789. 65536 has its low 16 bits zero and 2^40 its low 32, so
  // a condition read at too small a width would turn false.
  record.Values = {{"S", "abc"},
                   {"Name", "   "},
                   {"In", "5"},
                   {"Qty", "65536"},
                   {"Big", "1099511627776"},
                   {"Fl", "2.5"},
                   {"Bo", "1"},
                   {"OrderDate", "737791"},
                   {"Ti", "3661001"},
                   {"Stamp", "63745187696789"},
                   {"Si", "-32768"},
                   {"Wo", "65535"}};
  return record;
}

// Some expected values need working out. Interval parts are remainders after the larger units,
// with a year of 365 days: 31536000000 ms gives 1 year and 0 days. DAYSFROMMSECS(1e300) is 247
// because the argument is limited to the largest int64, which holds 106751991167 whole days, and
// that modulo 365 is 247. OCCURS counts 'ana' once in 'banana', as matches do not overlap. ROUND
// takes halves away from zero. Text results that come out empty are expected as NULL. RAND appears
// with ranges up to 1, where the result is fixed at 0.
const TFunctionCase kFunctionCases[] = {
    // Aggregates copy their argument.
    {"SUM(In)", "5"},
    {"COUNT(In)", "5"},
    {"MIN(S)", "'abc'"},
    {"MAX(Fl)", "2.5"},
    {"AVG(In)", "5"},
    {"STDDEV(Fl)", "2.5"},
    {"RUNSUM(In)", "5"},
    // Case mapping: an empty non-NULL text stays empty, the literal '' is NULL.
    {"UPPER(S)", "'ABC'"},
    {"LOWER('AbC')", "'abc'"},
    {"UCASE(S)", "'ABC'"},
    {"UPPER('')", "NULL"},
    {"UPPER(SUBSTRING(S FROM 1 FOR 0))", "NULL"},
    // SUBSTRING.
    {"SUBSTRING('abcdef' FROM 0 FOR 2)", "'ab'"},
    {"SUBSTRING('abcdef' FROM 3)", "'cdef'"},
    {"SUBSTRING('abc' FROM 5)", "NULL"},
    {"SUBSTRING('abcdef' FROM 2 FOR -1)", "NULL"},
    {"SUBSTRING(S FROM 2 FOR 100)", "'bc'"},
    // REPLACE, POSITION, OCCURS.
    {"REPLACE('a' WITH 'xy' IN 'banana')", "'bxynxynxy'"},
    {"REPLACE('an' WITH '' IN 'banana')", "'ba'"},
    {"REPLACE('banana' WITH '' IN 'banana')", "NULL"},
    {"REPLACE('na' WITH 'na' IN 'banana')", "'banana'"},
    {"REPLACE(SUBSTRING(S FROM 9) WITH 'x' IN 'abc')", "'abc'"},
    {"POS('b' IN 'abc')", "2"},
    {"POSITION('z' IN 'abc')", "0"},
    {"POS('a' IN Mm)", "0"},
    {"OCCURS('ana' IN 'banana')", "1"},
    {"OCCURS('a' IN 'banana')", "3"},
    {"OCCURS('a' IN Mm)", "0"},
    // Trims.
    {"TRIM(BOTH ' ' FROM '   ')", "NULL"},
    {"TRIM(LEADING 'x' FROM 'xxaxx')", "'axx'"},
    {"TRIM(TRAILING 'x' FROM 'xxaxx')", "'xxa'"},
    {"TRIM(BOTH 'x' FROM 'xxaxx')", "'a'"},
    {"LTRIM('  a ')", "'a '"},
    {"RTRIM('  a ')", "'  a'"},
    {"ALLTRIM(Name)", "NULL"},
    {"TRIM(BOTH SUBSTRING(S FROM 1 FOR 1) FROM 'aabaa')", "'b'"},
    // LENGTH, LEFT, RIGHT, REPEAT, CONCAT.
    {"LENGTH(NULL)", "0"},
    {"LENGTH(S)", "3"},
    {"LENGTH(Mm)", "0"},
    {"RIGHT('abc' FOR 5)", "'abc'"},
    {"RIGHT('abc' FOR 2)", "'bc'"},
    {"LEFT('abc' FOR 0)", "NULL"},
    {"LEFT('abc' FOR 2)", "'ab'"},
    {"LEFT('abc' FOR -3)", "NULL"},
    {"REPEAT('ab' FOR 3)", "'ababab'"},
    {"REPEAT('ab' FOR -1)", "NULL"},
    {"CONCAT('ab' WITH S)", "'ababc'"},
    {"CONCAT(Mm WITH S)", "'abc'"},
    {"S + 'd'", "'abcd'"},
    // EXTRACT of 2021-01-01 (a Friday in ISO week 53 of 2020).
    {"EXTRACT(YEAR FROM OrderDate)", "2021"},
    {"EXTRACT(MONTH FROM OrderDate)", "1"},
    {"EXTRACT(WEEK FROM OrderDate)", "53"},
    {"EXTRACT(DAY FROM OrderDate)", "1"},
    {"EXTRACT(DAYOFWEEK FROM OrderDate)", "5"},
    {"EXTRACT(DAYOFYEAR FROM OrderDate)", "1"},
    {"EXTRACT(HOUR FROM OrderDate)", "0"},
    {"EXTRACT(YEAR FROM Ti)", "0"},
    {"EXTRACT(HOUR FROM Ti)", "1"},
    {"EXTRACT(MINUTE FROM Ti)", "1"},
    {"EXTRACT(SECOND FROM Ti)", "1"},
    {"EXTRACT(MSECOND FROM Ti)", "1"},
    {"EXTRACT(YEAR FROM Stamp)", "2021"},
    {"EXTRACT(HOUR FROM Stamp)", "12"},
    {"EXTRACT(MINUTE FROM Stamp)", "34"},
    {"EXTRACT(SECOND FROM Stamp)", "56"},
    {"EXTRACT(MSECOND FROM Stamp)", "789"},
    {"EXTRACT(WEEK FROM Stamp)", "53"},
    {"EXTRACT(YEAR FROM Da)", "NULL"},
    // Interval parts.
    {"YEARSFROMMSECS(31536000000)", "1"},
    {"DAYSFROMMSECS(31536000000)", "0"},
    {"DAYSFROMMSECS(90000000)", "1"},
    {"HOURSFROMMSECS(90000000)", "1"},
    {"MINSFROMMSECS(90061001)", "1"},
    {"SECSFROMMSECS(90061001)", "1"},
    {"MSECSFROMMSECS(90061001)", "1"},
    {"HOURSFROMMSECS(-3600000)", "-1"},
    {"YEARSFROMMSECS(In)", "0"},
    {"YEARSFROMMSECS(LI)", "NULL"},
    {"DAYSFROMMSECS(1e300)", "247"},
    {"YEARSFROMMSECS(Big * 1000)", "34865"},
    // IF, COALESCE, IFNULL, NULLIF, CASE.
    {"IF(Bo THEN 'a' ELSE 'b')", "'a'"},
    {"IF(Qty THEN 'a' ELSE 'b')", "'a'"},
    {"IF(Big THEN 'a' ELSE 'b')", "'a'"},
    {"IF(In > 9 THEN 'a' ELSE 'b')", "'b'"},
    {"IF(65536 THEN 'a' ELSE 'b')", "'a'"},
    {"COALESCE(LI, Big)", "1099511627776"},
    {"COALESCE(LI, NULL, Big)", "1099511627776"},
    {"COALESCE(In, NULL)", "5"},
    {"IFNULL(LI THEN 'null' ELSE 'set')", "'null'"},
    {"IFNULL(In THEN 'null' ELSE 'set')", "'set'"},
    {"NULLIF(1, 1)", "NULL"},
    {"NULLIF(1, 2)", "1"},
    {"NULLIF(LI, LI)", "NULL"},
    {"CASE WHEN In > 9 THEN 'a' WHEN In > 1 THEN 'b' ELSE 'c' END", "'b'"},
    {"CASE WHEN In > 9 THEN 'a' ELSE 'c' END", "'c'"},
    {"CASE WHEN In > 9 THEN 'a' END", "NULL"},
    {"CASE WHEN Qty THEN 'a' END", "'a'"},
    // ABS, ROUND, TRUNCATE, MOD.
    {"ABS(-5)", "5"},
    {"ABS(Fl * -1)", "2.5"},
    {"ABS(Si)", "-32768"},
    {"ABS(Wo)", "65535"},
    {"ABS(LI)", "NULL"},
    {"ABS(-9223372036854775807 - 1)", "-9223372036854775808"},
    {"ROUND(2.5)", "3"},
    {"ROUND(-2.5)", "-3"},
    {"ROUND(1.2345 TO 2)", "1.23"},
    {"ROUND(-1.2345 TO 2)", "-1.23"},
    {"ROUND(In TO 2)", "5"},
    {"ROUND(LI)", "NULL"},
    {"ROUND(1e300 TO 300)", "1e+300"},
    {"ROUND(0.123456789 TO 300)", "0.123456789"},
    {"TRUNC(2.7)", "2"},
    {"TRUNC(-2.7)", "-2"},
    {"TRUNCATE(1.2399 TO 2)", "1.23"},
    {"TRUNC(1e300 TO 20)", "1e+300"},
    {"TRUNC(Fl)", "2"},
    {"MOD(7, 3)", "1"},
    {"MOD(In, 0)", "NULL"},
    // Maths.
    {"ACOS(1)", "0"},
    {"ASIN(0)", "0"},
    {"ATAN(0)", "0"},
    {"ATAN2(1, 1)", "0.785398163397448"},
    {"ATAN2(LI, 1)", "NULL"},
    {"CEILING(2.1)", "3"},
    {"CEIL(-2.1)", "-2"},
    {"FLOOR(-2.1)", "-3"},
    {"FLOOR(1e300)", "9223372036854775807"},
    {"CEILING(Big + 0.5)", "1099511627777"},
    {"FLOOR(-1e300)", "-9223372036854775808"},
    {"COS(0)", "1"},
    {"COT(1)", "0.642092615934331"},
    {"DEGREES(PI)", "180"},
    {"EXP(0)", "1"},
    {"LOG(1)", "0"},
    {"LOG10(1000)", "3"},
    {"PI", "3.14159265358979"},
    {"POWER(2 TO 10)", "1024"},
    {"POWER(LI TO 2)", "NULL"},
    {"RADIANS(180)", "3.14159265358979"},
    {"RAND(RANGE 0)", "0"},
    {"RAND(RANGE -5)", "0"},
    {"RAND(RANGE 1)", "0"},
    {"SIGN(-3)", "-1"},
    {"SIGN(0)", "0"},
    {"SIGN(Fl)", "1"},
    {"SIN(0)", "0"},
    {"SQRT(16)", "4"},
    {"TAN(0)", "0"},
};

// Empty on purpose: it just binds the row type, so that GetParam returns a TFunctionCase.
class EvaluatorFunctionTest : public ::testing::TestWithParam<TFunctionCase> {};

TEST_P(EvaluatorFunctionTest, GivesTheValue) {
  const TFunctionCase& c = GetParam();
  // EvaluateText returns a std::string, so this compares characters and not pointers. The
  // expression is added to the message because the test's name carries just the row's index.
  EXPECT_EQ(EvaluateText(c.Text, SampleRecord()), c.Expected) << c.Text;
}

// Tests are numbered by position in the table, so a row inserted in the middle renumbers those
// after it, which matters to filters that name a test by index.
INSTANTIATE_TEST_SUITE_P(Table, EvaluatorFunctionTest, ::testing::ValuesIn(kFunctionCases));

// A text result counts its terminator, however long it grows: a result far
// past the node's first buffer is whole and ends in its zero.
TEST(EvaluatorTextResults, SizeCountsTheTerminator) {
  // The first element spells out the pair type and the others take it from there. The length
  // leaves out the terminator: 'ab' three times is 6 characters, so the size must be 7.
  for (const auto& [text, length] : {std::pair<const char*, std::size_t>{"REPEAT('ab' FOR 3)", 6},
                                     {"REPEAT('x' FOR 3000)", 3000},
                                     {"SUBSTRING('abcdef' FROM 2 FOR 3)", 3}}) {
    TExpTokenPtr tree = Verified(text);
    TTestRecord record = SampleRecord();
    // The record travels as an untyped pointer that ReadColumn casts back to TTestRecord, so
    // nothing else may be passed with this reader. The owner can be null because ReadColumn
    // ignores it.
    EvaluateExpression(*tree, &record, nullptr, &ReadColumn, 0);
    // Stops the whole test, remaining texts included, since the checks below read the value as
    // text.
    ASSERT_FALSE(tree->IsNull) << text;
    EXPECT_EQ(tree->DataSize(), static_cast<std::int32_t>(length + 1)) << text;
    const char* value = reinterpret_cast<const char*>(tree->Value());
    // strlen stops at the first zero, so a result cut short or holding an early zero fails here.
    // Together with the size check, this puts the terminator in the last counted byte, index 3000
    // for the longest text.
    EXPECT_EQ(std::strlen(value), length) << text;
  }
}

}  // namespace
}  // namespace korvel::evaluator_test
