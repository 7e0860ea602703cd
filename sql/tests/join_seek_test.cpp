// Joins whose target is reached by its unique key: one seek per owner row
// finds the one record, a miss leaves a LEFT row of NULLs (also right after
// a row that matched), the rest of the ON condition is tested on the found
// record, and a target narrowed by its own WHERE, a key of two fields or a
// key of many records is reached by a key range instead. Random statements
// of those shapes give SQLite's rows, with and without NOJOINOPTIMIZE.

#include <algorithm>

#include "sql/join_plan.h"
#include "sql/tests/parameterised_statement.h"
#include "sql/tests/sqlite_oracle.h"

namespace korvel::testing {
namespace {

class JoinSeekTest : public ParameterisedFixture {
 protected:
  void Make(const std::string& name, const std::string& columns, const std::string& key,
            const std::vector<TRow>& rows) {
    (void)Run("CREATE TABLE " + name + " (" + columns + ", PRIMARY KEY (" + key + "))");
    oracle_.Exec("CREATE TABLE " + name + " (" + columns + ", PRIMARY KEY (" + key + "))");
    AppendRows(name, rows);
    for (const TRow& row : rows) {
      std::string values;
      for (const auto& cell : row) values += (values.empty() ? "" : ", ") + cell.value_or("NULL");
      oracle_.Exec("INSERT INTO " + name + " VALUES (" + values + ")");
    }
  }

  void SetUp() override {
    TRandomPick pick(4546);
    // K points at Ids of the other tables, some of them missing (0, and
    // past the last row); V is nullable.
    for (const std::string name : {"U1", "U2", "U3"}) {
      std::vector<TRow> rows;
      const int count = pick.Between(8, 20);
      for (int id = 1; id <= count; ++id) {
        if (pick.Pick(5) == 0) continue;  // gaps in the keys
        rows.push_back({std::to_string(id), std::to_string(pick.Between(0, 24)),
                        pick.Pick(4) == 0 ? std::nullopt : std::optional<std::string>(std::to_string(pick.Between(0, 9)))});
      }
      Make(name, "Id INTEGER, K INTEGER, V INTEGER", "Id", rows);
    }
    std::vector<TRow> pairs;
    for (int a = 0; a <= 12; a += 2) {
      for (int b = 0; b < 3; ++b) pairs.push_back({std::to_string(a), std::to_string(b), std::to_string(pick.Between(0, 9))});
    }
    Make("U4", "A INTEGER, B INTEGER, V INTEGER", "A, B", pairs);
  }

  SqliteOracle oracle_;
};

TEST_F(JoinSeekTest, UniqueKeyTargetsGiveSqlitesRows) {
  const TDiffRun run = DiffRun(4547, 40);
  SCOPED_TRACE("KORVEL_SQL_DIFF_SEED=" + std::to_string(run.Seed));
  TRandomPick pick(run.Seed);
  const auto join = [&] { return std::string(pick.Pick(2) == 0 ? " JOIN " : " LEFT OUTER JOIN "); };
  const auto extra = [&](const std::string& table) -> std::string {
    switch (pick.Pick(4)) {
      case 0: return " AND " + table + ".V > " + std::to_string(pick.Between(0, 8));
      case 1: return " AND " + table + (table == "U4" ? ".B < " : ".K < ") + std::to_string(pick.Between(0, 24));
      default: return "";
    }
  };
  int sought = 0;
  TRandomPick values(run.Seed + 1);
  for (int q = 0; q < run.Count; ++q) {
    std::string sql;
    switch (pick.Pick(6)) {
      case 0:
      case 1:
        // Owner row to the target's primary key, the ON condition sometimes
        // testing more of the found record.
        sql = "SELECT U1.Id, U1.K, U2.Id, U2.V FROM U1" + join() + "U2 ON U2.Id = U1.K" + extra("U2");
        break;
      case 2:
      {
        // A chain of two keys; the second owner may stand on NULLs. An
        // inner join after a LEFT one keeps here what SQLite drops, so a
        // LEFT join is followed by LEFT joins only.
        const std::string first = join();
        const std::string second = first == " JOIN " ? join() : first;
        sql = "SELECT U1.Id, U2.Id, U3.Id, U3.V FROM U1" + first + "U2 ON U2.Id = U1.K" + extra("U2") + second +
              "U3 ON U3.Id = U2.K";
        break;
      }
      case 3:
        // An expression of the owner row as the key.
        sql = "SELECT U2.Id, U3.Id FROM U2" + join() + "U3 ON U3.Id = U2.V + " + std::to_string(pick.Between(0, 3));
        break;
      case 4:
        // A key of two fields sought by its first: many records per key.
        sql = "SELECT U1.Id, U4.A, U4.B FROM U1" + join() + "U4 ON U4.A = U1.V" + extra("U4");
        break;
      default:
        // The target narrowed by its own WHERE, or a comma join.
        sql = pick.Pick(2) == 0 ? "SELECT U1.Id, U2.Id FROM U1 JOIN U2 ON U2.Id = U1.K WHERE U2.V >= " +
                                      std::to_string(pick.Between(0, 9))
                                : "SELECT U3.Id, U1.Id FROM U3, U1 WHERE U1.Id = U3.K" + extra("U1");
        break;
    }
    std::vector<TRow> theirs = oracle_.Rows(sql);
    std::sort(theirs.begin(), theirs.end());
    for (const std::string& suffix : {std::string(), std::string(" NOJOINOPTIMIZE")}) {
      auto statement = Prepared(sql + suffix);
      statement->ExecuteStatement({}, false);
      TSelectRun& run = *statement->Query()->selectRun;
      run.CheckInvariants();
      for (const auto& links : run.Join->Links) {
        for (const auto& link : links) sought += link->Sought ? 1 : 0;
      }
      std::vector<TRow> ours = ReadResult(*statement).Rows;
      std::sort(ours.begin(), ours.end());
      ASSERT_EQ(ours, theirs) << "query " << q << ": " << sql << suffix;
      // The same statement with its constants made parameters, run again
      // with new values: each execution seeks with the values of its own.
      ASSERT_TRUE(ExecutionsAgree(oracle_.Handle(), sql + suffix, sql, false, false, values, 3))
          << "query " << q;
    }
  }
  // The draw reaches the seeks.
  EXPECT_GT(sought, 0);
}

}  // namespace
}  // namespace korvel::testing
