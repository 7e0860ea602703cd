// A prepared SELECT with a canned result keeps its result table between
// executions and empties it before each new fill. What a run leaves behind
// (records, index pages, BLOB blocks, past the new end of the table) must
// never show in a later, smaller result: every execution is compared with
// SQLite's prepared statement over the same rows, in order where the
// statement orders.
//
// KORVEL_SQL_DIFF_SEED replays a run; KORVEL_SQL_DIFF_QUERIES runs more
// executions than CI's default.

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/native_value.h"
#include "sql/run/select_run.h"
#include "sql/tests/select_test_support.h"
#include "sql/tests/sqlite_oracle.h"

namespace korvel::testing {
namespace {

class CannedReuseTest : public SelectFixture {
 protected:
  // T (Id, K, V, Note MEMO) in both engines: K in 0..kKeys, V in -50..50,
  // notes of one to several BLOB blocks, some NULL.
  void MakeRows(TRandomPick& pick, int rows, int longEvery) {
    sqlite_.Exec("CREATE TABLE T (Id INTEGER PRIMARY KEY, K INTEGER, V INTEGER, Note TEXT)");
    (void)Run("CREATE TABLE T (Id INTEGER, K INTEGER, V INTEGER, Note MEMO, PRIMARY KEY (Id))");
    (void)Run("CREATE INDEX TK ON T (K)");
    auto cursor = NewCursor("T");
    cursor->OpenCursor();
    std::vector<std::uint8_t> record(cursor->RecordSize(), 0);
    for (std::int32_t id = 1; id <= rows; ++id) {
      const std::int32_t k = pick.Between(0, kKeys);
      const std::int32_t v = pick.Between(-50, 50);
      std::optional<std::string> note;
      if (pick.Pick(7) != 0) {
        const int length = pick.Pick(longEvery) == 0 ? pick.Between(800, 3000) : pick.Between(1, 40);
        std::string text = "n" + std::to_string(id) + ":";
        while (static_cast<int>(text.size()) < length) text += static_cast<char>('a' + pick.Pick(26));
        note = text;
      }
      sqlite_.Exec("INSERT INTO T VALUES (" + std::to_string(id) + ", " + std::to_string(k) + ", " +
                   std::to_string(v) + ", " + (note ? "'" + *note + "'" : "NULL") + ")");
      cursor->InitRecordBuffer(record.data());
      cursor->SetFieldValue(1, record.data(), false, true, &id);
      cursor->SetFieldValue(2, record.data(), false, true, &k);
      cursor->SetFieldValue(3, record.data(), false, true, &v);
      if (note) {
        (void)cursor->OpenBlob(4, record.data(), false, true, false, TDataCursor::kBlobModeWrite);
        cursor->PutBlob(4, record.data(), false, static_cast<std::int32_t>(note->size()), note->data(), 0);
      }
      cursor->AppendRecord(record.data(), false, false, false, false, true);
    }
    cursor->CloseCursor();
  }

  // Executes the canned statement with integer parameters and reads its
  // result; the result table must be the one of the earlier executions.
  std::vector<TRow> Execute(TQueryStatement& statement, const std::vector<std::int32_t>& values,
                            std::string& tableName) {
    std::vector<TStatementParam> params;
    for (const std::int32_t& value : values) {
      TStatementParam param;
      param.DataType = dtInteger;
      param.Value = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&value), sizeof value);
      params.push_back(param);
    }
    statement.ExecuteStatement(params, false);
    statement.Query()->selectRun->CheckInvariants();
    TSelectResult result = ReadResult(statement);
    EXPECT_FALSE(result.Live);
    if (tableName.empty()) tableName = result.TableName;
    EXPECT_EQ(result.TableName, tableName) << "the result table was made again, not emptied";
    EXPECT_EQ(statement.ResultCursor()->GetRecordCount(), static_cast<std::int32_t>(result.Rows.size()));
    return result.Rows;
  }

  static std::vector<TRow> Theirs(sqlite3_stmt* statement, const std::vector<std::int32_t>& values) {
    sqlite3_reset(statement);
    for (std::size_t p = 0; p < values.size(); ++p) sqlite3_bind_int(statement, static_cast<int>(p) + 1, values[p]);
    return SqliteOracle::StepRows(statement);
  }

  static constexpr int kKeys = 30;
  SqliteOracle sqlite_;
};

