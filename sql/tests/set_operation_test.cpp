// UNION, INTERSECT and EXCEPT, with and without ALL: the multiset rules,
// chains read left to right, conversion to the first block's types, ORDER
// BY and TOP over the merged result, and the column-count error.

#include "sql/tests/select_test_support.h"

namespace korvel::testing {
namespace {

using Rows = std::vector<TRow>;

class SetOperationTest : public SelectFixture {
 protected:
  SetOperationTest() {
    MakeTable("A", "V VARCHAR(4), N INTEGER",
              {{"1", "a", "1"}, {"2", "a", "1"}, {"3", "b", "2"}, {"4", "c", "3"}});
    MakeTable("B", "V VARCHAR(10), N SMALLINT", {{"1", "a", "1"}, {"2", "c", "3"}, {"3", "d", "4"}});
    MakeTable("One", "V VARCHAR(4)", {{"1", "a"}});
  }
};

TEST_F(SetOperationTest, MultisetRulesCaseTable) {
  const std::vector<std::pair<const char*, Rows>> cases = {
      // Two equal one-row results: UNION keeps one, UNION ALL both.
      {"SELECT V FROM One UNION SELECT V FROM One", {{"a"}}},
      {"SELECT V FROM One UNION ALL SELECT V FROM One", {{"a"}, {"a"}}},
      // UNION also folds equal rows of the first block.
      {"SELECT V FROM A UNION SELECT V FROM B ORDER BY V", {{"a"}, {"b"}, {"c"}, {"d"}}},
      {"SELECT V FROM A UNION ALL SELECT V FROM B ORDER BY V",
       {{"a"}, {"a"}, {"a"}, {"b"}, {"c"}, {"c"}, {"d"}}},
      // {a, a, b, c} INTERSECT ALL {a, c, d}; INTERSECT keeps one of each.
      {"SELECT V FROM A INTERSECT ALL SELECT V FROM B ORDER BY V", {{"a"}, {"c"}}},
      {"SELECT V FROM A WHERE Id <= 3 INTERSECT ALL SELECT V FROM One", {{"a"}}},
      {"SELECT V FROM A INTERSECT SELECT V FROM A ORDER BY V", {{"a"}, {"b"}, {"c"}}},
      {"SELECT V FROM A INTERSECT ALL SELECT V FROM A ORDER BY V", {{"a"}, {"a"}, {"b"}, {"c"}}},
      // {a, a} EXCEPT ALL {a} is {a}; EXCEPT removes every copy.
      {"SELECT V FROM A WHERE Id <= 2 EXCEPT ALL SELECT V FROM One", {{"a"}}},
      {"SELECT V FROM A EXCEPT SELECT V FROM One ORDER BY V", {{"b"}, {"c"}}},
      {"SELECT V FROM A EXCEPT SELECT V FROM B", {{"b"}}},
      // Chains run left to right.
      {"SELECT V FROM A EXCEPT SELECT V FROM One UNION SELECT V FROM One ORDER BY V",
       {{"a"}, {"b"}, {"c"}}},
      {"SELECT V FROM One UNION ALL SELECT V FROM One INTERSECT ALL SELECT V FROM A", {{"a"}, {"a"}}},
      // Several columns; a SMALLINT block converts to the first's INTEGER.
      {"SELECT V, N FROM A INTERSECT SELECT V, N FROM B ORDER BY V", {{"a", "1"}, {"c", "3"}}},
      {"SELECT N FROM B UNION SELECT N FROM A ORDER BY N DESC TOP 2", {{"4"}, {"3"}}},
      // Aggregated blocks merge as any others.
      {"SELECT COUNT(*) FROM A UNION ALL SELECT COUNT(*) FROM B ORDER BY 1", {{"3"}, {"4"}}},
  };
  for (const auto& [sql, expected] : cases) {
    SCOPED_TRACE(sql);
    Rows rows = Select(sql).Rows;
    if (std::string(sql).find("ORDER BY") == std::string::npos) std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, expected);
  }
}

TEST_F(SetOperationTest, BlocksWithOtherColumnCountsAreRefused) {
  const std::string error = SelectError("SELECT V FROM A UNION SELECT V, N FROM B");
  EXPECT_EQ(error.rfind("The number of columns in queries involved in a UNION, INTERSECT, or EXCEPT "
                        "operation must match",
                        0),
            0u)
      << error;
}

TEST_F(SetOperationTest, AStatementRunsAgainWithTheSameRows) {
  auto statement = Prepared("SELECT V FROM A UNION SELECT V FROM B ORDER BY V");
  statement->ExecuteStatement({}, false);
  const Rows first = ReadResult(*statement).Rows;
  statement->ExecuteStatement({}, false);
  EXPECT_EQ(ReadResult(*statement).Rows, first);
  EXPECT_EQ(first.size(), 4u);
}

}  // namespace
}  // namespace korvel::testing
