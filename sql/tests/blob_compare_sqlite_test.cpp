// BLOB and memo columns where rows or values are compared: UNION ALL,
// INTERSECT ALL and EXCEPT ALL of blocks carrying them, IN and NOT IN
// sub-queries over them, and aggregates over them, against SQLite over the
// same rows (a memo is TEXT there, a binary BLOB a BLOB). SQLite has no
// INTERSECT ALL or EXCEPT ALL: it is asked for the set operation over each
// row numbered among its equals, which keeps a row as often as the ALL
// forms do. Values come from small pools so that equal ones meet; long
// ones span several BLOB blocks; a BLOB keeps no empty value, so the pools
// have none. KORVEL_SQL_DIFF_SEED replays a run and
// KORVEL_SQL_DIFF_QUERIES runs more statements.

#include <algorithm>
#include <string>
#include <vector>

#include "sql/tests/select_test_support.h"
#include "sql/tests/sqlite_oracle.h"

namespace korvel::testing {
namespace {

class BlobCompareSqliteTest : public SelectFixture {
 protected:
  // D1 and D2: Id, K (0..4), Body (memo), Bin (binary BLOB), either NULL
  // now and then.
  void MakeTables(TRandomPick& pick) {
    std::vector<std::string> texts;
    std::vector<std::string> bytes;
    for (int i = 0; i < 6; ++i) {
      std::string text;
      const int length = i == 5 ? 1500 : pick.Between(1, 40);
      while (static_cast<int>(text.size()) < length) text += static_cast<char>('a' + pick.Pick(5));
      texts.push_back(text);
      std::string binary;
      const int size = i == 5 ? 2000 : pick.Between(1, 30);
      // No zero byte: SQLite's rows are read back as C texts.
      for (int b = 0; b < size; ++b) binary += static_cast<char>(pick.Between(1, 255));
      bytes.push_back(binary);
    }
    for (const std::string name : {"D1", "D2"}) {
      oracle_.Exec("CREATE TABLE " + name + " (Id INTEGER PRIMARY KEY, K INTEGER, Body TEXT, Bin BLOB)");
      (void)Run("CREATE TABLE " + name + " (Id INTEGER, K INTEGER, Body MEMO, Bin BLOB, PRIMARY KEY (Id))");
      sqlite3_stmt* insert = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(oracle_.Handle(), ("INSERT INTO " + name + " VALUES (?, ?, ?, ?)").c_str(), -1,
                                   &insert, nullptr),
                SQLITE_OK);
      auto cursor = NewCursor(name);
      cursor->OpenCursor();
      std::vector<std::uint8_t> record(cursor->RecordSize(), 0);
      const int rows = pick.Between(12, 24);
      for (std::int32_t id = 1; id <= rows; ++id) {
        const std::int32_t k = pick.Between(0, 4);
        const std::optional<std::string> body =
            pick.Pick(6) == 0 ? std::nullopt : std::optional<std::string>(pick.Of(texts));
        const std::optional<std::string> bin =
            pick.Pick(6) == 0 ? std::nullopt : std::optional<std::string>(pick.Of(bytes));
        sqlite3_reset(insert);
        sqlite3_bind_int(insert, 1, id);
        sqlite3_bind_int(insert, 2, k);
        if (body) {
          sqlite3_bind_text(insert, 3, body->data(), static_cast<int>(body->size()), SQLITE_TRANSIENT);
        } else {
          sqlite3_bind_null(insert, 3);
        }
        if (bin) {
          sqlite3_bind_blob(insert, 4, bin->data(), static_cast<int>(bin->size()), SQLITE_TRANSIENT);
        } else {
          sqlite3_bind_null(insert, 4);
        }
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);

        cursor->InitRecordBuffer(record.data());
        cursor->SetFieldValue(1, record.data(), false, true, &id);
        cursor->SetFieldValue(2, record.data(), false, true, &k);
        for (const auto& [n, value] : {std::pair{3, body}, std::pair{4, bin}}) {
          if (!value) continue;
          (void)cursor->OpenBlob(n, record.data(), false, true, false, TDataCursor::kBlobModeWrite);
          cursor->PutBlob(n, record.data(), false, static_cast<std::int32_t>(value->size()), value->data(), 0);
        }
        cursor->AppendRecord(record.data(), false, false, false, false, true);
      }
      cursor->CloseCursor();
      sqlite3_finalize(insert);
    }
  }

