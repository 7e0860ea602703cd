// IN and NOT IN sub-queries: the rows they select over one table and over
// joins, live and canned, with the nested result made again on each
// execution; and the filter a correlation comparison becomes on the
// nested result, whose operator must turn round with its operands.

#include <algorithm>
#include <functional>

#include "cursor/core/data_cursor.h"
#include "cursor/filters/filter.h"
#include "expressions/expression_codes.h"
#include "foundation/native_value.h"
#include "sql/sub_query.h"
#include "sql/tests/select_test_support.h"

namespace korvel::testing {
namespace {

class SubQueryTest : public SelectFixture {
 protected:
  SubQueryTest() {
    std::vector<TRow> rows;
    for (int id = 1; id <= 10; ++id) rows.push_back({std::to_string(id), std::to_string(id % 4)});
    MakeTable("T", "G INTEGER", rows);
    MakeTable("K", "Want INTEGER", {{"1", "2"}, {"2", "5"}, {"3", "9"}, {"4", "40"}});
  }

  std::vector<std::string> Ids(const std::string& sql, bool live = false) {
    std::vector<std::string> ids;
    for (const TRow& row : Select(sql, live).Rows) ids.push_back(row[0].value_or("NULL"));
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

TEST_F(SubQueryTest, InAndNotInSelectTheirRows) {
  struct TCase {
    std::string Sql;
    std::vector<std::string> Ids;
  };
  const std::vector<TCase> cases = {
      {"SELECT Id FROM T WHERE Id IN (SELECT Want FROM K)", {"2", "5", "9"}},
      {"SELECT Id FROM T WHERE Id NOT IN (SELECT Want FROM K)", {"1", "10", "3", "4", "6", "7", "8"}},
      {"SELECT Id FROM T WHERE Id IN (SELECT Want FROM K WHERE Want > 4) AND G = 1", {"5", "9"}},
      {"SELECT Id FROM T WHERE G IN (SELECT Want FROM K)", {"10", "2", "6"}},
      {"SELECT Id FROM T WHERE Id IN (SELECT Want FROM K WHERE Want > 100)", {}},
      {"SELECT T.Id FROM T, K WHERE K.Want = T.Id AND T.G IN (SELECT Id FROM K WHERE Id < 3)",
       {"2", "5", "9"}},
      {"SELECT Id FROM T WHERE Id IN (SELECT Want FROM K WHERE Want IN (SELECT Id FROM T WHERE G = 1))",
       {"5", "9"}},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(Ids(c.Sql), c.Ids) << c.Sql;
    EXPECT_EQ(Ids(c.Sql, true), c.Ids) << c.Sql << " (live asked)";
  }
}

TEST_F(SubQueryTest, TheNestedResultIsMadeAgainOnEachExecution) {
  auto statement = Prepared("SELECT Id FROM T WHERE Id IN (SELECT Want FROM K)");
  statement->ExecuteStatement({}, false);
  EXPECT_EQ(ReadResult(*statement).Rows.size(), 3u);
  (void)Run("INSERT INTO K VALUES (5, 1)");
  statement->ExecuteStatement({}, false);
  EXPECT_EQ(ReadResult(*statement).Rows.size(), 4u);
}

// Each execution's nested result holds that execution's rows only, for
// texts (looked up through a filter on the result), numbers and DISTINCT
// blocks alike, also when the last one had more rows or none.
TEST_F(SubQueryTest, EachNestedRunHoldsItsOwnRowsOnly) {
  MakeTable("L", "Name VARCHAR(8)", {{"1", "ab"}, {"2", "abc"}, {"3", "cd"}, {"4", "ef"}});
  MakeTable("M", "Short VARCHAR(3), N INTEGER", {{"1", "ab", "1"}, {"2", "cd", "3"}});
  struct TCase {
    std::string Sql;
    std::vector<std::vector<std::string>> Ids;  // after each change of M
  };
  const std::vector<TCase> cases = {
      {"SELECT Id FROM L WHERE Name IN (SELECT Short FROM M)", {{"1", "3"}, {"4"}, {}, {"2", "4"}}},
      {"SELECT Id FROM L WHERE Name NOT IN (SELECT Short FROM M)", {{"2", "4"}, {"1", "2", "3"}, {"1", "2", "3", "4"},
                                                                   {"1", "3"}}},
      {"SELECT Id FROM L WHERE Id IN (SELECT N FROM M)", {{"1", "3"}, {"4"}, {}, {"2", "4"}}},
      {"SELECT Id FROM L WHERE Id IN (SELECT DISTINCT N FROM M)", {{"1", "3"}, {"4"}, {}, {"2", "4"}}},
  };
  const std::vector<std::string> changes = {"DELETE FROM M", "INSERT INTO M VALUES (3, 'ef', 4)",
                                            "DELETE FROM M", "INSERT INTO M VALUES (4, 'abc', 2)",
                                            "INSERT INTO M VALUES (5, 'ef', 4)", "INSERT INTO M VALUES (6, 'ef', 4)"};
  for (const TCase& c : cases) {
    auto statement = Prepared(c.Sql);
    const auto ids = [&] {
      statement->ExecuteStatement({}, false);
      std::vector<std::string> got;
      for (const TRow& row : ReadResult(*statement).Rows) got.push_back(row[0].value_or("NULL"));
      std::sort(got.begin(), got.end());
      return got;
    };
    EXPECT_EQ(ids(), c.Ids[0]) << c.Sql;
    (void)Run(changes[0]);
    (void)Run(changes[1]);
    EXPECT_EQ(ids(), c.Ids[1]) << c.Sql;
    (void)Run(changes[2]);
    EXPECT_EQ(ids(), c.Ids[2]) << c.Sql;
    for (std::size_t i = 3; i < changes.size(); ++i) (void)Run(changes[i]);
    EXPECT_EQ(ids(), c.Ids[3]) << c.Sql;
    // M as it was for the next statement.
    (void)Run("DELETE FROM M");
    (void)Run("INSERT INTO M VALUES (1, 'ab', 1)");
    (void)Run("INSERT INTO M VALUES (2, 'cd', 3)");
  }
}

TEST_F(SubQueryTest, ThePlanShowsTheSubQuerySection) {
  auto statement = Prepared("SELECT Id FROM T WHERE Id IN (SELECT Want FROM K)");
  statement->ExecuteStatement({}, true);
  const std::vector<std::string>& plan = statement->Plan();
  const auto at = [&](const std::string& line) {
    return std::find(plan.begin(), plan.end(), line) - plan.begin();
  };
  ASSERT_LT(at("Sub-Query Execution"), static_cast<std::ptrdiff_t>(plan.size()));
  // The nested section comes before the statement's own result.
  EXPECT_LT(at("Sub-Query Execution"), static_cast<std::ptrdiff_t>(
                                             std::find(plan.rbegin(), plan.rend(), "Result Set Generation").base() -
                                             plan.begin()));
}

// UPDATE and DELETE take IN and NOT IN sub-queries in their WHERE, over one
// table (the primary key answering the nested values) and over a join.
TEST_F(SubQueryTest, UpdateAndDeleteSelectTheirRowsThroughSubQueries) {
  EXPECT_EQ(Run("UPDATE T SET G = 7 WHERE Id IN (SELECT Want FROM K)")->RowsAffected(), 3);
  EXPECT_EQ(Ids("SELECT Id FROM T WHERE G = 7"), (std::vector<std::string>{"2", "5", "9"}));
  // G of 1..4 is 1, 7, 3, 0: the rows 2 and 4 go.
  EXPECT_EQ(Run("DELETE FROM T WHERE G NOT IN (SELECT Id FROM K) AND Id < 5")->RowsAffected(), 2);
  EXPECT_EQ(Ids("SELECT Id FROM T WHERE Id < 5"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(Run("DELETE FROM T, K WHERE K.Want = T.Id AND T.Id IN (SELECT Want FROM K WHERE Want > 4)")
                ->RowsAffected(),
            2);
  EXPECT_EQ(Ids("SELECT Id FROM T WHERE G = 7"), (std::vector<std::string>{}));
}

// Numbers meet by exact value whatever their types (a float 2.5 equals no
// integer, 2^53 + 1 is not the float 2^53), NULL meets NULL, and a column
// of another type than the nested result's takes only the values it can
// hold: the same rows whether the tested column is indexed (the nested
// values become keys) or not (each row is looked up in them).
TEST_F(SubQueryTest, NumbersMeetByExactValueIndexedOrNot) {
  MakeTable("N", "S SMALLINT, F FLOAT, L LARGEINT",
            {{"1", "2", "2.0", "2"},
             {"2", "3", "2.5", "3000000000"},
             {"3", "-1", "0.1", "-1"},
             {"4", std::nullopt, std::nullopt, std::nullopt},
             {"5", "7", "9007199254740992.0", "9007199254740993"}});
  MakeTable("Q", "X FLOAT",
            {{"1", "2.0"}, {"2", "2.5"}, {"3", "3000000000.0"}, {"4", "0.1"}, {"5", "70000.0"},
             {"6", "9007199254740992.0"}});
  MakeTable("R", "B LARGEINT",
            {{"1", "9007199254740992"}, {"2", "3000000000"}, {"3", "-1"}, {"4", "65538"}, {"5", "9007199254740993"}});
  MakeTable("P", "V INTEGER", {{"1", "2"}, {"2", std::nullopt}});
  struct TCase {
    std::string Sql;
    std::vector<std::string> Ids;
  };
  const std::vector<TCase> cases = {
      {"SELECT Id FROM N WHERE S IN (SELECT X FROM Q)", {"1"}},
      {"SELECT Id FROM N WHERE S NOT IN (SELECT X FROM Q)", {"2", "3", "4", "5"}},
      {"SELECT Id FROM N WHERE F IN (SELECT X FROM Q)", {"1", "2", "3", "5"}},
      {"SELECT Id FROM N WHERE L IN (SELECT X FROM Q)", {"1", "2"}},
      {"SELECT Id FROM N WHERE L IN (SELECT B FROM R)", {"2", "3", "5"}},
      {"SELECT Id FROM N WHERE F IN (SELECT B FROM R)", {"5"}},
      {"SELECT Id FROM N WHERE F IN (SELECT B FROM R WHERE B > 9007199254740992)", {}},
      {"SELECT Id FROM N WHERE L IN (SELECT B FROM R WHERE B > 9007199254740992)", {"5"}},
      {"SELECT Id FROM N WHERE S IN (SELECT X FROM Q WHERE X > 2.1)", {}},
      {"SELECT Id FROM N WHERE L IN (SELECT X FROM Q WHERE X > 2.1)", {"2"}},
      {"SELECT Id FROM N WHERE S IN (SELECT B FROM R)", {"3"}},
      {"SELECT Id FROM N WHERE S IN (SELECT V FROM P)", {"1", "4"}},
      {"SELECT Id FROM N WHERE L NOT IN (SELECT V FROM P)", {"2", "3", "5"}},
      {"SELECT Id FROM N WHERE S IN (SELECT X FROM Q WHERE X > 100.0)", {}},
      {"SELECT Id FROM N WHERE Id IN (SELECT X FROM Q) OR S IN (SELECT V FROM P)", {"1", "2", "4"}},
  };
  for (int indexed = 0; indexed < 2; ++indexed) {
    if (indexed == 1) {
      for (const char* column : {"S", "F", "L"}) {
        (void)Run(std::string("CREATE INDEX By") + column + " ON N (" + column + ")");
      }
    }
    for (const TCase& c : cases) {
      EXPECT_EQ(Ids(c.Sql), c.Ids) << c.Sql << (indexed ? " (indexed)" : "");
    }
  }
}

// Over an indexed column the nested values are looked up as keys: the
// plan shows the condition as written, answered by the index.
TEST_F(SubQueryTest, AnIndexedColumnTakesTheNestedValuesAsKeys) {
  auto statement = Prepared("SELECT Id FROM T WHERE Id IN (SELECT Want FROM K) AND G = 1");
  statement->ExecuteStatement({}, true);
  const std::vector<std::string>& plan = statement->Plan();
  std::string text;
  for (const std::string& line : plan) text += line + "\n";
  EXPECT_NE(text.find("is OPTIMIZED, covers 3 rows or index keys"), std::string::npos) << text;
  // The condition as written, not the list it became.
  EXPECT_NE(text.find("Id IN SELECT Want FROM K\n"), std::string::npos) << text;
  EXPECT_EQ(ReadResult(*statement).Rows.size(), 2u);
}

// "5 < inner" over the nested result keeps the rows whose first column is
// above 5: the operands change places and the operator turns round.
TEST_F(SubQueryTest, ACorrelationComparisonMirrorsItsOperator) {
  struct TCase {
    TExpCode Op;
    std::int32_t Visible;  // of the values 1..10
  };
  const std::vector<TCase> cases = {
      {ocLess, 5}, {ocGreater, 4}, {ocLessOrEqual, 6}, {ocGreaterOrEqual, 5}, {ocEqual, 1}, {ocNotEqual, 9}};
  for (const TCase& c : cases) {
    TDataCursor cursor(*directory_);
    cursor.SetTableName("T");
    cursor.OpenCursor();
    TExpTokenPtr condition = NewExpToken(nkBinaryOperator, c.Op, "");
    condition->DataType = dtBoolean;
    condition->SetSize(2);
    TExpTokenPtr outer = NewExpToken(nkConstantValue, 0, "5");
    outer->SetIntegerValue(5);
    TExpTokenPtr holder = NewExpToken(nkColumnName, 0, "");
    // The holder names some nested block; only its first column is read.
    struct TNested final : TQueryBlock {
    } nested;
    holder->Query = &nested;
    condition->SetLeft(std::move(outer));
    condition->SetRight(std::move(holder));
    std::vector<TExpToken*> constants;
    TExpTokenPtr tree = BuildSubQueryFilter(*condition, cursor, constants);
    ASSERT_EQ(constants.size(), 1u);
    TFilter* filter = cursor.AddFilter(nullptr, "", true, false, false, false, nullptr, true, tree.release());
    cursor.ActivateFilter(filter);
    EXPECT_EQ(cursor.VisibleRecordCount(), c.Visible) << static_cast<int>(c.Op);
  }
}

// NOT, AND and OR over such comparisons stay logical operators over the
// converted comparisons, each comparison turned round on its own.
TEST_F(SubQueryTest, LogicalOperatorsOverCorrelationComparisonsKeepTheirMeaning) {
  struct TNested final : TQueryBlock {
  } nested;
  // "outer op inner" with the outer value a constant.
  const auto comparison = [&](TExpCode op, std::int32_t outer) {
    TExpTokenPtr node = NewExpToken(nkBinaryOperator, op, "");
    node->DataType = dtBoolean;
    node->SetSize(2);
    TExpTokenPtr value = NewExpToken(nkConstantValue, 0, std::to_string(outer));
    value->SetIntegerValue(outer);
    TExpTokenPtr holder = NewExpToken(nkColumnName, 0, "");
    holder->Query = &nested;
    node->SetLeft(std::move(value));
    node->SetRight(std::move(holder));
    return node;
  };
  const auto logical = [](TExpNodeKind kind, TExpCode code, TExpTokenPtr left, TExpTokenPtr right) {
    TExpTokenPtr node = NewExpToken(kind, code, "");
    node->DataType = dtBoolean;
    node->SetSize(2);
    node->SetLeft(std::move(left));
    if (right) node->SetRight(std::move(right));
    return node;
  };
  struct TCase {
    std::string Shown;
    std::function<TExpTokenPtr()> Make;
    std::int32_t Constants;
    std::int32_t Visible;  // of the values 1..10
  };
  const std::vector<TCase> cases = {
      {"NOT (5 < inner)",
       [&] { return logical(nkUnaryOperator, ocNot, comparison(ocLess, 5), nullptr); }, 1, 5},
      {"5 < inner AND 8 > inner",
       [&] {
         return logical(nkBinaryOperator, ocAnd, comparison(ocLess, 5), comparison(ocGreater, 8));
       },
       2, 2},
      {"2 > inner OR 9 < inner",
       [&] {
         return logical(nkBinaryOperator, ocOr, comparison(ocGreater, 2), comparison(ocLess, 9));
       },
       2, 2},
      {"NOT (3 < inner AND NOT (7 < inner))",
       [&] {
         return logical(nkUnaryOperator, ocNot,
                        logical(nkBinaryOperator, ocAnd, comparison(ocLess, 3),
                                logical(nkUnaryOperator, ocNot, comparison(ocLess, 7), nullptr)),
                        nullptr);
       },
       2, 6},
  };
  for (const TCase& c : cases) {
    TDataCursor cursor(*directory_);
    cursor.SetTableName("T");
    cursor.OpenCursor();
    TExpTokenPtr condition = c.Make();
    std::vector<TExpToken*> constants;
    TExpTokenPtr tree = BuildSubQueryFilter(*condition, cursor, constants);
    EXPECT_EQ(static_cast<std::int32_t>(constants.size()), c.Constants) << c.Shown;
    TFilter* filter = cursor.AddFilter(nullptr, "", true, false, false, false, nullptr, true, tree.release());
    cursor.ActivateFilter(filter);
    EXPECT_EQ(cursor.VisibleRecordCount(), c.Visible) << c.Shown;
  }
}

// A nested block may name the columns of the blocks around it: by table
// name or unqualified, its own names winning; its result follows the
// current outer row (over one table, over a join, from two levels in, and
// in a calculated column), the same whether the columns are indexed.
// T: Id 1..10, G = Id % 4; K: Id 1..4, Want 2, 5, 9, 40; texts in W.
TEST_F(SubQueryTest, ACorrelatedBlockFollowsTheOuterRow) {
  MakeTable("W", "Name VARCHAR(8), G INTEGER",
            {{"1", "ab", "1"}, {"2", "ab", "1"}, {"3", "ab", "2"}, {"4", "cd", "2"}, {"5", "cd", "2"}, {"6", "ef", "1"}});
  struct TCase {
    std::string Sql;
    std::vector<std::string> Ids;
    // Run again with the indexes (where they change how the rows are read).
    bool Indexed = true;
  };
  const std::vector<TCase> cases = {
      // The K ids whose Want is above the row's Id.
      {"SELECT Id FROM T WHERE G IN (SELECT Id FROM K WHERE Want > T.Id)", {"1", "2", "3", "7"}},
      {"SELECT Id FROM T WHERE G NOT IN (SELECT Id FROM K WHERE Want > T.Id)", {"10", "4", "5", "6", "8", "9"}, false},
      {"SELECT Id FROM T WHERE G IN (SELECT Id FROM K WHERE T.Id < Want)", {"1", "2", "3", "7"}, false},
      {"SELECT Id FROM T WHERE G IN (SELECT Id FROM K WHERE Want > T.Id) AND Id > 2", {"3", "7"}, false},
      {"SELECT Id FROM T WHERE Id > 2 AND (Id = 4 OR G IN (SELECT Id FROM K WHERE Want > T.Id))",
       {"3", "4", "7"}},
      // Unqualified: Id is K's own, G only the outer row's.
      {"SELECT Id FROM T WHERE Id IN (SELECT Want FROM K WHERE Id > G)", {"5", "9"}},
      // A grouped nested block: how many K ids lie above the row's G.
      {"SELECT Id FROM T WHERE Id IN (SELECT COUNT(*) FROM K WHERE Id > G)", {"2", "4"}, false},
      // K named T: T.Id is the nested block's (Want of K 1 and 2).
      {"SELECT Id FROM T WHERE Id IN (SELECT Want FROM K T WHERE T.Id < 3)", {"2", "5"}},
      // The outer column in a calculated column of the nested result.
      {"SELECT Id FROM T WHERE Id IN (SELECT Want - G FROM K WHERE Id = G)", {"1"}, false},
      // Over a join: K's Want of the joined row.
      {"SELECT T.Id FROM T, K WHERE K.Id = T.G AND T.Id IN (SELECT Want FROM K X WHERE X.Want > K.Want)",
       {"5", "9"}},
      {"SELECT T.Id FROM T INNER JOIN K ON K.Id = T.G WHERE T.Id IN (SELECT Want FROM K X WHERE X.Id > T.G)",
       {"5", "9"}},
      // From two levels in: the middle block follows the outer row too.
      {"SELECT Id FROM T WHERE Id IN (SELECT Want FROM K WHERE Id IN (SELECT Id FROM K Y WHERE Y.Id > T.G))",
       {"5", "9"}},
      // Texts: a name another row of the same group holds too.
      {"SELECT Id FROM W WHERE Name IN (SELECT Name FROM W X WHERE X.G = W.G AND X.Id <> W.Id)",
       {"1", "2", "4", "5"}},
      {"SELECT Id FROM W WHERE Name NOT IN (SELECT Name FROM W X WHERE X.G = W.G AND X.Id <> W.Id)", {"3", "6"}},
      // Outer values met again after others (G repeats every fourth row).
      {"SELECT Id FROM T WHERE G IN (SELECT Id FROM K WHERE Want > G + 1)", {"10", "2", "3", "6", "7"}},
      // A plain column of the outer row in the nested select list.
      {"SELECT Id FROM T WHERE G IN (SELECT T.G FROM K WHERE Want = T.Id)", {"2", "5", "9"}},
      {"SELECT Id FROM T WHERE 1 IN (SELECT G FROM K WHERE Id = 1)", {"1", "5", "9"}},
      // A set operation: the block joined by UNION names the outer row.
      {"SELECT Id FROM T WHERE Id IN (SELECT Want FROM K WHERE Id < 3 UNION SELECT Want + 1 FROM K WHERE "
       "Want + 1 = T.Id)",
       {"10", "2", "3", "5", "6"}},
      {"SELECT Id FROM T WHERE Id IN (SELECT Want FROM K WHERE Want < T.Id UNION SELECT Id FROM K WHERE Id = "
       "T.G)",
       {"1", "2", "3"}},
      // HAVING of a grouped nested block.
      {"SELECT Id FROM T WHERE Id IN (SELECT Want, COUNT(*) FROM K GROUP BY Want HAVING COUNT(*) > T.G - 1)",
       {"5", "9"},
       false},
      {"SELECT Id FROM T WHERE Id IN (SELECT Want FROM K GROUP BY Want HAVING Want > G + 3)", {"5", "9"}},
      // A block that names no outer column stays as it was.
      {"SELECT Id FROM T WHERE Id IN (SELECT Want FROM K WHERE Want < 10) AND G IN (SELECT Id FROM K WHERE "
       "Want > T.Id)",
       {"2"}},
  };
  for (int indexed = 0; indexed < 2; ++indexed) {
    if (indexed == 1) {
      (void)Run("CREATE INDEX ByG ON T (G)");
      (void)Run("CREATE INDEX ByWant ON K (Want)");
      (void)Run("CREATE INDEX ByName ON W (Name)");
    }
    for (const TCase& c : cases) {
      if (indexed == 1 && !c.Indexed) continue;
      EXPECT_EQ(Ids(c.Sql), c.Ids) << c.Sql << (indexed ? " (indexed)" : "");
    }
  }
}

// A name that neither the nested block nor any block around it has fails
// as an unknown column of a single block does.
TEST_F(SubQueryTest, AnUnknownNameInANestedBlockFailsAsBefore) {
  const std::string plain = SelectError("SELECT Id FROM K WHERE Z.Id = 1");
  ASSERT_FALSE(plain.empty());
  for (const std::string& sql :
       {std::string("SELECT Id FROM T WHERE Id IN (SELECT Want FROM K WHERE Z.Id = 1)"),
        std::string("SELECT Id FROM T WHERE Id IN (SELECT Want FROM K WHERE T.Nope = 1)"),
        std::string("SELECT Id FROM T WHERE Id IN (SELECT Nope FROM K)"),
        std::string("SELECT Id FROM T WHERE Id IN (SELECT Z.G FROM K)"),
        std::string("SELECT Id FROM T WHERE Id IN (SELECT Want FROM K GROUP BY Want HAVING Nope > 1)"),
        std::string("SELECT Id FROM T WHERE Id IN (SELECT Want FROM K UNION SELECT Id FROM K WHERE Nope = 1)")}) {
    const std::string error = SelectError(sql);
    EXPECT_FALSE(error.empty()) << sql;
    EXPECT_EQ(error.substr(0, plain.find(' ')), plain.substr(0, plain.find(' '))) << sql << ": " << error;
  }
}

// The correlated condition is tested per outer row, and the nested
// block's sections appear once, not once per outer row.
TEST_F(SubQueryTest, TheCorrelatedPlanShowsTheNestedSectionsOnce) {
  auto statement = Prepared("SELECT Id FROM T WHERE G IN (SELECT Id FROM K WHERE Want > T.Id)");
  statement->ExecuteStatement({}, true);
  const std::vector<std::string>& plan = statement->Plan();
  std::string text;
  for (const std::string& line : plan) text += line + "\n";
  EXPECT_EQ(std::count(plan.begin(), plan.end(), "Sub-Query Execution"), 1) << text;
  // The statement's own and the nested block's: two, whatever the rows.
  EXPECT_EQ(std::count(plan.begin(), plan.end(), "Tables Involved"), 2) << text;
  EXPECT_NE(text.find("is UN-OPTIMIZED and will be applied to each candidate row"), std::string::npos) << text;
  EXPECT_EQ(ReadResult(*statement).Rows.size(), 4u);
  // Again, with new rows for the outer block.
  (void)Run("INSERT INTO T VALUES (11, 3)");
  statement->ExecuteStatement({}, true);
  EXPECT_EQ(ReadResult(*statement).Rows.size(), 4u);
  EXPECT_EQ(std::count(statement->Plan().begin(), statement->Plan().end(), "Sub-Query Execution"), 1);
  // From two levels in: the innermost block's sections do not come again
  // for more outer rows either.
  const auto sections = [&] {
    auto nested = Prepared(
        "SELECT Id FROM T WHERE Id IN (SELECT Want FROM K WHERE Id IN (SELECT Id FROM K Y WHERE Y.Id > T.G))");
    nested->ExecuteStatement({}, true);
    return std::count(nested->Plan().begin(), nested->Plan().end(), "Sub-Query Execution");
  };
  const auto before = sections();
  EXPECT_GE(before, 2);
  // New G values: the middle block runs again for each.
  for (int id = 12; id <= 16; ++id) (void)Run("INSERT INTO T VALUES (" + std::to_string(id) + ", " + std::to_string(id - 8) + ")");
  EXPECT_EQ(sections(), before);
}

// UPDATE and DELETE choose their rows through correlated blocks, also over
// the table they change (the rows are chosen before any is changed).
TEST_F(SubQueryTest, UpdateAndDeleteChooseRowsThroughCorrelatedBlocks) {
  auto update = Run("UPDATE T SET G = 7 WHERE Id IN (SELECT Want FROM K WHERE Id > T.G)");
  EXPECT_EQ(update->RowsAffected(), 2);
  // The statement's plan is gone: its nested block names none.
  for (const auto& block : update->Query()->subQueries) {
    ASSERT_TRUE(block->selectRun);
    EXPECT_EQ(block->selectRun->Outer, nullptr);
    block->selectRun->CheckInvariants();
  }
  EXPECT_EQ(Ids("SELECT Id FROM T WHERE G = 7"), (std::vector<std::string>{"5", "9"}));
  // Rows with a later row of the same G: 2, 3, 4, 5 and 6 (5 and 9 hold 7).
  EXPECT_EQ(Run("DELETE FROM T WHERE G IN (SELECT G FROM T X WHERE X.Id > T.Id)")->RowsAffected(), 5);
  EXPECT_EQ(Ids("SELECT Id FROM T"), (std::vector<std::string>{"1", "10", "7", "8", "9"}));
  // Joined rows 1-K1, 7-K3, 10-K2: only 10 is the Want of a lower K (2) plus 8.
  EXPECT_EQ(Run("DELETE FROM T, K WHERE K.Id = T.G AND T.Id IN (SELECT Want + 8 FROM K X WHERE X.Id < K.Id)")
                ->RowsAffected(),
            1);
  EXPECT_EQ(Ids("SELECT Id FROM T"), (std::vector<std::string>{"1", "7", "8", "9"}));
  // A block joined by UNION names the row being changed (G: 1, 3, 0, 7);
  // it too forgets the statement's plan.
  auto joined = Run("UPDATE T SET G = 5 WHERE Id IN (SELECT Want FROM K WHERE Id = 3 UNION SELECT Id FROM K WHERE "
                    "Id = T.G)");
  EXPECT_EQ(joined->RowsAffected(), 2);
  for (const auto& block : joined->Query()->subQueries) {
    ASSERT_EQ(block->setOperationBlocks.size(), 1u);
    for (const auto& second : block->setOperationBlocks) {
      ASSERT_TRUE(second->selectRun);
      EXPECT_EQ(second->selectRun->Outer, nullptr);
      second->selectRun->CheckInvariants();
    }
  }
  EXPECT_EQ(Ids("SELECT Id FROM T WHERE G = 5"), (std::vector<std::string>{"1", "9"}));
}

// Texts meet by their whole value: a longer text is not the shorter one
// it begins with (whatever the nested column's size), case counts, and
// NULL meets no text (as with numbers, NOT IN then holds); the same
// whether the tested column is indexed or not.
TEST_F(SubQueryTest, TextsMeetByTheirWholeValue) {
  MakeTable("L", "Name VARCHAR(8)", {{"1", "ab"}, {"2", "abc"}, {"3", "AB"}, {"4", "abcdefgh"}, {"5", std::nullopt},
                                     {"6", "cd"}});
  MakeTable("M", "Short VARCHAR(2)", {{"1", "ab"}, {"2", "cd"}, {"3", "ef"}});
  struct TCase {
    std::string Sql;
    std::vector<std::string> Ids;
  };
  const std::vector<TCase> cases = {
      {"SELECT Id FROM L WHERE Name IN (SELECT Short FROM M)", {"1", "6"}},
      {"SELECT Id FROM L WHERE Name NOT IN (SELECT Short FROM M)", {"2", "3", "4", "5"}},
      {"SELECT Id FROM L WHERE Name IN (SELECT Short FROM M WHERE Short > 'b')", {"6"}},
      {"SELECT Id FROM M WHERE Short IN (SELECT Name FROM L)", {"1", "2"}},
      {"SELECT Id FROM M WHERE Short NOT IN (SELECT Name FROM L)", {"3"}},
      {"SELECT Id FROM L WHERE UPPER(Name) IN (SELECT UPPER(Short) FROM M)", {"1", "3", "6"}},
      // Correlated: the nested texts of the same Id or below.
      {"SELECT Id FROM L WHERE Name IN (SELECT Short FROM M WHERE M.Id <= L.Id)", {"1", "6"}},
      {"SELECT Id FROM M WHERE Short IN (SELECT Name FROM L WHERE L.Id <= M.Id * 3)", {"1", "2"}},
  };
  for (int indexed = 0; indexed < 2; ++indexed) {
    if (indexed == 1) (void)Run("CREATE INDEX ByName ON L (Name)");
    for (const TCase& c : cases) {
      EXPECT_EQ(Ids(c.Sql), c.Ids) << c.Sql << (indexed ? " (indexed)" : "");
    }
  }
}

}  // namespace
}  // namespace korvel::testing
