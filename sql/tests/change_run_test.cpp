// A prepared INSERT, UPDATE or DELETE keeps the tables its first execution
// opened and runs again over them: random executions of several prepared
// changes, interleaved with other statements' writes, against a model of
// the table; the kept runs checked after every step.

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "foundation/error_codes.h"
#include "sql/change_statement.h"
#include "sql/data_query.h"
#include "sql/tests/parameterised_statement.h"
#include "storage/session/database_resolver.h"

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

// The rights a prepared statement needs are asked of the session on every
// execution: one taken away between executions stops the next one before
// it changes anything, and one given back lets it run again. A table
// dropped and made again between executions is the one the next finds.
TEST_F(ChangeRunTest, APreparedStatementSeesRightsAndTablesChangeBetweenExecutions) {
  struct TAsked {
    std::vector<std::uint32_t> Rights;
    std::uint32_t Refused = kNoRightCheck;
  } asked;
  session_->SetDatabaseRightCheckHandler(
      {[](void* data, TDataDirectory&, std::uint32_t right, bool& granted) {
         auto* a = static_cast<TAsked*>(data);
         a->Rights.push_back(right);
         granted = right != a->Refused;
       },
       &asked});
  (void)Run("CREATE TABLE T (Id INTEGER, A INTEGER, PRIMARY KEY (Id))");
  struct TCase {
    std::string Sql;
    std::uint32_t Right;
    std::vector<int> Params;
  };
  // Each case runs on a table holding (1, 1); the SELECT reads it.
  const std::vector<TCase> cases = {
      {"INSERT INTO T (Id, A) VALUES (?, ?)", rkInsert, {2, 7}},
      {"UPDATE T SET A = ? WHERE Id = ?", rkUpdate, {7, 1}},
      {"DELETE FROM T WHERE Id = ?", rkDelete, {1}},
      {"SELECT Id, A FROM T WHERE Id = ?", rkRead, {1}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    (void)Run("DELETE FROM T");
    (void)Run("INSERT INTO T (Id, A) VALUES (1, 1)");
    const std::vector<TRow> before = {{"1", "1"}};
    auto statement = Prepared(c.Sql);
    for (int round = 0; round < 3; ++round) {
      asked.Rights.clear();
      asked.Refused = round == 1 ? c.Right : kNoRightCheck;
      if (round == 1) {
        try {
          statement->ExecuteStatement(TOurParams(Numbers(c.Params)).Params(), false);
          ADD_FAILURE() << "ran without its right";
        } catch (const EKORVELEngineError& error) {
          EXPECT_EQ(error.ErrorCode(), KORVEL_NOTSUFFTABLERIGHTS);
        }
        asked.Refused = kNoRightCheck;
        EXPECT_EQ(Select("SELECT Id, A FROM T").Rows, before);
        continue;
      }
      statement->ExecuteStatement(TOurParams(Numbers(c.Params)).Params(), false);
      // Asked again on every execution, not remembered from the first.
      EXPECT_NE(std::find(asked.Rights.begin(), asked.Rights.end(), c.Right), asked.Rights.end());
      if (c.Right != rkRead) {
        EXPECT_EQ(statement->RowsAffected(), 1);
        // Put back for the next round.
        (void)Run("DELETE FROM T");
        (void)Run("INSERT INTO T (Id, A) VALUES (1, 1)");
      }
    }
    // Dropped between executions: the next one says so; made again with
    // other columns: the next runs on the new table.
    (void)Run("DROP TABLE T");
    EXPECT_THROW(statement->ExecuteStatement(TOurParams(Numbers(c.Params)).Params(), false), EKORVELEngineError);
    (void)Run("CREATE TABLE T (B INTEGER, Id INTEGER, A INTEGER, PRIMARY KEY (Id))");
    (void)Run("INSERT INTO T (B, Id, A) VALUES (5, 1, 1)");
    statement->ExecuteStatement(TOurParams(Numbers(c.Params)).Params(), false);
    if (c.Right != rkRead) {
      EXPECT_EQ(statement->RowsAffected(), 1);
    }
    statement.reset();
    (void)Run("DROP TABLE T");
    (void)Run("CREATE TABLE T (Id INTEGER, A INTEGER, PRIMARY KEY (Id))");
  }
  session_->SetDatabaseRightCheckHandler({});
}

// Fills a stretch of the stack with a pattern, so that a buffer a later
// call expects cleared would hold it.
[[gnu::noinline]] void SoilStack() {
  volatile std::uint8_t soil[16384];
  for (std::size_t i = 0; i < sizeof soil; ++i) soil[i] = 0xA5;
}

// What a column holds after a prepared INSERT or UPDATE wrote it, with and
// without a conversion, is what the table's own cursor writes from a
// cleared value: nothing of the statement's working buffers gets in.
TEST_F(ChangeRunTest, WrittenColumnsHoldTheValueAndNothingElse) {
  (void)Run("CREATE TABLE V (Id INTEGER, S VARCHAR(30), N INTEGER, W VARCHAR(30), PRIMARY KEY (Id))");
  auto insert = Prepared("INSERT INTO V (Id, S, N, W) VALUES (?, ?, ?, ?)");
  auto update = Prepared("UPDATE V SET S = ?, W = ? WHERE Id = ?");
  TRandomPick pick(2026121661);
  // Id -> (S, N, W) as written.
  std::map<int, std::array<std::string, 3>> model;
  for (int id = 1; id <= 60; ++id) {
    std::string s;
    for (int k = pick.Between(0, 29); k > 0; --k) s += static_cast<char>('a' + pick.Pick(26));
    const int n = pick.Between(0, 99999);
    const int w = pick.Between(0, 99999);
    SoilStack();
    // N from text, W from a number: both converted on the way in.
    insert->ExecuteStatement(
        TOurParams({{false, std::to_string(id)}, {true, s}, {true, std::to_string(n)}, {false, std::to_string(w)}})
            .Params(),
        false);
    model[id] = {s, std::to_string(n), std::to_string(w)};
    if (id % 3 == 0) {
      const std::string t = s.substr(0, s.size() / 2);
      SoilStack();
      update->ExecuteStatement(TOurParams({{true, t}, {false, std::to_string(id)}, {false, std::to_string(id)}}).Params(),
                               false);
      model[id][0] = t;
      model[id][2] = std::to_string(id);
    }
  }
  insert.reset();
  update.reset();
  TDataCursor cursor(*directory_);
  cursor.SetTableName("V");
  cursor.OpenCursor();
  std::vector<std::uint8_t> record(cursor.RecordSize(), 0);
  std::vector<std::uint8_t> reference(cursor.RecordSize(), 0);
  cursor.SetToBegin();
  std::size_t seen = 0;
  while (cursor.GetNextRecord(record.data()) == KORVEL_NONE) {
    bool isNull = false;
    std::int32_t id = 0;
    cursor.GetFieldValue(1, record.data(), isNull, &id);
    ASSERT_EQ(model.count(id), 1u);
    const auto& row = model[id];
    cursor.InitRecordBuffer(reference.data());
    const auto set = [&](std::int32_t n, const void* bytes, std::size_t size) {
      std::array<std::uint8_t, 1024> value{};
      std::memcpy(value.data(), bytes, size);
      cursor.SetFieldValue(n, reference.data(), false, true, value.data());
    };
    const std::int32_t number = std::stoi(row[1]);
    set(1, &id, 4);
    set(2, row[0].c_str(), row[0].size() + 1);
    set(3, &number, 4);
    set(4, row[2].c_str(), row[2].size() + 1);
    for (std::int32_t n = 1; n <= 4; ++n) {
      // Both read out over the same pattern: every byte the field gives
      // must agree.
      std::array<std::uint8_t, 1024> stored;
      std::array<std::uint8_t, 1024> expected;
      stored.fill(0x5A);
      expected.fill(0x5A);
      bool storedNull = false;
      bool expectedNull = false;
      cursor.GetFieldValue(n, record.data(), storedNull, stored.data());
      cursor.GetFieldValue(n, reference.data(), expectedNull, expected.data());
      EXPECT_EQ(storedNull, expectedNull) << "row " << id << " field " << n;
      EXPECT_EQ(stored, expected) << "row " << id << " field " << n;
    }
    ++seen;
  }
  cursor.CloseCursor();
  EXPECT_EQ(seen, model.size());
}

}  // namespace
}  // namespace korvel::testing