  std::vector<TRow> Ours(const std::string& sql) { return Sorted(Select(sql).Rows); }

  SqliteOracle oracle_;
};

struct TStatement {
  std::string Ours;
  std::string Theirs;
};

// Two blocks of the same columns joined by UNION ALL, INTERSECT ALL or
// EXCEPT ALL.
TStatement MakeSetOperation(TRandomPick& pick) {
  static const std::vector<std::vector<std::string>> kLists = {
      {"Body"}, {"K", "Body"}, {"Bin", "K"}, {"Body", "Bin"}, {"Bin"}};
  const std::vector<std::string>& columns = pick.Of(kLists);
  const auto block = [&](const std::string& table, bool aliased) {
    std::string list;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      list += (i > 0 ? ", " : "") + columns[i] + (aliased ? " AS c" + std::to_string(i) : std::string());
    }
    const std::string where = pick.Pick(3) == 0 ? "" : " WHERE K " + std::string(pick.Pick(2) == 0 ? "<= " : ">= ") +
                                                         std::to_string(pick.Between(0, 4));
    return std::pair{list, " FROM " + table + where};
  };
  const auto [firstList, firstFrom] = block(pick.Pick(2) == 0 ? "D1" : "D2", true);
  const auto [secondList, secondFrom] = block(pick.Pick(2) == 0 ? "D1" : "D2", true);
  static const char* const kOps[] = {" UNION ALL ", " INTERSECT ALL ", " EXCEPT ALL "};
  const int op = pick.Pick(3);
  TStatement out;
  out.Ours = "SELECT " + firstList + firstFrom + kOps[op] + "SELECT " + secondList + secondFrom;
  if (op == 0) {
    out.Theirs = out.Ours;
    return out;
  }
  std::string names;
  for (std::size_t i = 0; i < columns.size(); ++i) names += (i > 0 ? ", " : "") + std::string("c") + std::to_string(i);
  const auto numbered = [&](const std::string& list, const std::string& from) {
    return "SELECT " + names + ", ROW_NUMBER() OVER (PARTITION BY " + names + ") AS n FROM (SELECT " + list + from +
           ")";
  };
  out.Theirs = "SELECT " + names + " FROM (" + numbered(firstList, firstFrom) +
               (op == 1 ? " INTERSECT " : " EXCEPT ") + numbered(secondList, secondFrom) + ")";
  return out;
}

// A memo tested against a sub-query's memo column (a binary BLOB has no
// equality in this dialect's type rules); neither side holds NULL there,
// where the dialects part.
TStatement MakeInSubQuery(TRandomPick& pick) {
  const std::string column = "Body";
  const std::string outer = pick.Pick(2) == 0 ? "D1" : "D2";
  const std::string inner = pick.Pick(2) == 0 ? "D1" : "D2";
  const bool negated = pick.Pick(3) == 0;
  const std::string sql = "SELECT Id, K FROM " + outer + " WHERE " + column + " IS NOT NULL AND " + column +
                          (negated ? " NOT IN " : " IN ") + "(SELECT " + column + " FROM " + inner + " WHERE " +
                          column + " IS NOT NULL AND K " + (pick.Pick(2) == 0 ? "<= " : ">= ") +
                          std::to_string(pick.Between(0, 4)) + ")";
  return {sql, sql};
}

// Aggregates over the BLOB columns, in one group or by K.
TStatement MakeAggregate(TRandomPick& pick) {
  const std::string table = pick.Pick(2) == 0 ? "D1" : "D2";
  const std::string where =
      pick.Pick(2) == 0 ? "" : " WHERE K <> " + std::to_string(pick.Between(0, 4));
  if (pick.Pick(2) == 0) {
    const std::string sql = "SELECT COUNT(Body), COUNT(Bin), COUNT(*) FROM " + table + where;
    return {sql, sql};
  }
  const std::string sql = "SELECT K, COUNT(Bin), COUNT(Body), MAX(Id) FROM " + table + where + " GROUP BY K";
  return {sql, sql};
}

