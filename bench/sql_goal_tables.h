#pragma once

// The goal table (bench/goal_table.h) filled with the same rows on both
// sides for the SQL benchmarks, each side warmed by one full count.

#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/bulk_append.h"
#include "bench/goal_table.h"
#include "cursor/core/data_cursor.h"
#include "sql/query_statement.h"
#include "storage/session/data_session.h"

namespace korvel::bench {

// Prepares and runs one statement of ours without parameters.
inline void RunOursOnce(TDataDirectory& directory, const std::string& sql) {
  TQueryStatement statement(directory);
  statement.PrepareStatement(sql);
  statement.ExecuteStatement({}, false);
}

// The goal table of `rows` rows (none when 0) on both sides, with the
// Units index when `unitsIndex`.
class TSqlGoalTables {
 public:
  TSqlGoalTables(std::int32_t rows, bool unitsIndex) : rows_(rows) {
    ours_.Session().SetPrivateDir(ours_.Path());
    CreateGoalTable(ours_.Directory(), "Claim", unitsIndex);
    if (rows > 0) {
      TDataCursor writer(ours_.Directory());
      writer.SetTableName("Claim");
      writer.OpenCursor();
      const std::vector<std::uint8_t> slots = unitsIndex ? std::vector<std::uint8_t>{0, 1} : std::vector<std::uint8_t>{0};
      BulkAppend(writer, rows, slots, [&](std::int32_t i, std::vector<std::uint8_t>& image) {
        FillGoalImage(writer, image.data(), i);
      });
      writer.CloseCursor(false);
    }
    CreateGoalSqlite(sqlite_, unitsIndex);
    if (rows > 0) InsertGoalRows(sqlite_, rows);
    sqlite_.Exec("PRAGMA locking_mode=EXCLUSIVE");
    RunOursOnce(ours_.Directory(), "SELECT COUNT(*) FROM Claim WHERE Amount >= 0");
    sqlite_.Exec("SELECT COUNT(*) FROM t WHERE amount >= 0");
  }

  TDataDirectory& Directory() { return ours_.Directory(); }
  TSqliteDatabase& Sqlite() { return sqlite_; }
  std::int32_t Rows() const { return rows_; }

 private:
  std::int32_t rows_;
  TBenchDatabase ours_;
  TSqliteDatabase sqlite_;
};

}  // namespace korvel::bench
