// Property: a prepared filter (no partial compares, case-sensitive) gives the
// same value and NULL flag as the tree it was made from, on random verified
// filters and random records with NULLs, narrow columns against wide
// constants and dates against timestamps.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "expressions/prepare.h"
#include "expressions/tests/eval_fixture.h"
#include "expressions/tree_check.h"
#include "storage/engine/engine_error.h"

namespace korvel {
namespace {

using eval_test::ContextOf;
using eval_test::TTestRecord;

// Makes filter texts and record contents from one generator, so both draw on a single sequence and
// an extra Pick anywhere changes everything drawn after it. The texts name the columns that
// FillRecord sets, and its value ranges overlap the constants used here.
class TFilterTexts {
 public:
  explicit TFilterTexts(std::uint32_t seed) : random_(seed) {}

  // At depth 0 or below the pick stops at 5, which leaves the cases that do not recurse and so
  // ends the recursion. Cases 6 to 9 pass depth - 1, so a start at 3 nests at most three combining
  // levels above a leaf. The parentheses keep each operand whole whatever operator surrounds it.
  std::string Condition(int depth) {
    switch (depth <= 0 ? Pick(0, 5) : Pick(0, 9)) {
      case 0:
      case 1:
        return Comparison();
      case 2:
        return Like();
      case 3:
        return In();
      case 4:
        return Between();
      case 5:
        return Pick(0, 1) ? "Name LIKE " + Pattern() : TextExpression() + " = " + TextConstant();
      case 6:
        return "(" + Condition(depth - 1) + " AND " + Condition(depth - 1) + ")";
      case 7:
        return "(" + Condition(depth - 1) + " OR " + Condition(depth - 1) + ")";
      case 8:
        return "NOT (" + Condition(depth - 1) + ")";
      default:
        return "(" + Condition(depth - 1) + ") = (" + Condition(depth - 1) + ")";
    }
  }

  void FillRecord(TTestRecord& record) {
    const auto maybeNull = [&](const char* name) {
      if (Pick(0, 4) == 0) record.SetNull(name);
    };
    record.Set<std::int16_t>("Si", static_cast<std::int16_t>(Pick(-32768, 32767)));
    // Half of the records get a small value instead, since a draw from the whole 16-bit range
    // would rarely equal constants such as 1 or 2.
    if (Pick(0, 1)) record.Set<std::int16_t>("Si", static_cast<std::int16_t>(Pick(-3, 3)));
    record.Set<std::int32_t>("Qty", Pick(-5, 5));
    // About half of the draws are multiples of 10^12, beyond 32 bits; 4 * 10^12 equals the
    // constant 4000000000000.
    record.Set<std::int64_t>("Big", Pick(-5, 5) * (Pick(0, 1) ? 1 : 1000000000000LL));
    // Quarters from -2.5 to 2.5 are exact in binary, so equality with 2.5, -2.5 or 0.25 can really
    // hold.
    record.Set<double>("Ratio", Pick(-10, 10) / 4.0);
    record.Set<std::uint16_t>("Wo", static_cast<std::uint16_t>(Pick(0, 65535)));
    record.Set<std::int32_t>("OrderDate", kBaseDay + Pick(-2, 2));
    // The day number times 86400000 milliseconds, plus a time of day. About half of the draws are
    // midnight, where a timestamp can equal a date.
    record.Set<double>("Stamp", (kBaseDay + Pick(-2, 2)) * 86400000.0 +
                                    (Pick(0, 1) ? 0 : Pick(0, 86399999)));
    record.Set<std::int16_t>("Active", static_cast<std::int16_t>(Pick(0, 1)));
    static const char* const kTexts[] = {"", "a", "ab", "abc", "Ab", "b", "a%", "%", "a_c", "ab ",
                                         "x*", "*"};
    record.SetText("Name", kTexts[Pick(0, 11)]);
    // The NULLs come after the values, so no Set in this call follows them. Each column is NULL in
    // about one record of five.
    for (const char* name : {"Si", "Qty", "Big", "Ratio", "Wo", "OrderDate", "Stamp", "Active",
                             "Name"}) {
      maybeNull(name);
    }
  }

  // 2024-01-02 as a day number.
  static constexpr std::int32_t kBaseDay = 738887;

 private:
  // Both bounds are inclusive, which is why OneOf passes N - 1.
  int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  template <std::size_t N>
  const char* OneOf(const char* const (&items)[N]) {
    return items[Pick(0, static_cast<int>(N) - 1)];
  }

  std::string Operator() { return OneOf({"=", "<>", "<", ">", "<=", ">="}); }

  std::string NumberConstant() {
    // Values on both sides of the column limits: 40000 is past the signed 16-bit 32767, 65535 is
    // the last unsigned 16-bit value and 65536 the first beyond it. The sums and products give
    // folding something to compute.
    static const char* const kConstants[] = {"0",       "1",      "2",    "2.5",   "-2.5",
                                             "40000",   "-40000", "70000", "1 + 2", "3 * 0.5",
                                             "2.0",     "65535",  "65536", "-1",    "NULL",
                                             "4000000000000", "0.25", "1 / 0", "5 MOD 3"};
    return OneOf(kConstants);
  }