TEST_F(BlobCompareSqliteTest, ComparedBlobsAgreeWithSqlite) {
  const TDiffRun run = DiffRun(20261263, 90);
  SCOPED_TRACE("KORVEL_SQL_DIFF_SEED=" + std::to_string(run.Seed));
  TRandomPick pick(run.Seed);
  MakeTables(pick);
  int nonEmpty = 0;
  int blobRows = 0;
  for (int q = 0; q < run.Count; ++q) {
    TStatement sql;
    switch (q % 3) {
      case 0: sql = MakeSetOperation(pick); break;
      case 1: sql = MakeInSubQuery(pick); break;
      default: sql = MakeAggregate(pick); break;
    }
    const std::vector<TRow> theirs = Sorted(oracle_.Rows(sql.Theirs));
    std::vector<TRow> ours;
    ASSERT_TRUE(SortedSelect(sql.Ours, ours)) << "query " << q;
    ASSERT_EQ(ours, theirs) << "query " << q << ": " << sql.Ours << "\nSQLite: " << sql.Theirs;
    if (!theirs.empty()) ++nonEmpty;
    if (q % 3 == 0) {
      blobRows += static_cast<int>(std::count_if(theirs.begin(), theirs.end(), [](const TRow& row) {
        return std::any_of(row.begin(), row.end(), [](const auto& cell) { return cell && cell->size() > 100; });
      }));
    }
  }
  EXPECT_GT(nonEmpty, run.Count * 2 / 3);
  // Values spanning several BLOB blocks went through the merges.
  EXPECT_GT(blobRows, 0);
}

// Fixed cases: equal BLOB values in different tables are equal rows (their
// references differ), a NULL BLOB equals a NULL one, and the merged rows'
// values are copies that outlive the blocks' results.
TEST_F(BlobCompareSqliteTest, EqualValuesAreEqualRows) {
  for (const auto& [table, values] : {std::pair{"A", "(1, 'aa'), (2, 'aa'), (3, 'bb'), (4, NULL)"},
                                      std::pair{"B", "(1, 'aa'), (2, 'cc'), (3, NULL), (4, 'bb'), (5, 'bb')"}}) {
    (void)Run(std::string("CREATE TABLE ") + table + " (Id INTEGER, Body MEMO, PRIMARY KEY (Id))");
    std::string list = values;
    for (std::size_t at = 0; (at = list.find('(', at)) != std::string::npos;) {
      const std::size_t end = list.find(')', at);
      (void)Run(std::string("INSERT INTO ") + table + " VALUES " + list.substr(at, end - at + 1));
      at = end;
    }
  }
  const auto rows = [](std::initializer_list<std::optional<std::string>> values) {
    std::vector<TRow> out;
    for (const auto& v : values) out.push_back({v});
    std::sort(out.begin(), out.end());
    return out;
  };
  struct TCase {
    std::string Sql;
    std::vector<TRow> Rows;
  };
  const std::vector<TCase> cases = {
      {"SELECT Body FROM A INTERSECT ALL SELECT Body FROM B", rows({"aa", "bb", std::nullopt})},
      {"SELECT Body FROM A EXCEPT ALL SELECT Body FROM B", rows({"aa"})},
      {"SELECT Body FROM B EXCEPT ALL SELECT Body FROM A", rows({"cc", "bb"})},
      {"SELECT Body FROM A UNION ALL SELECT Body FROM B WHERE Id > 3", rows({"aa", "aa", "bb", std::nullopt, "bb", "bb"})},
      {"SELECT Id FROM B WHERE Body IS NOT NULL AND Body IN (SELECT Body FROM A)", rows({"1", "4", "5"})},
      {"SELECT Id FROM A WHERE Body NOT IN (SELECT Body FROM B WHERE Body IS NOT NULL) AND Body IS NOT NULL",
       rows({})},
  };
  for (const TCase& c : cases) EXPECT_EQ(Ours(c.Sql), c.Rows) << c.Sql;
}

}  // namespace
}  // namespace korvel::testing
