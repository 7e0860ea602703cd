// WHERE answered by one key range of an index: random comparisons of
// indexed and unindexed columns (NULLs in the data and as constants) run
// live and canned, with and without an ORDER BY an index serves, against a
// model of the evaluator's rules; the plan tells which path answered, and
// a prepared statement moves between the paths as its parameter changes.

#include <algorithm>
#include <map>
#include <random>

#include "foundation/native_value.h"
#include "sql/tests/select_test_support.h"

namespace korvel::testing {
namespace {

using Rows = std::vector<TRow>;

constexpr int kRows = 120;

struct TModelRow {
  std::int32_t Id = 0;
  std::optional<std::int32_t> Amount;  // indexed (ByAmount)
  std::optional<std::int32_t> Other;   // not indexed
};

// The evaluator's comparison of a column with a constant (op "=", "<",
// ">", "<=", ">=", "<>"): NULL meets NULL for =, <= and >=; NULL meets a
// value only for <>.
bool Holds(const std::string& op, std::optional<std::int32_t> value,
           std::optional<std::int32_t> constant) {
  if (!value || !constant) {
    if (!value && !constant) return op == "=" || op == "<=" || op == ">=";
    return op == "<>";
  }
  if (op == "=") return *value == *constant;
  if (op == "<>") return *value != *constant;
  if (op == "<") return *value < *constant;
  if (op == ">") return *value > *constant;
  if (op == "<=") return *value <= *constant;
  return *value >= *constant;
}

std::string Literal(std::optional<std::int32_t> value) {
  return value ? std::to_string(*value) : "NULL";
}

class KeyRangeTest : public SelectFixture {
 protected:
  void SetUp() override {
    std::mt19937 random(4141);
    Rows rows;
    for (int id = 1; id <= kRows; ++id) {
      TModelRow row;
      row.Id = id;
      if (random() % 8 != 0) row.Amount = static_cast<std::int32_t>(random() % 30);
      if (random() % 8 != 0) row.Other = static_cast<std::int32_t>(random() % 30);
      model_.push_back(row);
      rows.push_back({std::to_string(id),
                      row.Amount ? std::optional<std::string>(std::to_string(*row.Amount))
                                 : std::nullopt,
                      row.Other ? std::optional<std::string>(std::to_string(*row.Other))
                                : std::nullopt});
    }
    MakeTable("Claim", "Amount INTEGER, Other INTEGER", rows);
    (void)Run("CREATE INDEX ByAmount ON Claim (Amount)");
  }

  static std::vector<std::string> PlanLines(TQueryStatement& statement) {
    std::vector<std::string> lines;
    for (const std::string& line : statement.Plan()) {
      std::string flat = line;
      for (std::size_t at = flat.find("\r\n"); at != std::string::npos; at = flat.find("\r\n")) {
        flat.erase(at, 2);
      }
      lines.push_back(flat);
    }
    return lines;
  }

  // The path that answered: "primary", "ByAmount", "filter" or "scan".
  static std::string PathOf(const std::vector<std::string>& plan) {
    for (const std::string& line : plan) {
      if (line == "as a key range of the primary index") return "primary";
      if (line == "as a key range of the secondary index ByAmount") return "ByAmount";
    }
    for (const std::string& line : plan) {
      if (line.find("before any joins") != std::string::npos) return "filter";
    }
    return "scan";
  }

