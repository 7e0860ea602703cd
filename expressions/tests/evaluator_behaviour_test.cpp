// The evaluator's behaviour beyond single functions: LIKE against a
// reference matcher, early stops, the seams through doubles, sizes and
// domains that must raise or give NULL, and malformed trees.

#include <gtest/gtest.h>

#include <random>

#include "expressions/like_match.h"
#include "expressions/operators.h"
#include "expressions/rounding.h"
#include "expressions/tests/evaluator_fixture.h"
#include "foundation/error_codes.h"

namespace korvel::evaluator_test {
namespace {

// ---- LIKE

struct TLikeCase {
  const char* Text;
  // The outcome as rendered text; a LIKE over NULL is expected as FALSE here, not as NULL.
  const char* Expected;
};

// Each doubled backslash is one in the SQL text. The rows with SUBSTRING('x!' FROM 2) compute
// their escape character, "!", during evaluation instead of giving it as a literal. An escape that
// ends the pattern has nothing to protect and stands for itself, so 'a\' matches 'a\'.
const TLikeCase kLikeCases[] = {
    {"'ab' LIKE 'ab%'", "TRUE"},
    {"'ab' LIKE 'ab%%'", "TRUE"},
    {"'ab' LIKE '%%a%%b%%'", "TRUE"},
    {"S LIKE '%'", "TRUE"},
    {"SUBSTRING(S FROM 9) LIKE '%'", "FALSE"},  // NULL
    {"'' LIKE '%'", "FALSE"},                    // the literal '' is NULL
    {"F LIKE '%'", "TRUE"},
    {"F LIKE '%%'", "TRUE"},
    {"F LIKE '_'", "FALSE"},
    {"'a_c' LIKE 'a\\_c' ESCAPE '\\'", "TRUE"},
    {"'abc' LIKE 'a\\_c' ESCAPE '\\'", "FALSE"},
    {"'a%' LIKE 'a\\%' ESCAPE '\\'", "TRUE"},
    {"'ab' LIKE 'a\\%' ESCAPE '\\'", "FALSE"},
    {"'a\\' LIKE 'a\\' ESCAPE '\\'", "TRUE"},
    {"'abc' LIKE 'a!_c' ESCAPE SUBSTRING('x!' FROM 2)", "FALSE"},
    {"'a_c' LIKE 'a!_c' ESCAPE SUBSTRING('x!' FROM 2)", "TRUE"},
    {"Name NOT LIKE 'a%'", "TRUE"},
    {"'abc' NOT LIKE 'a%'", "FALSE"},
    {"'mississippi' LIKE '%iss%ppi'", "TRUE"},
    {"'mississippi' LIKE 'm%is_i%s'", "FALSE"},
};

class EvaluatorLikeTest : public ::testing::TestWithParam<TLikeCase> {};

TEST_P(EvaluatorLikeTest, Matches) {
  TTestRecord record;
  // F holds an empty text that is not NULL. That is why F LIKE '%' is true while the literal ''
  // fails the same pattern, and why '_', which needs one character, fails on F.
  record.Values = {{"S", "abc"}, {"F", ""}};
  EXPECT_EQ(EvaluateText(GetParam().Text, record), GetParam().Expected) << GetParam().Text;
}

INSTANTIATE_TEST_SUITE_P(Cases, EvaluatorLikeTest, ::testing::ValuesIn(kLikeCases));

// The obvious recursive matcher: "%" tries every split.
bool ReferenceLike(std::string_view v, std::string_view p, char escape) {
  if (p.empty()) return v.empty();
  char c = p[0];
  std::size_t width = 1;
  bool literal = false;
  // The escape is looked at before the wildcards, because the escape character may itself be "%";
  // "%%" is then one literal percent sign.
  if (escape != 0 && c == escape) {
    literal = true;
    // An escape with a character after it uses up two pattern characters. At the end of the
    // pattern it keeps width 1 and matches itself.
    if (p.size() > 1) {
      c = p[1];
      width = 2;
    }
  }
  if (!literal && c == '%') {
    // The bound includes v.size(), so "%" may take nothing, part of the text or all that is left.
    // Without the last step, "ab" would not match "ab%".
    for (std::size_t i = 0; i <= v.size(); ++i) {
      if (ReferenceLike(v.substr(i), p.substr(1), escape)) return true;
    }
    return false;
  }
  if (v.empty()) return false;
  // An escaped "_" fails the wildcard test and is compared as a plain character. One text
  // character is used up, but two pattern characters when an escape was read.
  if ((!literal && c == '_') || c == v[0]) return ReferenceLike(v.substr(1), p.substr(width), escape);
  return false;
}

TEST(EvaluatorLikeModelTest, AgreesWithAReferenceOnRandomTexts) {
  // The fixed seed makes a failing pair come up again on the next run.
  std::mt19937 random(20240611);
  // Few distinct characters make wildcards, escapes and real matches frequent. The array also
  // holds the terminator at index 5, so the letters argument must not exceed 5.
  const char alphabet[] = "ab%_\\";
  auto text = [&](std::size_t maxLength, int letters) {
    std::string s(random() % (maxLength + 1), 'a');
    for (char& c : s) c = alphabet[random() % letters];
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::string value = text(8, 5);
    const std::string pattern = text(7, 5);
    // A third of the rounds have no escape, a sixth (2/3 * 1/4) use "%" and half use the
    // backslash.
    const char escape = random() % 3 == 0 ? '\0' : (random() % 4 == 0 ? '%' : '\\');
    ASSERT_EQ(MatchLike(0, value, pattern, escape), ReferenceLike(value, pattern, escape))
        << "'" << value << "' LIKE '" << pattern << "' escape " << static_cast<int>(escape);
  }
}

// ---- Early stops: the reader counts its calls.

struct TStopCase {
  const char* Text;
  const char* Expected;
  // Column reads the evaluation may make, the tested column included.
  int Reads;
};

// With In = 5, Qty = 7 and Big = 8, "In IN (Qty, 5, Big)" reads In and Qty, finds the 5 and leaves
// Big alone: 2 reads. BETWEEN does not stop early: 5 is below Qty already, yet Big is read too,
// giving 3. LI has no value, and a NULL counts as found when it meets the NULL item, so Qty is not
// read.
const TStopCase kStopCases[] = {
    {"In > 9 AND Qty > 0", "FALSE", 1},
    {"In > 1 AND Qty > 0", "TRUE", 2},
    {"In > 1 OR Qty > 0", "TRUE", 1},
    {"In > 9 OR Qty > 0", "TRUE", 2},
    {"In IN (5, Qty, Big)", "TRUE", 1},
    {"In IN (Qty, 5, Big)", "TRUE", 2},
    {"In IN (Qty, Big)", "FALSE", 3},
    {"In NOT IN (Qty, 5, Big)", "FALSE", 2},
    {"LI IN (NULL, Qty)", "TRUE", 1},
    {"In BETWEEN Qty AND Big", "FALSE", 3},
    {"In BETWEEN 1 AND Big", "TRUE", 2},
};

class EvaluatorStopTest : public ::testing::TestWithParam<TStopCase> {};

TEST_P(EvaluatorStopTest, ReadsOnlyWhatDecides) {
  const TStopCase& c = GetParam();
  TTestRecord record;
  record.Values = {{"In", "5"}, {"Qty", "7"}, {"Big", "8"}};
  TExpTokenPtr tree = Verified(c.Text);
  EXPECT_EQ(Evaluate(*tree, record), c.Expected) << c.Text;
  EXPECT_EQ(record.Reads, c.Reads) << c.Text;
}

INSTANTIATE_TEST_SUITE_P(Cases, EvaluatorStopTest, ::testing::ValuesIn(kStopCases));

// ---- Sizes, domains and other errors.

ErrorCode RaisedCode(std::string_view text, TTestRecord record = {}) {
  auto raised = Raised([&] { EvaluateText(text, record); });
  // KORVEL_NONE means the text evaluated without an error, so an expected code that was not raised
  // shows up as a plain mismatch.
  return raised ? raised->Code : KORVEL_NONE;
}

TEST(EvaluatorLimitTest, HugeTextsRaiseBeforeAllocating) {
  TTestRecord record;
  record.Values = {{"S", "abcdefghij"}, {"In", "2147483647"}};
  EXPECT_EQ(RaisedCode("REPEAT(S FOR In)", record), KORVEL_SQLEXEC);
  // S has ten characters, and 10 * 429496730 = 4294967300, which wraps to 4 in 32 bits. The size
  // must be worked out wider, or this would pass as a tiny text.
  EXPECT_EQ(RaisedCode("REPEAT(S FOR 429496730)", record), KORVEL_SQLEXEC);
  // Each of the 100 letters would grow to 1048576 bytes, 104857600 in all, although both input
  // texts are allowed by themselves.
  EXPECT_EQ(RaisedCode("REPLACE('a' WITH REPEAT('b' FOR 1048576) IN REPEAT('a' FOR 100))", record),
            KORVEL_SQLEXEC);
  // Just under the limit works.
  EXPECT_EQ(EvaluateText("LENGTH(REPEAT(S FOR 6710886))", record), "67108860");
  // The size of the result decides, not the count: repeating nothing 2147483647 times gives length
  // 0 and no error.
  EXPECT_EQ(EvaluateText("LENGTH(REPEAT('' FOR In))", record), "0");
}

TEST(EvaluatorLimitTest, ConcatenationSizeIsChecked) {
  TExpTokenPtr left = verifier_test::StringConstant("ab");
  TExpTokenPtr right = verifier_test::StringConstant("cd");
  // The right side is sized to the full limit, so the two characters on the left push the sum over
  // it. Setting the size on a hand-built node avoids evaluating a text that long.
  right->SetSize(static_cast<std::int32_t>(kMaxEvaluatedTextSize));
  auto tree = verifier_test::Binary(ocAdd, "+", std::move(left), std::move(right));
  tree->DataType = dtString;
  EXPECT_EQ(Raised([&] { EvaluateExpression(*tree, {}); })->Code, KORVEL_SQLEXEC);
}

struct TDomainCase {
  const char* Text;
  const char* Expected;  // nullptr: the arithmetic error
};

// Overflow is not treated alike: EXP(1000) gives NULL, while POWER(10 TO 400) raises.
// DEGREES(1e307) would be about 5.7e308, beyond the range of a double. LI has no value in the
// record, so those two rows show NULL passing through.
const TDomainCase kDomainCases[] = {
    {"ACOS(2)", "NULL"},     {"ASIN(-1.5)", "NULL"},   {"COT(0)", "NULL"},
    {"EXP(1000)", "NULL"},   {"LOG(0)", "NULL"},       {"LOG(-1)", "NULL"},
    {"LOG10(0)", "NULL"},    {"ACOS(LI)", "NULL"},     {"ASIN(LI)", "NULL"},
    {"SQRT(-1)", nullptr},   {"POWER(0 TO -1)", nullptr}, {"POWER(10 TO 400)", nullptr},
    {"POWER(-8 TO 0.5)", nullptr}, {"DEGREES(1e307)", nullptr}, {"EXP(0)", "1"},
    {"SQRT(0)", "0"},        {"POWER(0 TO 0)", "1"},
};

class EvaluatorDomainTest : public ::testing::TestWithParam<TDomainCase> {};

TEST_P(EvaluatorDomainTest, GivesNullOrRaises) {
  const TDomainCase& c = GetParam();
  if (c.Expected == nullptr) {
    EXPECT_EQ(RaisedCode(c.Text), KORVEL_SQLEXEC) << c.Text;
  } else {
    EXPECT_EQ(EvaluateText(c.Text), c.Expected) << c.Text;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EvaluatorDomainTest, ::testing::ValuesIn(kDomainCases));

TEST(EvaluatorRoundingTest, HelpersKeepLargeValuesAndRoundCurrency) {
  // Scaling 1e300 by 10 to the 20th would leave the range of a double, so the value has to come
  // back as it was.
  EXPECT_EQ(RoundFloat(1e300, 20), 1e300);
  EXPECT_EQ(TruncFloat(-1e300, 20), -1e300);
  EXPECT_EQ(RoundFloat(123456789.125, 20), 123456789.125);
  EXPECT_DOUBLE_EQ(TruncFloat(1.239, 2), 1.23);
  std::int64_t out = 0;
  ASSERT_TRUE(RoundCurrency(12345, 2, out));  // 1.2345
  EXPECT_EQ(out, 12300);
  // Halves go away from zero: -1.2350 becomes -1.24, stored as -12400.
  ASSERT_TRUE(RoundCurrency(-12350, 2, out));
  EXPECT_EQ(out, -12400);
  ASSERT_TRUE(RoundCurrency(12350, 9, out));  // capped at 4: unchanged
  EXPECT_EQ(out, 12350);
  // The largest value is 922337203685477.5807; rounded up to a whole number it no longer fits in
  // 64 bits, which the helper reports by returning false.
  EXPECT_FALSE(RoundCurrency(INT64_MAX, 0, out));
  // Truncation goes toward zero, so -1.2399 becomes -1.23 and not -1.24.
  EXPECT_EQ(TruncCurrency(-12399, 2), -12300);
  // A negative number of decimals acts as 0: 1.2399 is cut to 1, stored as 10000.
  EXPECT_EQ(TruncCurrency(12399, -1), 10000);
}

TEST(EvaluatorFunctionTest, CurrentGuidIsThirtyEightCharacters) {
  const std::string guid = EvaluateText("CURRENT_GUID");
  ASSERT_EQ(guid.size(), 40u) << guid;  // with the quotes
  EXPECT_EQ(guid[1], '{');
  EXPECT_EQ(guid[38], '}');
  // A second evaluation must produce a new value.
  EXPECT_NE(guid, EvaluateText("CURRENT_GUID"));
}

TEST(EvaluatorFunctionTest, CurrentDateAndTimeAgree) {
  const std::int64_t date = std::stoll(EvaluateText("CURRENT_DATE"));
  const std::int64_t time = std::stoll(EvaluateText("CURRENT_TIME"));
  const double stamp = std::stod(EvaluateText("CURRENT_TIMESTAMP"));
  EXPECT_GT(date, 737000);
  EXPECT_GE(time, 0);
  EXPECT_LT(time, 86400000);
  // The timestamp counts milliseconds and the date counts days, so the quotient may exceed the
  // date by almost one day for the time of day. The slack above 1 covers midnight passing between
  // the separate evaluations.
  EXPECT_NEAR(stamp / 86400000.0, static_cast<double>(date), 1.01);
}

TEST(EvaluatorFunctionTest, RandStaysInItsRange) {
  for (int i = 0; i < 200; ++i) {
    const double unit = std::stod(EvaluateText("RAND"));
    EXPECT_GE(unit, 0);
    EXPECT_LT(unit, 1);
    // RANGE 3 gives whole numbers from 0 to 2; the bound itself is excluded.
    const double pick = std::stod(EvaluateText("RAND(RANGE 3)"));
    EXPECT_TRUE(pick == 0 || pick == 1 || pick == 2) << pick;
  }
}

TEST(EvaluatorFunctionTest, NullColumnLeavesNoStaleBytes) {
  // A reader that leaves old bytes behind a NULL: the evaluator clears them.
  auto staleReader = [](TExpressionOwner*, void*, TExpToken& node) {
    node.IsNull = true;
    std::memcpy(node.Value(), "stale", 6);
  };
  TExpTokenPtr tree = Verified("S + 'x'");
  EvaluateExpression(*tree, nullptr, nullptr, staleReader, 0);
  // The NULL column adds nothing to the concatenation. Leftover bytes would show up here in front
  // of the x.
  EXPECT_EQ(Render(*tree), "'x'");
}

// ---- Malformed trees and a missing reader.

TEST(EvaluatorErrorTest, ColumnWithoutReaderRaises11949) {
  TExpTokenPtr tree = Verified("Qty + 1");
  // The empty context carries no column reader, so the first column met must raise.
  auto raised = Raised([&] { EvaluateExpression(*tree, {}); });
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->Code, KORVEL_SQLPARSE);
  EXPECT_EQ(raised->Message, "Internal error: Column \"Qty\" specified illegally");
}

TEST(EvaluatorErrorTest, MissingPartsRaiseInsteadOfCrashing) {
  const char* texts[] = {"UPPER(S)", "SUBSTRING(S FROM 2)", "IF(Bo THEN 'a' ELSE 'b')",
                         "NULLIF(1, 2)", "CASE WHEN Bo THEN 1 END", "'a' LIKE 'a'",
                         "In IN (1, 2)", "In BETWEEN 1 AND 2", "TEXTSEARCH('a' IN S)",
                         "ROUND(Fl)", "ATAN2(1, 2)", "EXTRACT(YEAR FROM OrderDate)"};
  for (const char* text : texts) {
    TExpTokenPtr tree = Verified(text);
    // The arguments are dropped after verification, because the verifier would not be handed such
    // a tree by the parser. The evaluator has to check the count itself for each of these node
    // kinds.
    tree->SetArgumentCount(0);
    TTestRecord record;
    auto raised = Raised([&] { Evaluate(*tree, record); });
    ASSERT_TRUE(raised) << text;
    EXPECT_EQ(raised->Code, KORVEL_SQLPARSE) << text;
  }
  // Here the argument slot exists but holds no node, which a check of the count alone would not
  // notice.
  auto unary = verifier_test::Unary(ocNegate, "-", nullptr);
  EXPECT_EQ(Raised([&] { EvaluateExpression(*unary, {}); })->Code, KORVEL_SQLPARSE);
  auto binary = verifier_test::Binary(ocAdd, "+", verifier_test::IntegerConstant(1), nullptr);
  EXPECT_EQ(Raised([&] { EvaluateExpression(*binary, {}); })->Code, KORVEL_SQLPARSE);
}

// ---- Seams through doubles.

class TSourceDouble : public TExpressionOwner, public TExpressionSource {
 public:
  bool TextSearch(std::int16_t fieldNumber, std::string_view fieldName, std::string_view text,
                  std::string_view words) override {
    // Calls grows by one entry per search, so the tests can compare both the arguments and how
    // often this source was asked.
    Calls += "search " + std::to_string(fieldNumber) + " " + std::string(fieldName) + " [" +
             std::string(text) + "] [" + std::string(words) + "];";
    return text.find(words) != std::string_view::npos;
  }
  std::int32_t TextOccurs(std::int16_t, std::string_view, std::string_view text,
                          std::string_view) override {
    return static_cast<std::int32_t>(text.size()) * 100000;  // beyond 16 bits
  }
  // Like the count above, 70000 does not fit in 16 bits, so a narrowed result would be noticed.
  std::int32_t GetLastAutoIncValue() override { return 70000; }
  std::string TableName() const override { return "Orders"; }
  std::string Calls;
};

TEST(EvaluatorSeamTest, TextFunctionsAskTheColumnsSourceElseTheOwner) {
  TSourceDouble owner;
  TTestRecord record;
  record.Values = {{"Name", "red fox"}};
  TExpTokenPtr search = Verified("TEXTSEARCH('fox' IN Name)");
  EvaluateExpression(*search, &record, &owner, &ReadColumn, 0);
  EXPECT_EQ(Render(*search), "TRUE");
  EXPECT_EQ(owner.Calls, "search 22 Name [red fox] [fox];");

  // A source bound to the column wins over the owner.
  TSourceDouble bound;
  // Argument 1 is the column, argument 0 the words searched for; the binding sits on the column
  // node, not on the function node.
  search->GetArgument(1)->Owner = &bound;
  EvaluateExpression(*search, &record, &owner, &ReadColumn, 0);
  EXPECT_EQ(bound.Calls, "search 22 Name [red fox] [fox];");

  TExpTokenPtr occurs = Verified("TEXTOCCURS('fox' IN Name)");
  EvaluateExpression(*occurs, &record, &owner, &ReadColumn, 0);
  // "red fox" has seven characters, and 7 * 100000 = 700000 must arrive uncut.
  EXPECT_EQ(LoadNative<std::int32_t>(occurs->Value()), 700000);

  // Without any source: false and 0.
  EvaluateExpression(*occurs, &record, nullptr, &ReadColumn, 0);
  // The same tree is evaluated again, so this 0 has to replace the 700000 of the run before.
  EXPECT_EQ(LoadNative<std::int32_t>(occurs->Value()), 0);
  TExpTokenPtr lonely = Verified("TEXTSEARCH('fox' IN Name)");
  EvaluateExpression(*lonely, &record, nullptr, &ReadColumn, 0);
  EXPECT_EQ(Render(*lonely), "FALSE");
}

TEST(EvaluatorSeamTest, LastAutoIncAsksTheBoundTableOnly) {
  TSourceDouble owner;
  TExpTokenPtr call = Verified("LASTAUTOINC('Orders')");
  EvaluateExpression(*call, nullptr, &owner, nullptr, 0);
  EXPECT_EQ(Render(*call), "0");
  // The first run passed the owner as an evaluation argument and got 0. The source must be bound
  // to the call node itself, and then no owner argument is needed.
  call->Owner = &owner;
  EvaluateExpression(*call, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(Render(*call), "70000");
}

// Stands in for a nested query that finds one record when the tested value equals Match. It keeps
// the value and counts the runs, so the test can see what the evaluator asked for and how often.
class TSubQueryDouble : public TQueryBlock, public TSubQueryBlock {
 public:
  void ExecuteSubQuery(TExpToken& predicate) override {
    // Relies on the evaluator having computed the left argument before it runs the query;
    // otherwise an old value would be tested.
    Tested = LoadNative<std::int32_t>(predicate.GetArgument(0)->Value());
    ++Runs;
  }
  std::int32_t VisibleRecordCount() override { return Tested == Match ? 1 : 0; }
  std::int32_t Match = 5;
  std::int32_t Tested = 0;
  int Runs = 0;
};

TExpTokenPtr InSelect(TExpCode code, TQueryBlock* query) {
  auto holder = NewExpToken(nkColumnName, 0, "");
  // The nested query hangs on a column node without a name, as the second argument. It is held by
  // plain pointer, so the query must outlive the tree.
  holder->Query = query;
  auto node = NewExpToken(nkExtendedOperator, code, "IN");
  node->AddArgument(verifier_test::Column("In"));
  node->AddArgument(std::move(holder));
  // No verifier runs over this tree, so the types and sizes it would set are filled in by hand: 4
  // bytes for the integer column, 2 for the boolean result.
  node->GetArgument(0)->DataType = dtInteger;
  node->GetArgument(0)->SetSize(4);
  node->DataType = dtBoolean;
  node->SetSize(2);
  return node;
}

TEST(EvaluatorSeamTest, InSelectRunsTheNestedQueryForTheValue) {
  TSubQueryDouble query;
  TTestRecord record;
  record.Values = {{"In", "5"}};
  auto in = InSelect(pcInSelect, &query);
  EvaluateExpression(*in, &record, nullptr, &ReadColumn, 0);
  EXPECT_EQ(Render(*in), "TRUE");
  EXPECT_EQ(query.Tested, 5);
  auto notIn = InSelect(pcNotInSelect, &query);
  EvaluateExpression(*notIn, &record, nullptr, &ReadColumn, 0);
  EXPECT_EQ(Render(*notIn), "FALSE");
  record.Values["In"] = "6";
  EvaluateExpression(*in, &record, nullptr, &ReadColumn, 0);
  EXPECT_EQ(Render(*in), "FALSE");
  // Three evaluations, three runs: the outcome for 5 is not reused when the same tree meets 6.
  EXPECT_EQ(query.Runs, 3);
  // A holder without its query (as a peer could send) raises.
  auto orphan = InSelect(pcInSelect, nullptr);
  auto raised = Raised([&] { EvaluateExpression(*orphan, &record, nullptr, &ReadColumn, 0); });
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->Code, KORVEL_SQLPARSE);
}

}  // namespace
}  // namespace korvel::evaluator_test