TEST_F(CannedReuseTest, RepeatedCannedExecutionsAgreeWithSqlite) {
  const TDiffRun run = DiffRun(20261215, 300);
  SCOPED_TRACE("KORVEL_SQL_DIFF_SEED=" + std::to_string(run.Seed));
  TRandomPick pick(run.Seed);
  MakeRows(pick, 260, 5);

  struct TShape {
    const char* Sql;
    int Params;
    bool Ordered;
  };
  // Parameters are drawn from -60..60: key and range conditions come out
  // empty, one row or many, BLOB values or none.
  const TShape shapes[] = {
      {"SELECT Id, K, Note FROM T WHERE Id = ?", 1, false},
      {"SELECT Id, V, Note FROM T WHERE K >= ? AND K <= ?", 2, false},
      {"SELECT Id, V, Note FROM T WHERE K = ? ORDER BY V DESC, Id", 1, true},
      {"SELECT Id, V FROM T WHERE V BETWEEN ? AND ? ORDER BY V, Id", 2, true},
      {"SELECT DISTINCT K FROM T WHERE V > ?", 1, false},
      {"SELECT K, COUNT(*), SUM(V) FROM T WHERE V < ? GROUP BY K", 1, false},
      {"SELECT K, MAX(V) FROM T WHERE Id > ? * 5 GROUP BY K ORDER BY K DESC", 1, true},
  };
  struct TPrepared {
    std::unique_ptr<TQueryStatement> Ours;
    sqlite3_stmt* Theirs = nullptr;
    std::string TableName;
  };
  std::vector<TPrepared> statements;
  for (const TShape& shape : shapes) {
    TPrepared prepared;
    prepared.Ours = Prepared(shape.Sql, false);
    ASSERT_EQ(sqlite3_prepare_v2(sqlite_.Handle(), shape.Sql, -1, &prepared.Theirs, nullptr), SQLITE_OK);
    statements.push_back(std::move(prepared));
  }
  std::map<std::string, int> sizes;  // "empty", "one", "many"
  for (int e = 0; e < run.Count; ++e) {
    const auto i = static_cast<std::size_t>(pick.Pick(static_cast<int>(statements.size())));
    const TShape& shape = shapes[i];
    std::vector<std::int32_t> values;
    for (int p = 0; p < shape.Params; ++p) {
      values.push_back(i == 0 ? pick.Between(-2, 262) : pick.Between(-60, 60));
    }
    std::vector<TRow> ours;
    try {
      ours = Execute(*statements[i].Ours, values, statements[i].TableName);
    } catch (const std::exception& error) {
      FAIL() << "execution " << e << ": " << shape.Sql << ": " << error.what();
    }
    std::vector<TRow> theirs = Theirs(statements[i].Theirs, values);
    if (!shape.Ordered) {
      std::sort(ours.begin(), ours.end());
      std::sort(theirs.begin(), theirs.end());
    }
    std::string shown;
    for (const std::int32_t value : values) shown += " " + std::to_string(value);
    ASSERT_EQ(ours, theirs) << "execution " << e << ": " << shape.Sql << " with" << shown;
    ++sizes[ours.empty() ? "empty" : ours.size() == 1 ? "one" : "many"];
  }
  for (TPrepared& statement : statements) sqlite3_finalize(statement.Theirs);
  EXPECT_GT(sizes["empty"], 0);
  EXPECT_GT(sizes["one"], 0);
  EXPECT_GT(sizes["many"], 0);
}

// A result of thousands of rows (many data and index pages, many BLOB
// blocks) emptied and filled with a few rows shows those rows only, from
// either end, and the table counts only what they hold; a large result
// after that is whole again.
TEST_F(CannedReuseTest, AResultEmptiedAfterALargeOneShowsOnlyTheNewRows) {
  TRandomPick pick(7);
  MakeRows(pick, 2500, 2);
  const char* sql = "SELECT Id, K, Note FROM T WHERE K >= ? ORDER BY K DESC, Id";
  auto statement = Prepared(sql, false);
  sqlite3_stmt* theirs = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(sqlite_.Handle(), sql, -1, &theirs, nullptr), SQLITE_OK);
  std::string tableName;
  std::int32_t largeBlocks = 0;
  for (const std::int32_t from : {0, kKeys, kKeys + 1, kKeys, 0, kKeys + 5}) {
    SCOPED_TRACE("K >= " + std::to_string(from));
    const std::vector<TRow> ours = Execute(*statement, {from}, tableName);
    ASSERT_EQ(ours, Theirs(theirs, {from}));
    TDataCursor& cursor = *statement->ResultCursor();
    // Backwards from the end: nothing of the large result past the new end.
    std::vector<TRow> backwards;
    std::vector<std::uint8_t> record(cursor.RecordSize(), 0);
    cursor.SetToEnd();
    while (cursor.GetPriorRecord(record.data()) == KORVEL_NONE) {
      backwards.push_back({CellText(cursor, record.data(), 1), CellText(cursor, record.data(), 2),
                           CellText(cursor, record.data(), 3)});
    }
    std::reverse(backwards.begin(), backwards.end());
    ASSERT_EQ(backwards, ours);
    if (from == 0) {
      ASSERT_GT(ours.size(), 2000U);
      largeBlocks = cursor.GetBlobBlockCount();
      ASSERT_GT(largeBlocks, 100);
      ASSERT_GT(cursor.GetIndexPageCount(), 1);
    } else {
      ASSERT_LT(ours.size(), 200U);
      EXPECT_LT(cursor.GetBlobBlockCount(), largeBlocks);
    }
  }
  sqlite3_finalize(theirs);
}

}  // namespace
}  // namespace korvel::testing
