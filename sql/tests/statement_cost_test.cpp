// What a statement pays besides its answer, counted exactly at the file
// layer: a read-only statement forces nothing to the disk (its result table
// is never read after a crash), and a prepared statement executed again
// opens no file (its sources stay open and its result table is emptied and
// filled again, not made anew).

#include <array>
#include <cstring>

#include "foundation/native_value.h"
#include "platform/file_counts.h"
#include "sql/tests/select_test_support.h"

namespace korvel::testing {
namespace {

using platform::FileOpenCount;
using platform::LockCallCount;
using platform::SyncCallCount;

class StatementCostTest : public SelectFixture {
 protected:
  StatementCostTest() {
    (void)Run("CREATE TABLE T (Id INTEGER, A INTEGER, B INTEGER, S VARCHAR(8), PRIMARY KEY (Id))");
    (void)Run("CREATE INDEX TA ON T (A)");
    (void)Run("CREATE TABLE U (Id INTEGER, TId INTEGER, X INTEGER, PRIMARY KEY (Id))");
    (void)Run("CREATE INDEX UT ON U (TId)");
    std::vector<TRow> rows;
    for (int id = 1; id <= 40; ++id) {
      rows.push_back({std::to_string(id), std::to_string(id % 7), std::to_string(50 - id),
                      std::string(1, static_cast<char>('a' + id % 5))});
    }
    AppendRows("T", rows);
    rows.clear();
    for (int id = 1; id <= 30; ++id) {
      rows.push_back({std::to_string(id), std::to_string(id % 13), std::to_string(id * 3)});
    }
    AppendRows("U", rows);
  }