  std::vector<TModelRow> model_;
};

TEST_F(KeyRangeTest, RandomComparisonsAgreeWithTheModelOnEveryPath) {
  std::mt19937 random(20261213);
  static const char* ops[] = {"=", "<>", "<", ">", "<=", ">="};
  static const char* columns[] = {"Id", "Amount", "Other"};
  std::map<std::string, int> paths;
  for (int q = 0; q < 300; ++q) {
    const std::string column = columns[random() % 3];
    const bool between = random() % 4 == 0;
    const std::string op = ops[random() % 6];
    const auto constant = [&]() -> std::optional<std::int32_t> {
      if (random() % 8 == 0) return std::nullopt;
      return static_cast<std::int32_t>(random() % (column == "Id" ? kRows + 4 : 34)) - 2;
    };
    const std::optional<std::int32_t> low = constant();
    const std::optional<std::int32_t> high = between ? constant() : std::nullopt;
    const bool live = random() % 2 == 0;
    const bool ordered = random() % 3 == 0;
    const std::string condition =
        between ? column + " BETWEEN " + Literal(low) + " AND " + Literal(high)
                : column + " " + op + " " + Literal(low);
    const std::string sql = "SELECT * FROM Claim WHERE " + condition +
                            (ordered ? " ORDER BY Amount" : "");
    SCOPED_TRACE(sql + (live ? " (live)" : " (canned)"));

    std::vector<std::int32_t> expected;
    for (const TModelRow& row : model_) {
      const std::optional<std::int32_t> value =
          column == "Id" ? std::optional<std::int32_t>(row.Id)
                         : (column == "Amount" ? row.Amount : row.Other);
      const bool holds = between ? Holds(">=", value, low) && Holds("<=", value, high)
                                 : Holds(op, value, low);
      if (holds) expected.push_back(row.Id);
    }
    auto statement = Prepared(sql, live);
    statement->ExecuteStatement({}, true);
    statement->Query()->selectRun->CheckInvariants();
    const TSelectResult result = ReadResult(*statement);
    std::vector<std::int32_t> got;
    for (const TRow& row : result.Rows) got.push_back(std::stoi(*row[0]));
    EXPECT_EQ(statement->RowsAffected(), static_cast<std::int32_t>(got.size()));
    if (ordered) {
      // Ordered by Amount: the Amount values must not fall.
      std::vector<std::optional<std::int32_t>> amounts;
      for (const std::int32_t id : got) amounts.push_back(model_[static_cast<std::size_t>(id - 1)].Amount);
      EXPECT_TRUE(std::is_sorted(amounts.begin(), amounts.end()));
    }
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, expected);

    // Which path: one range of an index the result may read in.
    const std::string path = PathOf(PlanLines(*statement));
    const bool oneRange = between || op != "<>";
    std::string want;
    if (column == "Other") {
      want = live ? "filter" : "scan";
    } else if (!oneRange) {
      want = "filter";
    } else if (column == "Id") {
      // A canned result or an ordered one reads in another index's order.
      want = ordered ? "filter" : "primary";
    } else {
      want = (live || ordered) ? "ByAmount" : "filter";
    }
    // A range of no key at all is left to the filter.
    if (path == "filter" && expected.empty() && want != "scan") want = "filter";
    EXPECT_EQ(path, want);
    ++paths[path];
  }
  // Every path was taken.
  EXPECT_GT(paths["primary"], 10);
  EXPECT_GT(paths["ByAmount"], 10);
  EXPECT_GT(paths["filter"], 10);
  EXPECT_GT(paths["scan"], 10);
}

TEST_F(KeyRangeTest, APreparedStatementMovesBetweenThePaths) {
  (void)Run("CREATE TABLE Named (Id INTEGER, Name VARCHAR(4), PRIMARY KEY (Id))");
  AppendRows("Named", {{"1", "ab"}, {"2", "abc"}, {"3", "b"}, {"4", "ab"}});
  (void)Run("CREATE INDEX ByName ON Named (Name)");
  auto statement = Prepared("SELECT * FROM Named WHERE Name >= ?", true);
  const struct {
    std::string Value;
    Rows Expected;
    std::string Path;
  } cases[] = {
      {"ab", {{"1", "ab"}, {"2", "abc"}, {"3", "b"}, {"4", "ab"}}, "range"},
      {"zz", {}, "range"},
      // Longer than the column: no key can hold it, so no range; the
      // filter answers alone (the last range must be gone).
      {"abcdef", {{"3", "b"}}, "filter"},
      {"b", {{"3", "b"}}, "range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    std::vector<std::uint8_t> bytes(c.Value.begin(), c.Value.end());
    bytes.push_back(0);
    statement->ExecuteStatement(std::vector<TStatementParam>{{dtString, 0, 0, false, bytes}}, true);
    const std::vector<std::string> plan = PlanLines(*statement);
    const bool ranged = std::find(plan.begin(), plan.end(),
                                  "as a key range of the secondary index ByName") != plan.end();
    EXPECT_EQ(ranged ? "range" : "filter", c.Path);
    TSelectResult result = ReadResult(*statement);
    std::sort(result.Rows.begin(), result.Rows.end());
    EXPECT_EQ(result.Rows, c.Expected);
    EXPECT_EQ(statement->RowsAffected(), static_cast<std::int32_t>(c.Expected.size()));
  }
}

TEST_F(KeyRangeTest, ThePlanOfAKeyRange) {
  auto statement = Prepared("SELECT * FROM Claim WHERE Id BETWEEN 5 AND 9", true);
  statement->ExecuteStatement({}, true);
  const std::vector<std::string> plan = PlanLines(*statement);
  const std::vector<std::string> expected = {
      "WHERE Clause Execution",
      std::string(22, '-'),
      "",
      "The expression:",
      "",
      "Id BETWEEN 5 AND 9",
      "",
      "is OPTIMIZED, covers 5 rows or index keys, costs 0 bytes, and will be applied to the Claim "
      "table (Claim) before any joins",
      "as a key range of the primary index",
      "",
  };
  const auto at = std::find(plan.begin(), plan.end(), "WHERE Clause Execution");
  ASSERT_NE(at, plan.end());
  ASSERT_GE(static_cast<std::size_t>(plan.end() - at), expected.size());
  EXPECT_EQ(std::vector<std::string>(at, at + static_cast<std::ptrdiff_t>(expected.size())),
            expected);
  EXPECT_EQ(statement->RowsAffected(), 5);
  // The live result's order is the index that answered.
  EXPECT_NE(std::find(plan.begin(), plan.end(),
                      "Result set will be ordered by the primary index for the table Claim"),
            plan.end());
}

}  // namespace
}  // namespace korvel::testing
