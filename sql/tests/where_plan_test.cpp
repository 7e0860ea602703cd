// The WHERE optimiser's decisions as the plan tells them: which AND part an
// index answers (a filter, with its coverage and cost), which is tested per
// row, for indexed, unindexed, mixed, OR and NOT conditions, canned and
// live, and the same decisions for UPDATE and DELETE.

#include "sql/plan_lines.h"
#include "sql/tests/select_test_support.h"

namespace korvel::testing {
namespace {

class WherePlanTest : public SelectFixture {
 protected:
  WherePlanTest() {
    std::vector<TRow> rows;
    // A: 0..9 twice over 20 rows; B the same, unindexed; K: 12 rows "k".
    for (int id = 1; id <= 20; ++id) {
      rows.push_back({std::to_string(id), std::to_string(id % 10), std::to_string(id % 10),
                      id <= 12 ? "k" : "other" + std::to_string(id)});
    }
    MakeTable("W", "A INTEGER, B INTEGER, K VARCHAR(194)", rows);
    (void)Run("CREATE INDEX ByA ON W (A)");
    (void)Run("CREATE INDEX ByK ON W (K) COMPRESS NONE");
  }

  // The plan's lines from "WHERE Clause Execution" to the statement's foot.
  std::vector<std::string> WhereLines(const std::string& sql, bool live = false) {
    auto statement = Prepared(sql, live);
    statement->ExecuteStatement({}, true);
    const std::vector<std::string>& plan = statement->Plan();
    std::vector<std::string> lines;
    bool in = false;
    for (const std::string& line : plan) {
      if (line == "WHERE Clause Execution") in = true;
      if (in && line.rfind("=====", 0) == 0) break;
      if (in && !line.empty() && line != std::string(22, '-')) lines.push_back(line);
    }
    return lines;
  }
};

std::string Filter(const std::string& level, int covers, int costs) {
  return "is " + level + ", covers " + std::to_string(covers) + " rows or index keys, costs " +
         std::to_string(costs) + " bytes, and will be applied to the W table (W) before any joins";
}
const std::string kPerRow =
    "is UN-OPTIMIZED and will be applied to each candidate row in the W table (W) as the result "
    "set is generated";

TEST_F(WherePlanTest, PlanLinesCaseTable) {
  struct TCase {
    std::string Where;
    std::vector<std::string> Lines;  // after "WHERE Clause Execution"
    std::size_t Rows;
  };
  const std::string noteNot =
      "NOTE: Using a NOT operator will force an optimized condition to be partially-optimized due "
      "to the need for an additional record scan to remove deleted records";
  const std::vector<TCase> cases = {
      // Indexed: a filter, with the keys it covers and its cost (keys x key
      // length plus 40 percent).
      {"A = 5", {"The expression:", "A = 5", Filter("OPTIMIZED", 2, 25)}, 2},
      // An index with 200-byte keys and no compression: 12 x 200 + 40%.
      {"K = 'k'", {"The expression:", "K = 'k'", Filter("OPTIMIZED", 12, 3360)}, 12},
      // Unindexed: tested per row.
      {"B = 5", {"The expression:", "B = 5", kPerRow}, 2},
      // Mixed: the indexed parts are filters (pass 1), the rest per row
      // (pass 2), whatever their order in the text.
      {"A = 5 AND B > 2", {"The expression:", "A = 5", Filter("OPTIMIZED", 2, 25), "The expression:", "B > 2", kPerRow}, 2},
      {"B > 2 AND A = 5 AND K = 'k'",
       {"The expression:", "A = 5", Filter("OPTIMIZED", 2, 25), "The expression:", "K = 'k'",
        Filter("OPTIMIZED", 12, 3360), "The expression:", "B > 2", kPerRow},
       1},
      {"A > 3 AND A < 6",
       {"The expression:", "A > 3", Filter("OPTIMIZED", 12, 151), "The expression:", "A < 6",
        Filter("OPTIMIZED", 12, 151)},
       4},
      // OR: one part; an index answers it only when it answers both sides.
      {"A = 5 OR A = 7", {"The expression:", "A = 5 OR A = 7", Filter("OPTIMIZED", 4, 50)}, 4},
      {"A = 5 OR B = 7", {"The expression:", "A = 5 OR B = 7", kPerRow}, 4},
      // NOT needs a scan for the deleted records.
      {"NOT (A = 5)", {noteNot, "The expression:", "NOT A = 5", Filter("PARTIALLY-OPTIMIZED", 2, 505)}, 18},
      // A part without columns is tested, not scanned.
      {"A = 5 AND 1 = 1", {"The expression:", "A = 5", Filter("OPTIMIZED", 2, 25), "The expression:", "1 = 1",
        kPerRow}, 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Where);
    std::vector<std::string> expected{"WHERE Clause Execution"};
    for (const std::string& line : c.Lines) expected.push_back(WrapPlanText(line));
    EXPECT_EQ(WhereLines("SELECT Id FROM W WHERE " + c.Where), expected);
    // The rows are those of the condition, however it is applied.
    EXPECT_EQ(Select("SELECT Id FROM W WHERE " + c.Where).Rows.size(), c.Rows);
  }
}

TEST_F(WherePlanTest, ALiveResultTakesEveryPartAsAFilter) {
  const std::vector<std::string> lines = WhereLines("SELECT * FROM W WHERE A = 5 AND B > 2", true);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[3], WrapPlanText(Filter("OPTIMIZED", 2, 25)));
  EXPECT_NE(lines[6].find("before any joins"), std::string::npos) << lines[6];
  EXPECT_EQ(Select("SELECT * FROM W WHERE A = 5 AND B > 2", true).Rows.size(), 2u);
}

TEST_F(WherePlanTest, UpdateAndDeletePlanTheirConditionsTheSameWay) {
  auto update = Prepared("UPDATE W SET B = 0 WHERE A = 5 AND B > 2");
  update->ExecuteStatement({}, true);
  const std::vector<std::string>& plan = update->Plan();
  const auto has = [&](const std::string& line) {
    return std::find(plan.begin(), plan.end(), WrapPlanText(line)) != plan.end();
  };
  EXPECT_TRUE(has(Filter("OPTIMIZED", 2, 25)));
  EXPECT_TRUE(has(kPerRow));
  EXPECT_EQ(plan[plan.size() - 2].rfind(">>>>> 2 rows affected in ", 0), 0u) << plan[plan.size() - 2];
  EXPECT_EQ(update->RowsAffected(), 2);
  EXPECT_EQ(Select("SELECT Id FROM W WHERE B = 0").Rows.size(), 4u);
}

TEST_F(WherePlanTest, OverSeveralTablesAScanCostingMoreThanTheFiltersBeforeItIsTestedPerRow) {
  std::vector<TRow> rows;
  for (int id = 1; id <= 40; ++id) rows.push_back({std::to_string(id), std::to_string(id % 10), std::to_string(id % 4)});
  MakeTable("U", "A INTEGER, C INTEGER", rows);
  const auto planOf = [&](const std::string& sql) {
    auto statement = Prepared(sql);
    statement->ExecuteStatement({}, true);
    return statement->Plan();
  };
  const auto has = [](const std::vector<std::string>& plan, const std::string& line) {
    return std::find(plan.begin(), plan.end(), WrapPlanText(line)) != plan.end();
  };
  const std::string uPerRow =
      "is UN-OPTIMIZED and will be applied to each candidate row in the U table (U) as the result "
      "set is generated";
  // W.A = 5 is a cheap index filter; scanning U for C = 1 costs more.
  const std::vector<std::string> costly = planOf("DELETE FROM W, U WHERE W.A = 5 AND U.C = 1 AND W.B = U.A");
  EXPECT_TRUE(has(costly, Filter("OPTIMIZED", 2, 25)));
  EXPECT_TRUE(has(costly, uPerRow));
  // The comparison across the tables links W to U.
  EXPECT_TRUE(has(costly, "The W table (W) is joined to the U table (U) with the INNER JOIN expression:"));
  // With no filter before it, the scan of U is made a filter.
  const std::vector<std::string> alone = planOf("DELETE FROM W, U WHERE U.C = 2 AND W.B = U.A");
  EXPECT_FALSE(has(alone, uPerRow));
  const bool uFilter = std::any_of(alone.begin(), alone.end(), [](const std::string& line) {
    return line.find("before any joins") != std::string::npos ||
           line.find("U table (U) before") != std::string::npos;
  });
  EXPECT_TRUE(uFilter);
  // Rows: W rows 5 and 15 have B = 5; U rows with C = 1 and A = 5 exist (5, 25? C = 1: ids 1,5,9..).
  EXPECT_EQ(Select("SELECT Id FROM W WHERE A = 5").Rows.size(), 0u);
}

}  // namespace
}  // namespace korvel::testing
