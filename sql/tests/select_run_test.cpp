// A prepared SELECT runs its plan again by the run its first execution
// made: random executions of several prepared SELECTs (live and canned,
// one table, a join, an IN sub-query, grouping, a set operation),
// interleaved with other statements' writes, against a model of the
// tables; after each, the plan and the run are the objects the first
// execution used, over the same source cursors, and keep their
// invariants.

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "expressions/expression_codes.h"
#include "expressions/exp_token.h"
#include "sql/data_query.h"
#include "sql/join_plan.h"
#include "sql/run/select_run.h"
#include "sql/tests/parameterised_statement.h"

namespace korvel::testing {
namespace {

struct TSelectRunModel {
  std::map<int, std::pair<int, int>> T;  // Id -> (K, A)
  std::map<int, int> U;                  // Id -> K
};

struct TSelectRunShape {
  std::string Sql;
  bool Live;
  bool Ordered;
  // The rows the statement gives for the value v.
  std::function<std::vector<TRow>(const TSelectRunModel&, int)> Expected;
};

std::string NumberText(int value) { return std::to_string(value); }

class SelectRunTest : public ParameterisedFixture {};

TEST_F(SelectRunTest, PreparedSelectsRunTheirPlanAgainByTheFirstRunAndSeeOtherStatementsWrites) {
  const TDiffRun diff = DiffRun(20261561, 300);
  SCOPED_TRACE("KORVEL_SQL_DIFF_SEED=" + std::to_string(diff.Seed));
  TRandomPick pick(diff.Seed);
  (void)Run("CREATE TABLE T (Id INTEGER, K INTEGER, A INTEGER, PRIMARY KEY (Id))");
  (void)Run("CREATE INDEX TK ON T (K)");
  (void)Run("CREATE TABLE U (Id INTEGER, K INTEGER, PRIMARY KEY (Id))");
  TSelectRunModel model;
  for (int id = 1; id <= 8; ++id) {
    model.U[id] = id % 5;
    (void)Run("INSERT INTO U (Id, K) VALUES (" + NumberText(id) + ", " + NumberText(id % 5) + ")");
  }
  const auto rowsOfT = [](const TSelectRunModel& m, const std::function<bool(int, int, int)>& keep) {
    std::vector<TRow> rows;
    for (const auto& [id, ka] : m.T) {
      if (keep(id, ka.first, ka.second)) rows.push_back({NumberText(id), NumberText(ka.second)});
    }
    return rows;
  };
  const std::vector<TSelectRunShape> shapes = {
      {"SELECT Id, A FROM T WHERE K = ? ORDER BY Id", true, true,
       [&](const TSelectRunModel& m, int v) { return rowsOfT(m, [v](int, int k, int) { return k == v; }); }},
      {"SELECT Id, A FROM T WHERE K = ? ORDER BY Id", false, true,
       [&](const TSelectRunModel& m, int v) { return rowsOfT(m, [v](int, int k, int) { return k == v; }); }},
      {"SELECT Id, A FROM T WHERE A > ? ORDER BY Id", false, true,
       [&](const TSelectRunModel& m, int v) { return rowsOfT(m, [v](int, int, int a) { return a > v; }); }},
      {"SELECT Id, A FROM T WHERE K IN (SELECT K FROM U WHERE Id <= ?) ORDER BY Id", false, true,
       [&](const TSelectRunModel& m, int v) {
         return rowsOfT(m, [&](int, int k, int) {
           return std::any_of(m.U.begin(), m.U.end(), [&](const auto& u) { return u.first <= v && u.second == k; });
         });
       }},
      {"SELECT T.Id, T.A FROM T, U WHERE T.K = U.K AND U.Id = ?", false, false,
       [&](const TSelectRunModel& m, int v) {
         const auto u = m.U.find(v);
         return rowsOfT(m, [&](int, int k, int) { return u != m.U.end() && u->second == k; });
       }},
      {"SELECT K, COUNT(*) FROM T WHERE A >= ? GROUP BY K", false, false,
       [&](const TSelectRunModel& m, int v) {
         std::map<int, int> counts;
         for (const auto& [id, ka] : m.T) {
           if (ka.second >= v) ++counts[ka.first];
         }
         std::vector<TRow> rows;
         for (const auto& [k, n] : counts) rows.push_back({NumberText(k), NumberText(n)});
         return rows;
       }},
      {"SELECT Id, A FROM T WHERE K = ? UNION SELECT Id, A FROM T WHERE A < 3", false, false,
       [&](const TSelectRunModel& m, int v) { return rowsOfT(m, [v](int, int k, int a) { return k == v || a < 3; }); }},
  };
  std::vector<std::unique_ptr<TQueryStatement>> statements;
  for (const TSelectRunShape& shape : shapes) statements.push_back(Prepared(shape.Sql, shape.Live));
  std::vector<const TSelectPlan*> plans(shapes.size(), nullptr);
  std::vector<const TSelectRun*> runs(shapes.size(), nullptr);
  std::vector<std::vector<const TDataCursor*>> cursors(shapes.size());
  for (int step = 0; step < diff.Count; ++step) {
    const std::size_t s = static_cast<std::size_t>(pick.Pick(static_cast<int>(shapes.size()) + 2));
    if (s >= shapes.size()) {
      // Another statement's write between the executions.
      const int id = pick.Between(1, 30);
      const int k = pick.Between(0, 5);
      const int a = pick.Between(0, 9);
      if (model.T.count(id) != 0 && pick.Pick(3) == 0) {
        (void)Run("DELETE FROM T WHERE Id = " + NumberText(id));
        model.T.erase(id);
      } else if (model.T.count(id) != 0) {
        (void)Run("UPDATE T SET K = " + NumberText(k) + ", A = " + NumberText(a) + " WHERE Id = " + NumberText(id));
        model.T[id] = {k, a};
      } else {
        (void)Run("INSERT INTO T (Id, K, A) VALUES (" + NumberText(id) + ", " + NumberText(k) + ", " + NumberText(a) + ")");
        model.T[id] = {k, a};
      }
      continue;
    }
    const int value = pick.Between(0, 8);
    TQueryStatement& statement = *statements[s];
    statement.ExecuteStatement(TOurParams({{false, NumberText(value)}}).Params(), false);
    const TDataQuery& query = *statement.Query();
    ASSERT_NE(query.selectRun, nullptr) << shapes[s].Sql;
    query.selectRun->CheckInvariants();
    std::vector<const TDataCursor*> open;
    for (const TSelectSource& source : query.selectRun->Sources) open.push_back(source.Cursor.get());
    if (runs[s] == nullptr) {
      plans[s] = query.selectPlan.get();
      runs[s] = query.selectRun.get();
      cursors[s] = open;
    }
    EXPECT_EQ(query.selectPlan.get(), plans[s]) << "step " << step << ": " << shapes[s].Sql;
    EXPECT_EQ(query.selectRun.get(), runs[s]) << "step " << step << ": " << shapes[s].Sql;
    EXPECT_EQ(open, cursors[s]) << "step " << step << ": " << shapes[s].Sql;
    EXPECT_EQ(statement.ResultIsLive(), shapes[s].Live) << shapes[s].Sql;
    std::vector<TRow> ours = ReadResult(statement).Rows;
    std::vector<TRow> expected = shapes[s].Expected(model, value);
    if (!shapes[s].Ordered) {
      std::sort(ours.begin(), ours.end());
      std::sort(expected.begin(), expected.end());
    }
    ASSERT_EQ(ours, expected) << "step " << step << ": " << shapes[s].Sql << " with " << value;
  }
}

// The run's and the plan's checks name what a broken state breaks: each
// case breaks one thing in a run that just executed and puts it back.
TEST_F(SelectRunTest, TheInvariantChecksNameWhatIsBroken) {
  (void)Run("CREATE TABLE T (Id INTEGER, K INTEGER, A INTEGER, PRIMARY KEY (Id))");
  (void)Run("INSERT INTO T (Id, K, A) VALUES (1, 2, 3)");
  auto statement = Prepared("SELECT Id, A + 1 AS B FROM T WHERE K = ? ORDER BY Id");
  statement->ExecuteStatement(TOurParams({{false, "2"}}).Params(), false);
  TSelectRun& run = *statement->Query()->selectRun;
  TSelectPlan& plan = run.Plan();
  ASSERT_NO_THROW(run.CheckInvariants());
  ASSERT_EQ(plan.Columns.size(), 2U);
  struct TBreak {
    std::string Names;  // the words the broken invariant is named by
    std::function<void()> Break;
    std::function<void()> Mend;
  };
  TExpTokenPtr kept;
  TExpTokenPtr typing;
  std::vector<TResultOrderItem> order;
  bool byIndex = false;
  const std::vector<TBreak> breaks = {
      {"select run invariant 9", [&] { run.ColumnExpressions.emplace_back(); },
       [&] { run.ColumnExpressions.pop_back(); }},
      {"select run invariant 9", [&] { kept = std::move(run.ColumnExpressions[1]); },
       [&] { run.ColumnExpressions[1] = std::move(kept); }},
      {"select run invariant 4", [&] { run.OuterColumns.emplace_back(); }, [&] { run.OuterColumns.clear(); }},
      {"select run invariant 3", [&] { plan.Live = true; }, [&] { plan.Live = false; }},
      {"select plan invariant 6",
       [&] {
         order = plan.Order;
         byIndex = plan.OrderByIndex;
         plan.Order.clear();
         plan.OrderByIndex = true;
       },
       [&] {
         plan.Order = order;
         plan.OrderByIndex = byIndex;
       }},
      {"select plan invariant 5", [&] { plan.Order.push_back({3, false}); }, [&] { plan.Order.pop_back(); }},
      {"select plan invariant 2", [&] { plan.Columns[1].Name = "Id"; }, [&] { plan.Columns[1].Name = "B"; }},
      {"select plan invariant 3", [&] { typing = std::move(plan.Columns[1].Expression); },
       [&] { plan.Columns[1].Expression = std::move(typing); }},
  };
  for (const TBreak& each : breaks) {
    each.Break();
    try {
      run.CheckInvariants();
      ADD_FAILURE() << "not found: " << each.Names;
    } catch (const std::logic_error& error) {
      EXPECT_NE(std::string(error.what()).find(each.Names), std::string::npos) << error.what();
    }
    each.Mend();
    ASSERT_NO_THROW(run.CheckInvariants()) << each.Names;
  }
}

// A prepared SELECT with a canned result keeps its tables open between
// executions, yet never stands in the way of another statement that needs
// one of them alone: that statement runs, the result already made stays
// readable as it was, and the next execution sees the table as the
// statement left it (against a model of the tables). Each shape names the
// table in another place: its own source, a join, an IN sub-query, a block
// joined by UNION. A live result is the caller's cursor on the table and
// keeps it.
TEST_F(SelectRunTest, APreparedCannedSelectLetsItsTablesGoToStatementsThatNeedThemAlone) {
  using TModel = std::map<int, int>;  // Id -> value
  struct TShape {
    std::string Sql;
    bool Ordered;
    std::function<std::vector<TRow>(const TModel& p, const TModel& r, int v)> Expected;
  };
  const auto pair = [](int a, int b) { return TRow{NumberText(a), NumberText(b)}; };
  const std::vector<TShape> shapes = {
      {"SELECT Id, A FROM P WHERE A >= ? ORDER BY Id", true,
       [&](const TModel& p, const TModel&, int v) {
         std::vector<TRow> rows;
         for (const auto& [id, a] : p) {
           if (a >= v) rows.push_back(pair(id, a));
         }
         return rows;
       }},
      {"SELECT P.Id, R.B FROM P, R WHERE P.Id = R.Id AND P.A >= ?", false,
       [&](const TModel& p, const TModel& r, int v) {
         std::vector<TRow> rows;
         for (const auto& [id, a] : p) {
           if (a >= v && r.count(id) != 0) rows.push_back(pair(id, r.at(id)));
         }
         return rows;
       }},
      {"SELECT Id, B FROM R WHERE Id IN (SELECT Id FROM P WHERE A >= ?)", false,
       [&](const TModel& p, const TModel& r, int v) {
         std::vector<TRow> rows;
         for (const auto& [id, b] : r) {
           if (p.count(id) != 0 && p.at(id) >= v) rows.push_back(pair(id, b));
         }
         return rows;
       }},
      {"SELECT Id FROM R WHERE Id > ? UNION SELECT Id FROM P", false,
       [&](const TModel& p, const TModel& r, int v) {
         std::set<int> ids;
         for (const auto& [id, b] : r) {
           if (id > v) ids.insert(id);
         }
         for (const auto& [id, a] : p) ids.insert(id);
         std::vector<TRow> rows;
         for (const int id : ids) rows.push_back(TRow{NumberText(id)});
         return rows;
       }},
  };
  struct TChange {
    std::string Sql;
    // What the next execution meets: P as the change left it (nullopt: no
    // table P, the execution fails), and the statements that make it so.
    std::optional<TModel> After;
    std::vector<std::string> Restore;
    TModel Restored;
  };
  const TModel first = {{1, 5}, {2, 6}, {3, 7}};
  const TModel remade = {{2, 9}, {5, 1}};
  const std::vector<TChange> changes = {
      {"ALTER TABLE P ADD C INTEGER", first, {}, {}},
      {"EMPTY TABLE P", TModel{}, {}, {}},
      {"CREATE INDEX PA ON P (A)", first, {}, {}},
      {"OPTIMIZE TABLE P NOBACKUP", first, {}, {}},
      {"RENAME TABLE P TO Q", std::nullopt, {"RENAME TABLE Q TO P"}, first},
      {"DROP TABLE P",
       std::nullopt,
       {"CREATE TABLE P (Id INTEGER, A INTEGER, PRIMARY KEY (Id))", "INSERT INTO P (Id, A) VALUES (2, 9)",
        "INSERT INTO P (Id, A) VALUES (5, 1)"},
       remade},
  };
  const TModel r = {{1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, 50}};
  const auto sorted = [](std::vector<TRow> rows, bool ordered) {
    if (!ordered) std::sort(rows.begin(), rows.end());
    return rows;
  };
  for (const TShape& shape : shapes) {
    for (const TChange& change : changes) {
      SCOPED_TRACE(shape.Sql + " / " + change.Sql);
      for (const char* name : {"P", "Q", "R"}) {
        if (directory_->TableExists(name, false, false)) (void)Run(std::string("DROP TABLE ") + name);
      }
      (void)Run("CREATE TABLE P (Id INTEGER, A INTEGER, PRIMARY KEY (Id))");
      (void)Run("CREATE TABLE R (Id INTEGER, B INTEGER, PRIMARY KEY (Id))");
      for (const auto& [id, a] : first) (void)Run("INSERT INTO P (Id, A) VALUES (" + NumberText(id) + ", " + NumberText(a) + ")");
      for (const auto& [id, b] : r) (void)Run("INSERT INTO R (Id, B) VALUES (" + NumberText(id) + ", " + NumberText(b) + ")");

      auto statement = Prepared(shape.Sql);
      statement->ExecuteStatement(TOurParams({{false, "6"}}).Params(), false);
      ASSERT_FALSE(statement->ResultIsLive());
      const std::vector<TRow> made = sorted(shape.Expected(first, r, 6), shape.Ordered);
      ASSERT_EQ(sorted(ReadResult(*statement).Rows, shape.Ordered), made);
      const TDataCursor* result = statement->ResultCursor();

      ASSERT_EQ(RunCode(change.Sql), KORVEL_NONE);
      directory_->CheckInvariants();
      statement->CheckInvariants();
      // The result made before the change is the caller's, as it was.
      ASSERT_EQ(statement->ResultCursor(), result);
      EXPECT_EQ(sorted(ReadResult(*statement).Rows, shape.Ordered), made);

      if (!change.After) {
        EXPECT_NE(CodeOf([&] { statement->ExecuteStatement(TOurParams({{false, "5"}}).Params(), false); }),
                  KORVEL_NONE);
        for (const std::string& sql : change.Restore) (void)Run(sql);
      }
      const TModel& p = change.After ? *change.After : change.Restored;
      for (const int v : {5, 7}) {
        statement->ExecuteStatement(TOurParams({{false, NumberText(v)}}).Params(), false);
        statement->CheckInvariants();
        statement->Query()->selectRun->CheckInvariants();
        EXPECT_FALSE(statement->ResultIsLive());
        EXPECT_EQ(sorted(ReadResult(*statement).Rows, shape.Ordered), sorted(shape.Expected(p, r, v), shape.Ordered))
            << "with " << v;
      }
    }
  }
  // A live result is the table's cursor in the caller's hands: the table
  // stays in use, and the cursor reads on.
  auto live = Prepared("SELECT Id, A FROM P ORDER BY Id", true);
  live->ExecuteStatement({}, false);
  ASSERT_TRUE(live->ResultIsLive());
  const std::vector<TRow> rows = ReadResult(*live).Rows;
  EXPECT_EQ(RunCode("DROP TABLE P"), KORVEL_OSEACCES);
  EXPECT_EQ(ReadResult(*live).Rows, rows);
}

// The statement's own check finds a parameter whose node is no longer the
// constant that binding writes into.
TEST_F(SelectRunTest, TheStatementCheckNamesAParameterNodeThatIsNoConstant) {
  (void)Run("CREATE TABLE T (Id INTEGER, K INTEGER, PRIMARY KEY (Id))");
  auto statement = Prepared("SELECT Id FROM T WHERE K = ?");
  ASSERT_EQ(statement->Params().size(), 1U);
  ASSERT_NO_THROW(statement->CheckInvariants());
  TExpToken& node = *statement->Params().front();
  node.Kind = nkColumnName;
  try {
    statement->CheckInvariants();
    ADD_FAILURE() << "a parameter node of another kind passed";
  } catch (const std::logic_error& error) {
    EXPECT_NE(std::string(error.what()).find("statement invariant 2"), std::string::npos) << error.what();
  }
  node.Kind = nkConstantValue;
  EXPECT_NO_THROW(statement->CheckInvariants());
}

// The join plan's check names a link sought by one key that lost its key
// range (invariant 6), and the block's check a block past its bound of
// source tables (invariant 7), where a block at the bound passes.
TEST_F(SelectRunTest, TheJoinAndBlockChecksNameTheirBounds) {
  (void)Run("CREATE TABLE P (Id INTEGER, PRIMARY KEY (Id))");
  (void)Run("CREATE TABLE C (Id INTEGER, PId INTEGER, PRIMARY KEY (Id))");
  (void)Run("INSERT INTO P (Id) VALUES (1)");
  (void)Run("INSERT INTO C (Id, PId) VALUES (1, 1)");
  auto statement = Prepared("SELECT C.Id FROM C JOIN P ON P.Id = C.PId NOJOINOPTIMIZE");
  statement->ExecuteStatement({}, false);
  ASSERT_EQ(ReadResult(*statement).Rows.size(), 1U);
  TSelectRun& run = *statement->Query()->selectRun;
  ASSERT_TRUE(run.Join);
  TJoinPlan& joins = *run.Join;
  ASSERT_NO_THROW(joins.CheckInvariants());
  TJoinLink* sought = nullptr;
  for (auto& links : joins.Links) {
    for (auto& link : links) {
      if (link->KeyRange) sought = link.get();
    }
  }
  ASSERT_NE(sought, nullptr) << "the link to P is served by P's primary key";
  const bool wasSought = sought->Sought;
  sought->Sought = true;
  sought->KeyRange = false;
  try {
    joins.CheckInvariants();
    ADD_FAILURE() << "a sought link without its key range passed";
  } catch (const std::logic_error& error) {
    EXPECT_NE(std::string(error.what()).find("join plan invariant 6"), std::string::npos) << error.what();
  }
  sought->KeyRange = true;
  sought->Sought = wasSought;
  EXPECT_NO_THROW(joins.CheckInvariants());

  // 64 tables pass the block's check; a 65th is named by invariant 7.
  std::string text = "SELECT t1.Id FROM P t1";
  for (int i = 2; i <= 64; ++i) text += ", P t" + std::to_string(i);
  auto wide = Prepared(text);
  TDataQuery& block = *wide->Query();
  ASSERT_EQ(block.sourceTables.size(), 64U);
  ASSERT_NO_THROW(block.CheckInvariants());
  auto extra = std::make_unique<TSourceTable>(block);
  extra->Number = 65;
  extra->SetTableName("P");
  extra->SetAlias("t65");
  block.sourceTables.push_back(std::move(extra));
  try {
    block.CheckInvariants();
    ADD_FAILURE() << "a block of 65 tables passed";
  } catch (const std::logic_error& error) {
    EXPECT_NE(std::string(error.what()).find("query block invariant 7"), std::string::npos)
        << error.what();
  }
  block.sourceTables.pop_back();
  EXPECT_NO_THROW(block.CheckInvariants());
}

// A canned result's primary index follows its ORDER BY column by column,
// and is named descending as a whole only when every column descends.
TEST_F(SelectRunTest, ACannedResultsIndexDescendsAsItsOrderDoes) {
  (void)Run("CREATE TABLE T (Id INTEGER, V INTEGER, PRIMARY KEY (Id))");
  for (int id = 1; id <= 6; ++id) {
    (void)Run("INSERT INTO T (Id, V) VALUES (" + std::to_string(id) + ", " + std::to_string(id % 3) + ")");
  }
  struct TCase {
    std::string Order;
    std::vector<std::uint8_t> Fields;  // each key column's descending flag
    bool Descending;
  };
  const std::vector<TCase> cases = {
      {"V", {0}, false},
      {"V DESC", {1}, true},
      {"V DESC, Id", {1, 0}, false},
      {"V, Id DESC", {0, 1}, false},
      {"V DESC, Id DESC", {1, 1}, true},
  };
  for (const TCase& c : cases) {
    auto statement = Prepared("SELECT Id, V FROM T WHERE Id > ? ORDER BY " + c.Order);
    statement->ExecuteStatement(TOurParams({{false, "0"}}).Params(), false);
    ASSERT_FALSE(statement->ResultIsLive()) << c.Order;
    const IndexDescriptor& key = statement->ResultCursor()->GetIndexDef(0);
    ASSERT_GE(key.KeyFieldCount, c.Fields.size()) << c.Order;
    for (std::size_t i = 0; i < c.Fields.size(); ++i) {
      EXPECT_EQ(key.FieldDescending[i] != 0, c.Fields[i] != 0) << c.Order << " column " << i;
    }
    EXPECT_EQ(key.Descending, c.Descending) << c.Order;
  }
}

}  // namespace
}  // namespace korvel::testing
