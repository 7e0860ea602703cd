// SELECT over several tables: the rows of inner, outer and comma joins,
// the rows of NULLs an outer join stands on, the errors of join clauses,
// and the tree of links each statement builds.

#include <algorithm>

#include "sql/join_plan.h"
#include "sql/plan_lines.h"
#include "sql/tests/select_test_support.h"

namespace korvel::testing {
namespace {

class JoinTest : public SelectFixture {
 protected:
  JoinTest() {
    MakeTable("C", "Name VARCHAR(10), Region INTEGER",
              {{"1", "ann", "10"}, {"2", "bob", "20"}, {"3", "cy", "30"}, {"4", "di", "10"}});
    MakeTable("O", "Cust INTEGER, Amount INTEGER, Note VARCHAR(10)",
              {{"1", "1", "5", "a"}, {"2", "1", "7", "b"}, {"3", "2", "9", "c"}, {"4", "9", "1", "d"}});
    MakeTable("R", "Code INTEGER, Label VARCHAR(10)", {{"1", "10", "north"}, {"2", "20", "south"}});
  }

  std::vector<TRow> Sorted(const std::string& sql) {
    std::vector<TRow> rows = Select(sql).Rows;
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  std::vector<std::string> PlanOf(const std::string& sql) {
    auto statement = Prepared(sql);
    statement->ExecuteStatement({}, true);
    return statement->Plan();
  }
};

TRow R(std::initializer_list<const char*> values) {
  TRow row;
  for (const char* v : values) {
    if (v == nullptr) {
      row.push_back(std::nullopt);
    } else {
      row.push_back(std::string(v));
    }
  }
  return row;
}

TEST_F(JoinTest, RowsOfEachKindOfJoin) {
  struct TCase {
    std::string Sql;
    std::vector<TRow> Rows;  // sorted
  };
  const std::vector<TCase> cases = {
      {"SELECT C.Name, O.Amount FROM C JOIN O ON O.Cust = C.Id",
       {R({"ann", "5"}), R({"ann", "7"}), R({"bob", "9"})}},
      {"SELECT C.Name, O.Amount FROM C INNER JOIN O ON C.Id = O.Cust WHERE O.Amount > 5",
       {R({"ann", "7"}), R({"bob", "9"})}},
      {"SELECT C.Name, O.Amount FROM C, O WHERE O.Cust = C.Id AND C.Region = 10",
       {R({"ann", "5"}), R({"ann", "7"})}},
      {"SELECT C.Name, O.Amount FROM C LEFT OUTER JOIN O ON O.Cust = C.Id",
       {R({"ann", "5"}), R({"ann", "7"}), R({"bob", "9"}), R({"cy", nullptr}), R({"di", nullptr})}},
      {"SELECT C.Name, O.Amount FROM O RIGHT JOIN C ON O.Cust = C.Id",
       {R({"ann", "5"}), R({"ann", "7"}), R({"bob", "9"}), R({"cy", nullptr}), R({"di", nullptr})}},
      // A condition on the outer join's target holds over the joined rows.
      {"SELECT C.Name, O.Amount FROM C LEFT JOIN O ON O.Cust = C.Id WHERE O.Amount IS NULL",
       {R({"cy", nullptr}), R({"di", nullptr})}},
      // ... while the same in ON only picks the matching rows.
      {"SELECT C.Name, O.Amount FROM C LEFT JOIN O ON O.Cust = C.Id AND O.Amount > 6",
       {R({"ann", "7"}), R({"bob", "9"}), R({"cy", nullptr}), R({"di", nullptr})}},
      {"SELECT C.Name, R.Label, O.Note FROM C JOIN R ON R.Code = C.Region LEFT JOIN O ON O.Cust = C.Id",
       {R({"ann", "north", "a"}), R({"ann", "north", "b"}), R({"bob", "south", "c"}),
        R({"di", "north", nullptr})}},
      // The comparison with an expression is tested on each combination.
      {"SELECT C.Id, O.Id FROM C, O WHERE O.Cust = C.Id + 1", {R({"1", "3"})}},
      {"SELECT C.Id, R.Id FROM C, R WHERE C.Region = R.Code OR C.Id = 3",
       {R({"1", "1"}), R({"2", "2"}), R({"3", "1"}), R({"3", "2"}), R({"4", "1"})}},
      {"SELECT C.Id, O.Id, R.Id FROM C, O, R WHERE O.Cust = C.Id AND R.Code = C.Region AND O.Amount < 9",
       {R({"1", "1", "1"}), R({"1", "2", "1"})}},
      // A table joined to itself under two correlation names.
      {"SELECT a.Id, b.Id FROM C a JOIN C b ON b.Region = a.Region AND b.Id <> a.Id",
       {R({"1", "4"}), R({"4", "1"})}},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(Sorted(c.Sql), c.Rows) << c.Sql;
  }
  // Groups over the joined rows, a row of NULLs counting as one.
  EXPECT_EQ(Sorted("SELECT C.Name, COUNT(*), SUM(O.Amount) FROM C LEFT JOIN O ON O.Cust = C.Id GROUP BY C.Name"),
            (std::vector<TRow>{R({"ann", "2", "12"}), R({"bob", "1", "9"}), R({"cy", "1", nullptr}),
                               R({"di", "1", nullptr})}));
  EXPECT_EQ(Select("SELECT COUNT(*) FROM C, R").Rows, (std::vector<TRow>{R({"8"})}));
  // Every pair without a condition.
  EXPECT_EQ(Select("SELECT C.Id, R.Id FROM C, R").Rows.size(), 8u);
}

// The row of NULLs of an outer join: a row without a match after one
// with a match shows no value left over from the match.
TEST_F(JoinTest, AnOuterRowWithoutMatchHoldsNullsAfterAMatchedRow) {
  // Each link reads its target through a key range of an index.
  (void)Run("CREATE INDEX ByCust ON O (Cust)");
  (void)Run("CREATE INDEX ByCode ON R (Code)");
  const TSelectResult result =
      Select("SELECT C.Id, O.Amount, O.Note, O.Id FROM C LEFT JOIN O ON O.Cust = C.Id ORDER BY C.Id");
  ASSERT_EQ(result.Rows.size(), 5u);
  // Customer 2 matched order 3; customer 3 matches nothing.
  EXPECT_EQ(result.Rows[2], R({"2", "9", "c", "3"}));
  EXPECT_EQ(result.Rows[3], R({"3", nullptr, nullptr, nullptr}));
  EXPECT_EQ(result.Rows[4], R({"4", nullptr, nullptr, nullptr}));
  // Below a missing row, every further table stands on NULLs too, also
  // when the row before matched there: bob's order 3 meets R's code 9,
  // then cy has no order at all.
  (void)Run("INSERT INTO R VALUES (3, 9, 'nine')");
  const TSelectResult deeper = Select(
      "SELECT C.Id, O.Id, R.Label FROM C LEFT JOIN O ON O.Cust = C.Id LEFT JOIN R ON R.Code = O.Amount "
      "ORDER BY C.Id, O.Id");
  ASSERT_EQ(deeper.Rows.size(), 5u);
  EXPECT_EQ(deeper.Rows[2], R({"2", "3", "nine"}));
  EXPECT_EQ(deeper.Rows[3], R({"3", nullptr, nullptr}));
  EXPECT_EQ(deeper.Rows[4], R({"4", nullptr, nullptr}));
}

// The driver moves only to a table with fewer visible rows: at equal
// counts the table written first stays; a LEFT OUTER target never drives.
TEST_F(JoinTest, DriverChoiceAtEqualCountsAndOuterTargets) {
  const auto has = [](const std::vector<std::string>& plan, const std::string& text) {
    return std::any_of(plan.begin(), plan.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  // Both join columns indexed, so that either order serves the link.
  (void)Run("CREATE INDEX ByCust ON O (Cust)");
  // O filtered to 2 rows, R has 2.
  std::vector<std::string> plan = PlanOf("SELECT * FROM O JOIN R ON R.Id = O.Cust WHERE O.Id <= 2");
  EXPECT_TRUE(has(plan, "The driver table is the O table (O)"));
  EXPECT_FALSE(has(plan, "Optimized Join Ordering"));
  plan = PlanOf("SELECT * FROM O JOIN R ON R.Id = O.Cust WHERE O.Id <= 3");
  EXPECT_TRUE(has(plan, "Optimized Join Ordering"));
  EXPECT_TRUE(has(plan, "The driver table is the R table (R)"));
  plan = PlanOf("SELECT * FROM O LEFT JOIN R ON R.Id = O.Cust");
  EXPECT_FALSE(has(plan, "Optimized Join Ordering"));
  EXPECT_EQ(Select("SELECT * FROM O LEFT JOIN R ON R.Id = O.Cust").Rows.size(), 4u);
}

// The driver is chosen over the counts the filters an index serves leave:
// a condition no index serves is applied after the join order.
TEST_F(JoinTest, TheDriverIsChosenOverWhatIndexFiltersLeave) {
  const auto has = [](const std::vector<std::string>& plan, const std::string& text) {
    return std::any_of(plan.begin(), plan.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  (void)Run("CREATE INDEX ByCust ON O (Cust)");
  struct TCase {
    std::string Sql;
    std::string Driver;
  };
  const std::vector<TCase> cases = {
      // O.Note: no index; O counts 4 rows when the order is chosen, R 2.
      {"SELECT O.Id, R.Label FROM O JOIN R ON R.Id = O.Cust WHERE O.Note = 'c'", "R"},
      // O.Id: the primary index leaves O 1 row.
      {"SELECT O.Id, R.Label FROM O JOIN R ON R.Id = O.Cust WHERE O.Id = 3", "O"},
  };
  for (const TCase& c : cases) {
    const std::vector<std::string> plan = PlanOf(c.Sql);
    const std::string driver = "The driver table is the " + c.Driver + " table (" + c.Driver + ")";
    EXPECT_TRUE(has(plan, driver)) << c.Sql;
    EXPECT_EQ(has(plan, "Optimized Join Ordering"), c.Driver == "R") << c.Sql;
    EXPECT_EQ(Sorted(c.Sql), (std::vector<TRow>{R({"3", "south"})})) << c.Sql;
  }
}

// An index of the driving table that gives the rows in ORDER BY order
// keeps the written join order; any other ORDER BY lets the smaller table
// drive.
TEST_F(JoinTest, AnOrderByTheDriverIndexServesKeepsTheWrittenOrder) {
  const auto has = [](const std::vector<std::string>& plan, const std::string& text) {
    return std::any_of(plan.begin(), plan.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  (void)Run("CREATE INDEX ByCust ON O (Cust)");
  struct TCase {
    std::string Order;
    bool Kept;  // O stays the driver, no ordering section
    std::vector<TRow> Rows;
  };
  const std::vector<TRow> byId = {R({"1", "1", "north", "1"}), R({"2", "1", "north", "1"}),
                                  R({"3", "2", "south", "2"})};
  const std::vector<TRow> byIdDown = {byId[2], byId[1], byId[0]};
  const std::vector<TCase> cases = {
      {"O.Id", true, byId},
      {"O.Cust, O.Id", false, byId},  // no index holds both
      {"O.Id DESC", false, byIdDown},
      {"R.Label DESC, O.Id", false, {byId[2], byId[0], byId[1]}},  // a column of the other table
      // R's primary index, but R is not the driver (and O's primary index
      // is on a field of the same number).
      {"R.Id", false, byId},
      {"O.Id + 0", false, byId},                // calculated
  };
  for (const TCase& c : cases) {
    const bool calculated = c.Order == "O.Id + 0";
    const std::string sql = std::string("SELECT O.Id, O.Cust, R.Label, R.Id") +
                            (calculated ? ", O.Id + 0 AS K" : "") +
                            " FROM O JOIN R ON R.Id = O.Cust ORDER BY " + (calculated ? "K" : c.Order);
    const std::vector<std::string> plan = PlanOf(sql);
    EXPECT_EQ(has(plan, "Join Ordering"), !c.Kept) << sql;
    EXPECT_EQ(has(plan, "The driver table is the R table (R)"), !c.Kept) << sql;
    std::vector<TRow> rows = Select(sql).Rows;
    if (calculated) {
      for (TRow& row : rows) row.pop_back();
    }
    EXPECT_EQ(rows, c.Rows) << sql;
  }
  // The plain column of the driver served by its own secondary index.
  const std::string sql = "SELECT O.Cust, R.Label FROM O JOIN R ON R.Id = O.Cust ORDER BY O.Cust";
  EXPECT_FALSE(has(PlanOf(sql), "Join Ordering"));
  EXPECT_EQ(Select(sql).Rows,
            (std::vector<TRow>{R({"1", "north"}), R({"1", "north"}), R({"2", "south"})}));
}

// A text longer than the joined column's characters equals none of its
// values, though its key, cut to the column, would meet one.
TEST_F(JoinTest, ALongerTextMeetsNoShorterIndexedColumn) {
  MakeTable("X", "Code VARCHAR(3)", {{"1", "ann"}, {"2", "dav"}, {"3", "bob"}});
  (void)Run("CREATE INDEX ByCode ON X (Code)");
  (void)Run("INSERT INTO C VALUES (5, 'dave', 10)");
  EXPECT_EQ(Sorted("SELECT C.Id, X.Id FROM C JOIN X ON X.Code = C.Name NOJOINOPTIMIZE"),
            (std::vector<TRow>{R({"1", "1"}), R({"2", "3"})}));
  EXPECT_EQ(Sorted("SELECT C.Id, X.Id FROM C LEFT JOIN X ON X.Code = C.Name WHERE C.Id = 5"),
            (std::vector<TRow>{R({"5", nullptr})}));
}

TEST_F(JoinTest, ErrorsOfJoinClauses) {
  struct TCase {
    std::string Sql;
    std::string Message;  // a part of the message
  };
  const std::vector<TCase> cases = {
      {"SELECT * FROM C FULL JOIN O ON O.Cust = C.Id", "Expected INNER, LEFT, or RIGHT"},
      {"SELECT * FROM C JOIN O ON 1 = 1", "JOIN clause expression for table O is invalid"},
      {"SELECT * FROM C JOIN O ON O.Cust = R.Id JOIN R ON R.Code = C.Region",
       "Table correlation name R in JOIN clause expression is invalid"},
      // O standing on NULLs could meet R through R.Id = 1: no tree of
      // links gives those rows.
      {"SELECT * FROM C LEFT JOIN O ON O.Cust = C.Id RIGHT JOIN R ON R.Code = O.Amount OR R.Id = 1",
       "Table correlation name R cannot be the target of a RIGHT OUTER JOIN that follows a LEFT OUTER JOIN"},
  };
  for (const TCase& c : cases) {
    const std::string message = SelectError(c.Sql);
    EXPECT_NE(message.find(c.Message), std::string::npos) << c.Sql << ": " << message;
  }
}

// UPDATE and DELETE over joins: the changed table keeps driving whatever
// the counts, a comparison that would make it a target turns the other
// table's link round instead, and a RIGHT OUTER JOIN onto its rows is
// refused.
TEST_F(JoinTest, ChangesOverJoinsKeepTheirTableDriving) {
  const auto has = [](const std::vector<std::string>& plan, const std::string& text) {
    return std::any_of(plan.begin(), plan.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  (void)Run("CREATE INDEX ByRegion ON C (Region)");
  // A SELECT lets the smaller R drive.
  EXPECT_TRUE(has(PlanOf("SELECT C.Id FROM C, R WHERE R.Code = C.Region"), "The driver table is the R table (R)"));
  std::vector<std::string> plan = PlanOf("UPDATE C SET Name = 'x' FROM C, R WHERE R.Code = C.Region");
  EXPECT_TRUE(has(plan, "The driver table is the C table (C)"));
  EXPECT_FALSE(has(plan, "Optimized Join Ordering"));
  EXPECT_EQ(Sorted("SELECT Id, Name FROM C"),
            (std::vector<TRow>{R({"1", "x"}), R({"2", "x"}), R({"3", "cy"}), R({"4", "x"})}));

  // O.Cust = R.Id links O to R; C.Id = R.Id would make C R's target in a
  // SELECT: here R's link turns round and C links to R.
  plan = PlanOf("DELETE FROM C, O, R WHERE O.Cust = R.Id AND C.Id = R.Id");
  EXPECT_TRUE(has(plan, "The driver table is the C table (C)"));
  EXPECT_TRUE(has(plan, "The C table (C) is joined to the R table (R) with the INNER JOIN expression:"));
  EXPECT_TRUE(has(plan, "The R table (R) is joined to the O table (O) with the INNER JOIN expression:"));
  EXPECT_EQ(Sorted("SELECT Id FROM C"), (std::vector<TRow>{R({"3"}), R({"4"})}));

  struct TCase {
    std::string Sql;
    std::string Message;
  };
  const std::vector<TCase> refused = {
      {"UPDATE C SET Region = 1 FROM C RIGHT OUTER JOIN O ON O.Cust = C.Id",
       "O table cannot be the target of a RIGHT OUTER JOIN"},
      {"DELETE FROM C JOIN R ON R.Code = C.Region RIGHT JOIN O ON O.Cust = R.Id",
       "O table cannot be the target of a RIGHT OUTER JOIN"},
  };
  for (const TCase& c : refused) {
    std::string message;
    try {
      (void)Run(c.Sql);
    } catch (const EKORVELEngineError& error) {
      message = error.ErrorMessage();
    }
    EXPECT_NE(message.find(c.Message), std::string::npos) << c.Sql << ": " << message;
  }
  EXPECT_EQ(Sorted("SELECT Id, Region FROM C"), (std::vector<TRow>{R({"3", "30"}), R({"4", "10"})}));
}

}  // namespace
}  // namespace korvel::testing
