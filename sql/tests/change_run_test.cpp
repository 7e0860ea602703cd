// A prepared INSERT, UPDATE or DELETE keeps the tables its first execution
// opened and runs again over them: random executions of several prepared
// changes, interleaved with other statements' writes, against a model of
// the table; the kept runs checked after every step.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sql/change_statement.h"
#include "sql/data_query.h"
#include "sql/tests/parameterised_statement.h"

namespace korvel::testing {
namespace {

class ChangeRunTest : public ParameterisedFixture {
 protected:
  // The rows of T as the model holds them (Id -> A).
  std::vector<TRow> Rows(const std::map<int, int>& model) {
    std::vector<TRow> rows;
    for (const auto& [id, a] : model) rows.push_back({std::to_string(id), std::to_string(a)});
    return rows;
  }

  static std::vector<TParamValue> Numbers(const std::vector<int>& values) {
    std::vector<TParamValue> out;
    for (const int value : values) out.push_back({false, std::to_string(value)});
    return out;
  }
};

struct TKeptChange {
  std::string Sql;
  int Params;
  bool KeepsRun;  // false: an IN sub-query makes a run per execution
};

TEST_F(ChangeRunTest, PreparedChangesRunAgainOverTheTablesTheyKeepAndAgreeWithAModel) {
  const TDiffRun run = DiffRun(20261561, 300);
  SCOPED_TRACE("KORVEL_SQL_DIFF_SEED=" + std::to_string(run.Seed));
  TRandomPick pick(run.Seed);
  (void)Run("CREATE TABLE T (Id INTEGER, A INTEGER, PRIMARY KEY (Id))");
  (void)Run("CREATE INDEX TA ON T (A)");
  (void)Run("CREATE TABLE U (Id INTEGER, K INTEGER, PRIMARY KEY (Id))");
  std::map<int, int> model;
  std::map<int, int> keys;  // U: Id -> K
  for (int id = 1; id <= 12; ++id) {
    keys[id] = id % 4;
    (void)Run("INSERT INTO U (Id, K) VALUES (" + std::to_string(id) + ", " + std::to_string(id % 4) + ")");
  }
  const std::vector<TKeptChange> shapes = {
      {"INSERT INTO T (Id, A) VALUES (?, ?)", 2, true},
      {"UPDATE T SET A = ? WHERE Id = ?", 2, true},
      {"UPDATE T SET A = A + 1 WHERE A BETWEEN ? AND ?", 2, true},
      {"DELETE FROM T WHERE Id = ?", 1, true},
      {"DELETE FROM T WHERE A > ? AND Id < ?", 2, true},
      {"UPDATE T SET A = 0 WHERE Id IN (SELECT Id FROM U WHERE K = ?)", 1, false},
  };
  std::vector<std::unique_ptr<TQueryStatement>> statements;
  std::vector<const TChangeRun*> runs(shapes.size(), nullptr);
  for (const TKeptChange& shape : shapes) statements.push_back(Prepared(shape.Sql));
  for (int step = 0; step < run.Count; ++step) {
    const std::size_t s = static_cast<std::size_t>(pick.Pick(static_cast<int>(shapes.size()) + 1));
    if (s == shapes.size()) {
      // Another statement's write between the executions: the kept runs
      // see it.
      const int id = pick.Between(1, 40);
      const int a = pick.Between(0, 20);
      (void)Run(model.count(id) != 0 ? "UPDATE T SET A = " + std::to_string(a) + " WHERE Id = " + std::to_string(id)
                                     : "INSERT INTO T (Id, A) VALUES (" + std::to_string(id) + ", " +
                                           std::to_string(a) + ")");
      model[id] = a;
    } else {
      std::vector<int> values;
      for (int p = 0; p < shapes[s].Params; ++p) values.push_back(pick.Between(0, 40));
      bool raised = false;
      try {
        statements[s]->ExecuteStatement(TOurParams(Numbers(values)).Params(), false);
      } catch (const EKORVELEngineError&) {
        raised = true;
      }
      int expected = 0;
      switch (s) {
        case 0:
          // A key already there is refused, the table as it was.
          if (model.count(values[0]) == 0) {
            model[values[0]] = values[1];
            expected = 1;
          }
          ASSERT_EQ(raised, expected == 0) << "step " << step;
          break;
        case 1:
          if (model.count(values[1]) != 0) {
            model[values[1]] = values[0];
            expected = 1;
          }
          break;
        case 2:
          for (auto& [id, a] : model) {
            if (a >= values[0] && a <= values[1]) {
              ++a;
              ++expected;
            }
          }
          break;
        case 3:
          expected = static_cast<int>(model.erase(values[0]));
          break;
        case 4:
          for (auto at = model.begin(); at != model.end();) {
            if (at->second > values[0] && at->first < values[1]) {
              at = model.erase(at);
              ++expected;
            } else {
              ++at;
            }
          }
          break;
        default:
          for (auto& [id, a] : model) {
            if (keys.count(id) != 0 && keys[id] == values[0]) {
              a = 0;
              ++expected;
            }
          }
          break;
      }
      if (s != 0) {
        ASSERT_FALSE(raised) << "step " << step << ": " << shapes[s].Sql;
      }
      if (!raised) {
        EXPECT_EQ(statements[s]->RowsAffected(), expected) << "step " << step << ": " << shapes[s].Sql;
      }
      const TChangeRun* kept = statements[s]->Query()->change->Run.get();
      if (shapes[s].KeepsRun) {
        ASSERT_NE(kept, nullptr) << shapes[s].Sql;
        // The first execution's run serves every later one.
        if (runs[s] == nullptr) runs[s] = kept;
        EXPECT_EQ(kept, runs[s]) << "step " << step << ": " << shapes[s].Sql;
      } else {
        EXPECT_EQ(kept, nullptr) << shapes[s].Sql;
      }
    }
    for (const auto& statement : statements) {
      if (statement->Query()->change->Run) statement->Query()->change->Run->CheckInvariants();
    }
    ASSERT_EQ(Select("SELECT Id, A FROM T ORDER BY Id").Rows, Rows(model)) << "step " << step;
  }
}

// What other statements do to a table a prepared change keeps open.
TEST_F(ChangeRunTest, TheTableAPreparedChangeKeepsStaysUsable) {
  (void)Run("CREATE TABLE T (Id INTEGER, A INTEGER, PRIMARY KEY (Id))");
  auto update = Prepared("UPDATE T SET A = ? WHERE Id = ?");
  auto insert = Prepared("INSERT INTO T (Id, A) VALUES (?, ?)");
  insert->ExecuteStatement(TOurParams(Numbers({1, 10})).Params(), false);
  update->ExecuteStatement(TOurParams(Numbers({11, 1})).Params(), false);
  EXPECT_EQ(update->RowsAffected(), 1);
  // Emptied by another statement, then filled again.
  (void)Run("DELETE FROM T");
  update->ExecuteStatement(TOurParams(Numbers({12, 1})).Params(), false);
  EXPECT_EQ(update->RowsAffected(), 0);
  insert->ExecuteStatement(TOurParams(Numbers({1, 20})).Params(), false);
  update->ExecuteStatement(TOurParams(Numbers({21, 1})).Params(), false);
  EXPECT_EQ(update->RowsAffected(), 1);
  EXPECT_EQ(Select("SELECT Id, A FROM T").Rows, (std::vector<TRow>{{"1", "21"}}));
}

// Statements of the session that need the table alone run while prepared
// changes keep it open: the changes let it go, and their next execution
// opens the table as it then stands.
TEST_F(ChangeRunTest, StatementsThatNeedTheTableAloneRunWhilePreparedChangesKeepIt) {
  struct TCase {
    std::string Statement;
    // The table's rows afterwards, once the update (A = 5 WHERE Id = 1)
    // ran again.
    std::vector<TRow> Rows;
    std::vector<std::string> Column;  // the names of T's columns then
  };
  const std::vector<TCase> cases = {
      {"ALTER TABLE T ADD B INTEGER", {{"1", "5", std::nullopt}, {"2", "2", std::nullopt}}, {"Id", "A", "B"}},
      // The columns move: the update's planned column goes with its name.
      {"ALTER TABLE T ADD B INTEGER AT 1", {{std::nullopt, "1", "5"}, {std::nullopt, "2", "2"}}, {"B", "Id", "A"}},
      {"CREATE INDEX TA ON T (A)", {{"1", "5"}, {"2", "2"}}, {"Id", "A"}},
      {"EMPTY TABLE T", {}, {"Id", "A"}},
      {"DROP TABLE T", {}, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Statement);
    (void)Run("CREATE TABLE T (Id INTEGER, A INTEGER, PRIMARY KEY (Id))");
    (void)Run("INSERT INTO T (Id, A) VALUES (1, 1)");
    (void)Run("INSERT INTO T (Id, A) VALUES (2, 2)");
    auto update = Prepared("UPDATE T SET A = ? WHERE Id = ?");
    auto remove = Prepared("DELETE FROM T WHERE Id = ?");
    update->ExecuteStatement(TOurParams(Numbers({3, 1})).Params(), false);
    remove->ExecuteStatement(TOurParams(Numbers({9})).Params(), false);
    ASSERT_NE(update->Query()->change->Run, nullptr);
    ASSERT_NO_THROW((void)Run(c.Statement));
    EXPECT_EQ(update->Query()->change->Run, nullptr);
    EXPECT_EQ(remove->Query()->change->Run, nullptr);
    if (c.Column.empty()) {
      // The table is gone: the next execution says so.
      EXPECT_THROW(update->ExecuteStatement(TOurParams(Numbers({5, 1})).Params(), false), EKORVELEngineError);
      continue;
    }
    update->ExecuteStatement(TOurParams(Numbers({5, 1})).Params(), false);
    update->Query()->change->Run->CheckInvariants();
    const TSelectResult result = Select("SELECT * FROM T ORDER BY Id");
    EXPECT_EQ(result.Rows, c.Rows);
    EXPECT_EQ(result.Names, c.Column);
    update.reset();
    remove.reset();
    (void)Run("DROP TABLE T");
  }
}

}  // namespace
}  // namespace korvel::testing
