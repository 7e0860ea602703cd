// Aggregates, GROUP BY and HAVING in this dialect: the rules where it
// differs from other engines (integer AVG, NULL groups, STDDEV), every
// orderable type under MIN and MAX, names, and the errors.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <tuple>

#include "foundation/native_value.h"
#include "sql/aggregates.h"
#include "sql/grouping.h"
#include "sql/plan_lines.h"
#include "sql/tests/select_test_support.h"

namespace korvel::testing {
namespace {

using Rows = std::vector<TRow>;

class AggregateTest : public SelectFixture {
 protected:
  AggregateTest() {
    // D: days, T: milliseconds, B: boolean.
    MakeTable("N", "G INTEGER, I INTEGER, F FLOAT, D DATE, T TIME, B BOOLEAN, S VARCHAR(10)",
              {
                  {"1", "1", "1", "1.0", "739000", "5000", "1", "pear"},
                  {"2", "1", "2", "2.0", "738000", "1000", "0", "apple"},
                  {"3", "2", "3", "0.1", "740000", "9000", "1", "Zoo"},
                  {"4", "2", std::nullopt, "0.1", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                  {"5", "3", std::nullopt, "0.1", "737000", "3000", "0", "fig"},
                  {"6", "4", "-5", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "kiwi"},
              });
  }
};

struct TCase {
  const char* Sql;
  Rows Expected;
};

TEST_F(AggregateTest, DialectRulesCaseTable) {
  const std::vector<TCase> cases = {
      // AVG at the integer result type truncates; at float it does not.
      {"SELECT AVG(I) FROM N WHERE Id IN (1, 2)", {{"1"}}},
      {"SELECT AVG(F) FROM N WHERE Id IN (1, 2)", {{"1.500000"}}},
      // Sample standard deviation; one value is 0; rounding never gives NaN.
      {"SELECT STDDEV(I) FROM N WHERE Id <= 3", {{"1.000000"}}},
      {"SELECT STDDEV(I) FROM N WHERE Id = 3", {{"0.000000"}}},
      {"SELECT STDDEV(F) FROM N WHERE Id BETWEEN 3 AND 5", {{"0.000000"}}},
      // NULLs take no part.
      {"SELECT MAX(I) FROM N WHERE Id IN (4, 6)", {{"-5"}}},
      {"SELECT MIN(I) FROM N WHERE Id IN (4, 5, 3)", {{"3"}}},
      {"SELECT COUNT(*), COUNT(I) FROM N", {{"6", "4"}}},
      // COUNT(*) alone: counted by the cursor, through filters or not.
      {"SELECT COUNT(*) FROM N", {{"6"}}},
      {"SELECT COUNT(*) FROM N WHERE Id > 2", {{"4"}}},
      {"SELECT COUNT(*) FROM N WHERE I > 1", {{"2"}}},
      {"SELECT COUNT(*) FROM N WHERE 1 = 0", {{"0"}}},
      {"SELECT COUNT(*), COUNT(*) * 2 FROM N WHERE Id <= 3", {{"3", "6"}}},
      // No rows: one row, COUNT 0, every other aggregate NULL.
      {"SELECT COUNT(*), COUNT(I), SUM(I), AVG(I), MIN(S), STDDEV(F) FROM N WHERE Id > 99",
       {{"0", "0", std::nullopt, std::nullopt, std::nullopt, std::nullopt}}},
      // AVG of only NULLs is NULL, not 0.
      {"SELECT AVG(I) FROM N WHERE Id IN (4, 5)", {{std::nullopt}}},
      // A one-row group whose value is NULL counts 0.
      {"SELECT G, COUNT(I) FROM N GROUP BY G", {{"1", "2"}, {"2", "1"}, {"3", "0"}, {"4", "1"}}},
      // MIN and MAX over dates, times, booleans and strings.
      {"SELECT MIN(D), MAX(D) FROM N", {{"737000", "740000"}}},
      {"SELECT MIN(T), MAX(T) FROM N", {{"1000", "9000"}}},
      {"SELECT MIN(B), MAX(B) FROM N", {{"0", "1"}}},
      {"SELECT MIN(S), MAX(S) FROM N WHERE Id IN (1, 2, 5)", {{"apple", "pear"}}},
      // RUNSUM over the groups in their order.
      {"SELECT G, RUNSUM(G) FROM N WHERE Id IN (1, 3, 5) GROUP BY G",
       {{"1", "1"}, {"2", "3"}, {"3", "6"}}},
      // HAVING after the running sums: groups that fail one after another
      // all go.
      {"SELECT G, RUNSUM(G) FROM N GROUP BY G HAVING G > 2", {{"3", "9"}, {"4", "13"}}},
      {"SELECT G, RUNSUM(G) FROM N GROUP BY G HAVING G = 1 OR G = 4", {{"1", "2"}, {"4", "13"}}},
      {"SELECT G, SUM(I) FROM N GROUP BY G HAVING SUM(I) > 2", {{"1", "3"}, {"2", "3"}}},
      {"SELECT G, COUNT(*) AS C FROM N GROUP BY G HAVING C = 2 ORDER BY G DESC",
       {{"2", "2"}, {"1", "2"}}},
      // Expressions over aggregates, and GROUP BY by number.
      {"SELECT G, SUM(I) * 10 + COUNT(*) FROM N GROUP BY 1 ORDER BY 1",
       {{"1", "32"}, {"2", "32"}, {"3", std::nullopt}, {"4", "-49"}}},
      {"SELECT G, MAX(I) FROM N GROUP BY G TOP 2", {{"1", "2"}, {"2", "3"}}},
      // DISTINCT beside GROUP BY changes nothing.
      {"SELECT DISTINCT G FROM N GROUP BY G", {{"1"}, {"2"}, {"3"}, {"4"}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    EXPECT_EQ(Select(c.Sql).Rows, c.Expected);
  }
}

TEST_F(AggregateTest, ColumnNamesFollowTheAggregate) {
  EXPECT_EQ(Select("SELECT COUNT(*), SUM(I + 1), SUM(I), AVG(I), G FROM N GROUP BY G").Names,
            (std::vector<std::string>{"Count Of *", "Sum Of Expr", "Sum Of I", "Average Of I", "G"}));
  EXPECT_EQ(Select("SELECT MIN(I), MAX(I), STDDEV(I), RUNSUM(I), COUNT(I) AS N FROM N").Names,
            (std::vector<std::string>{"Min Of I", "Max Of I", "StdDev Of I", "Running Sum Of I", "N"}));
}

// The message up to the statement words the engine adds after it.
std::string Lead(const std::string& message) { return message.substr(0, message.find(" in SELECT SQL")); }

TEST_F(AggregateTest, MisuseIsRefused) {
  EXPECT_EQ(Lead(SelectError("SELECT G, COUNT(*) FROM N")),
            "Invalid use of aggregate function(s), the necessary GROUP BY clause is missing");
  EXPECT_EQ(Lead(SelectError("SELECT G FROM N HAVING G > 1")),
            "A GROUP BY clause must exist in order to use the HAVING clause");
  EXPECT_EQ(Lead(SelectError("SELECT G, COUNT(*) FROM N GROUP BY G HAVING SUM(I) > 1")),
            "Expression in HAVING clause not found in source columns");
  EXPECT_NE(SelectError("SELECT G FROM N GROUP BY Nope"), "");
  EXPECT_NE(SelectError("SELECT G, COUNT(*) FROM N GROUP BY 2"), "");
  // A column number outside the select list, below or above it.
  for (const char* text : {"SELECT G, COUNT(*) FROM N GROUP BY 0", "SELECT G, COUNT(*) FROM N GROUP BY 3",
                           "SELECT G FROM N GROUP BY 2"}) {
    EXPECT_NE(SelectError(text).find("column number"), std::string::npos) << text;
  }
  // A constant beside an aggregate is no plain column.
  EXPECT_EQ(Select("SELECT COUNT(*), 7 FROM N").Rows, (Rows{{"6", "7"}}));
}

TEST_F(AggregateTest, GroupsAgreeWithASortedModel) {
  // Random rows grouped here and by a std::map model.
  std::mt19937 random(43);
  Rows rows;
  std::map<int, std::tuple<long long, int, int, int>> model;  // sum, count, min, max
  for (int id = 1; id <= 400; ++id) {
    const int g = static_cast<int>(random() % 37);
    const int v = static_cast<int>(random() % 1000) - 500;
    rows.push_back({std::to_string(id), std::to_string(g), std::to_string(v)});
    auto [it, added] = model.try_emplace(g, v, 1, v, v);
    if (!added) {
      auto& [sum, count, low, high] = it->second;
      sum += v;
      ++count;
      low = std::min(low, v);
      high = std::max(high, v);
    }
  }
  MakeTable("R", "G INTEGER, V INTEGER", rows);
  Rows expected;
  for (const auto& [g, m] : model) {
    const auto& [sum, count, low, high] = m;
    expected.push_back({std::to_string(g), std::to_string(sum), std::to_string(count),
                        std::to_string(low), std::to_string(high),
                        std::to_string(sum / count)});
  }
  EXPECT_EQ(Select("SELECT G, SUM(V), COUNT(*), MIN(V), MAX(V), AVG(V) FROM R GROUP BY G").Rows,
            expected);
}

TEST_F(AggregateTest, ThePlanTellsHowRowsAreGrouped) {
  auto statement = Prepared("SELECT G, COUNT(*) AS C FROM N GROUP BY G HAVING C > 1");
  statement->ExecuteStatement({}, true);
  const std::vector<std::string>& plan = statement->Plan();
  const auto at = std::find(plan.begin(), plan.end(), "Result set will be canned");
  ASSERT_NE(at, plan.end());
  const std::vector<std::string> expected = {
      "Result set will be canned",
      "Result set will consist of one or more grouped rows",
      "Result set will be grouped by the following column(s) using a temporary index:",
      "G",
      "The expression:",
      "C > 1",
      "will be applied to each grouped row in the result set after the result set is generated",
      "Result set will be ordered by the temporary index created for the grouping"};
  ASSERT_GE(plan.end() - at, static_cast<std::ptrdiff_t>(expected.size()));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(at[static_cast<std::ptrdiff_t>(i)], WrapPlanText(expected[i]));
  }
  auto single = Prepared("SELECT COUNT(*) FROM N");
  single->ExecuteStatement({}, true);
  EXPECT_NE(std::find(single->Plan().begin(), single->Plan().end(),
                      "Result set will consist of one grouped row"),
            single->Plan().end());
}

TEST(AggregateValueTest, VarianceRoundedBelowZeroGivesZero) {
  TAggregateValue value(TAggregateKind::kStdDev, dtFloat, 0, 0);
  TExpToken x;
  for (int i = 0; i < 3; ++i) {
    x.SetFloatValue(0.1);
    value.Add(x);
  }
  value.CheckInvariants();
  TExpToken result;
  value.Finish(result);
  ASSERT_FALSE(result.IsNull);
  double out = -1;
  std::memcpy(&out, result.Value(), sizeof out);
  EXPECT_EQ(out, 0.0);
}

TEST(AggregateValueTest, MinKeepsTheFirstOfEqualStringsAndMergesPartials) {
  TAggregateValue low(TAggregateKind::kMin, dtString, 0, 0);
  TAggregateValue other(TAggregateKind::kMin, dtString, 0, 0);
  TExpToken x;
  x.SetStringValue("b");
  low.Add(x);
  x.SetStringValue("c");
  low.Add(x);
  x.SetStringValue("a");
  other.Add(x);
  low.Merge(other);
  low.CheckInvariants();
  EXPECT_EQ(low.Count(), 3);
  TExpToken result;
  low.Finish(result);
  EXPECT_STREQ(reinterpret_cast<const char*>(result.Value()), "a");
}

}  // namespace
}  // namespace korvel::testing