  std::string Comparison() {
    switch (Pick(0, 4)) {
      case 0:
      case 1: {
        const char* column = OneOf({"Si", "Qty", "Big", "Ratio", "Wo"});
        // About one comparison in four has its constant on the left, which exercises the mirrored
        // form.
        if (Pick(0, 3) == 0) return NumberConstant() + " " + Operator() + " " + column;
        return std::string(column) + " " + Operator() + " " + NumberConstant();
      }
      case 2: {
        const char* column = OneOf({"OrderDate", "Stamp"});
        static const char* const kMoments[] = {
            "CAST('2024-01-02 00:00:00' AS TIMESTAMP)", "CAST('2024-01-02 10:30:00' AS TIMESTAMP)",
            "CAST('2024-01-03' AS DATE)", "CAST('2024-01-01 23:59:59' AS TIMESTAMP)"};
        return std::string(column) + " " + Operator() + " " + OneOf(kMoments);
      }
      case 3:
        return "Active = " + std::string(OneOf({"TRUE", "FALSE", "(1 = 1)", "NULL"}));
      default:
        return TextExpression() + " " + Operator() + " " + TextConstant();
    }
  }

  std::string TextConstant() {
    return OneOf({"'a'", "'ab'", "'a*'", "'*'", "'ab*'", "'A'", "NULL", "'a' + 'b'", "UPPER('a')",
                  "'%'", "'b'"});
  }
  std::string TextExpression() {
    return OneOf({"Name", "Name", "UPPER(Name)", "LOWER(Name)", "Name + 'x'",
                  "SUBSTRING(Name FROM 1 FOR 1)"});
  }
  std::string Pattern() {
    // The doubled backslashes are C++ escapes: one filter holds 'a\%%' ESCAPE '\', which is an a,
    // a literal percent and then any rest.
    return OneOf({"'%'", "'%%'", "'a%'", "'a%%'", "'ab%'", "'a_%'", "'%a'", "'a'", "'a\\%%' ESCAPE '\\'",
                  "'\\%' ESCAPE '\\'", "'a' + '%'", "NULL", "'A%'", "'a%' ESCAPE 'a'"});
  }
  std::string Like() {
    const std::string value = Pick(0, 2) ? "Name" : TextExpression();
    return value + (Pick(0, 1) ? " NOT LIKE " : " LIKE ") + Pattern();
  }
  std::string In() {
    std::string text = std::string(OneOf({"Si", "Qty", "Ratio", "Name"}));
    // Taken before the operator is appended, while text is still the bare column name. It decides
    // which kind of constant fills the list.
    const bool isText = text == "Name";
    text += Pick(0, 1) ? " NOT IN (" : " IN (";
    const int count = Pick(1, 3);
    for (int i = 0; i < count; ++i) {
      if (i > 0) text += ", ";
      text += isText ? TextConstant() : NumberConstant();
    }
    return text + ")";
  }
  std::string Between() {
    const char* column = OneOf({"Si", "Qty", "Ratio", "Big"});
    // The two bounds are drawn independently, so the lower one may exceed the upper and either may
    // be NULL.
    return std::string(column) + (Pick(0, 1) ? " NOT BETWEEN " : " BETWEEN ") + NumberConstant() +
           " AND " + NumberConstant();
  }

  std::mt19937 random_;
};

TEST(PrepareRandom, PreparedFiltersAgreeWithUnprepared) {
  TFilterTexts texts(20261212);
  int compared = 0;
  for (int round = 0; round < 1500; ++round) {
    const std::string text = texts.Condition(3);
    TExpTokenPtr tree;
    try {
      tree = eval_test::VerifiedFilter(text);
    } catch (const EKORVELEngineError&) {
      continue;  // the type checker refused it
    }
    if (!tree) continue;
    TTestRecord record;
    TExpTokenPtr prepared;
    try {
      // Prepared once, before the record is filled, so a single prepared tree has to serve all
      // eight fillings below.
      prepared = PrepareExpression(tree.get(), ContextOf(record), {.NoPartialCompare = true});
    } catch (const EKORVELEngineError&) {
      continue;  // folding raised, as evaluating the same constants would
    }
    ASSERT_EQ(CheckExpressionTree(prepared.get()), "") << text;
    for (int r = 0; r < 8; ++r) {
      texts.FillRecord(record);
      // Both evaluations stand outside the try blocks, so an engine error raised here fails the
      // test instead of skipping the filter.
      const auto unprepared = eval_test::Evaluate(*tree, record);
      const auto outcome = eval_test::Evaluate(*prepared, record);
      ASSERT_EQ(outcome, unprepared)
          << text << "\nprepared: " << ExpressionToSql(prepared.get()) << "\nName='"
          << reinterpret_cast<const char*>(record.Field("Name").Value()) << "' null "
          << record.Field("Name").IsNull;
      ++compared;
    }
  }
  // Each accepted filter adds 8, at most 12000 in all. Passing 4000 takes at least 501 of the 1500
  // filters, so the test cannot succeed by skipping nearly everything.
  EXPECT_GT(compared, 4000);
}

}  // namespace
}  // namespace korvel