  static std::vector<TStatementParam> IntParams(const std::vector<std::int32_t>& values,
                                                std::vector<std::array<std::uint8_t, 4>>& bytes) {
    bytes.resize(values.size());
    std::vector<TStatementParam> params;
    for (std::size_t i = 0; i < values.size(); ++i) {
      std::memcpy(bytes[i].data(), &values[i], 4);
      TStatementParam param;
      param.DataType = dtInteger;
      param.Value = std::span<const std::uint8_t>(bytes[i].data(), 4);
      params.push_back(param);
    }
    return params;
  }
};

struct TCostCase {
  const char* Sql;
  bool Live;
  // Parameter values of the first and of a later execution.
  std::vector<std::int32_t> First;
  std::vector<std::int32_t> Later;
};

const std::vector<TCostCase>& ReadOnlyCases() {
  static const std::vector<TCostCase> cases = {
      {"SELECT * FROM T", true, {}, {}},
      {"SELECT * FROM T", false, {}, {}},
      {"SELECT Id, B FROM T ORDER BY B", false, {}, {}},
      {"SELECT Id, S FROM T WHERE Id = ?", false, {5}, {17}},
      {"SELECT Id FROM T WHERE A BETWEEN ? AND ? ORDER BY Id", false, {2, 4}, {0, 1}},
      {"SELECT COUNT(*) FROM T WHERE B > ?", false, {20}, {40}},
      {"SELECT DISTINCT A FROM T WHERE Id > ?", false, {3}, {30}},
      {"SELECT A, COUNT(*), SUM(B) FROM T WHERE Id < ? GROUP BY A", false, {20}, {9}},
      {"SELECT T.Id, U.X FROM T JOIN U ON U.TId = T.A WHERE T.Id < ?", false, {10}, {3}},
      {"SELECT Id FROM T WHERE A IN (SELECT TId FROM U WHERE X > ?)", false, {30}, {60}},
      {"SELECT A FROM T WHERE Id < ? UNION SELECT TId FROM U", false, {12}, {2}},
      {"SELECT @@IDENTITY", false, {}, {}},
  };
  return cases;
}

// A read-only statement, fresh or prepared and executed again, makes no
// call that forces data to the disk: not for its result table's create
// (a staged create publishes its files only after flushing them), rows,
// emptying or deletion, nor for its sources; and that holds also in a
// session that forces every write-back to the disk, since no one reads a
// result table after a crash. (The first use of a folder writes its lock
// file durably once, and so does the first shared open of a table name; a
// first statement takes care of those.)
TEST_F(StatementCostTest, AReadOnlyStatementForcesNothingToTheDisk) {
  (void)Select("SELECT * FROM T");
  (void)Select("SELECT * FROM U");
  for (const bool forced : {false, true}) {
    session_->SetForceBufferFlush(forced);
    for (const TCostCase& c : ReadOnlyCases()) {
      SCOPED_TRACE(std::string(c.Sql) + (c.Live ? " (live)" : "") + (forced ? " (forced)" : ""));
      std::vector<std::array<std::uint8_t, 4>> bytes;
      const std::uint64_t before = SyncCallCount();
      {
        auto statement = Prepared(c.Sql, c.Live);
        statement->ExecuteStatement(IntParams(c.First, bytes), false);
        (void)ReadResult(*statement);
        statement->ExecuteStatement(IntParams(c.Later, bytes), false);
        (void)ReadResult(*statement);
        statement->ExecuteStatement(IntParams(c.First, bytes), false);
        (void)ReadResult(*statement);
      }
      EXPECT_EQ(SyncCallCount(), before);
    }
  }
  // The session's setting still holds for its lasting tables.
  const std::uint64_t before = SyncCallCount();
  (void)Run("UPDATE T SET B = B + 1 WHERE Id = 3");
  EXPECT_GT(SyncCallCount(), before);
}

// A prepared statement executed again opens no file, and its rows are those
// a fresh statement gives for the same values.
TEST_F(StatementCostTest, APreparedStatementExecutedAgainOpensNoFile) {
  for (const TCostCase& c : ReadOnlyCases()) {
    SCOPED_TRACE(std::string(c.Sql) + (c.Live ? " (live)" : ""));
    std::vector<std::array<std::uint8_t, 4>> bytes;
    auto statement = Prepared(c.Sql, c.Live);
    statement->ExecuteStatement(IntParams(c.First, bytes), false);
    const TSelectResult first = ReadResult(*statement);
    const std::uint64_t opens = FileOpenCount();
    statement->ExecuteStatement(IntParams(c.Later, bytes), false);
    const TSelectResult later = ReadResult(*statement);
    statement->ExecuteStatement(IntParams(c.First, bytes), false);
    const TSelectResult again = ReadResult(*statement);
    EXPECT_EQ(FileOpenCount(), opens);
    if (statement->Query()->selectRun) statement->Query()->selectRun->CheckInvariants();
    EXPECT_EQ(again.Rows, first.Rows);
    EXPECT_EQ(later.Rows, Select(c.Sql, c.Live, IntParams(c.Later, bytes)).Rows);
  }
}

// A join reads its inner rows under the read locks its walk took once: the
// lock requests of an execution do not grow with the rows it walks.
TEST_F(StatementCostTest, AJoinTakesItsLocksOnceNotPerRow) {
  for (const char* sql : {"SELECT T.Id, U.X FROM T JOIN U ON U.TId = T.A WHERE T.Id <= ?",
                          "SELECT T.Id, U.X FROM T LEFT OUTER JOIN U ON U.TId = T.A WHERE T.Id <= ?",
                          "SELECT T.Id, U.Id FROM T, U WHERE U.X > T.B AND T.Id <= ?"}) {
    SCOPED_TRACE(sql);
    std::vector<std::array<std::uint8_t, 4>> bytes;
    auto statement = Prepared(sql);
    statement->ExecuteStatement(IntParams({1}, bytes), false);
    const auto locksFor = [&](std::int32_t last) {
      const std::uint64_t before = LockCallCount();
      statement->ExecuteStatement(IntParams({last}, bytes), false);
      return LockCallCount() - before;
    };
    const std::uint64_t few = locksFor(2);
    const std::uint64_t many = locksFor(40);
    EXPECT_EQ(many, few);
    EXPECT_GT(ReadResult(*statement).Rows.size(), 20u);
  }
}

}  // namespace
}  // namespace korvel::testing
