#pragma once

// SQLite as the oracle of the SQL tests: an in-memory database beside the
// fixture's own, statements run in it, rows read back as value texts
// (NULL as no value), and a small random source for statement makers.

#include <sqlite3.h>

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "sql/tests/select_test_support.h"

namespace korvel::testing {

class SqliteOracle {
 public:
  SqliteOracle() {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) throw std::runtime_error("sqlite: open");
  }
  ~SqliteOracle() { sqlite3_close(db_); }
  SqliteOracle(const SqliteOracle&) = delete;
  SqliteOracle& operator=(const SqliteOracle&) = delete;

  void Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string message = error != nullptr ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error("sqlite: " + message + " in " + sql);
    }
  }

  // Table `name` as SelectFixture::MakeTable makes it (an integer key "Id",
  // then the columns), holding the rows.
  void MakeTable(const std::string& name, const std::string& columns, const std::vector<TRow>& rows) {
    Exec("CREATE TABLE " + name + " (Id INTEGER PRIMARY KEY, " + columns + ")");
    Insert(name, rows);
  }

  // The rows appended to the table (no value is NULL).
  void Insert(const std::string& name, const std::vector<TRow>& rows) {
    for (const TRow& row : rows) {
      std::string values;
      for (const auto& value : row) values += (values.empty() ? "" : ", ") + value.value_or("NULL");
      Exec("INSERT INTO " + name + " VALUES (" + values + ")");
    }
  }

  // Rows the last INSERT, UPDATE or DELETE changed.
  int Changes() { return sqlite3_changes(db_); }
  sqlite3* Handle() { return db_; }

  std::vector<TRow> Rows(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_) + " in " + sql);
    }
    std::vector<TRow> rows = StepRows(statement);
    sqlite3_finalize(statement);
    return rows;
  }

  // The rows a prepared statement gives from where it stands.
  static std::vector<TRow> StepRows(sqlite3_stmt* statement) {
    std::vector<TRow> rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      TRow row;
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        if (sqlite3_column_type(statement, c) == SQLITE_NULL) {
          row.push_back(std::nullopt);
        } else {
          row.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, c))));
        }
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The seed and statement count of a differential run: CI's fixed seed and
// count, or KORVEL_SQL_DIFF_SEED / KORVEL_SQL_DIFF_QUERIES.
struct TDiffRun {
  std::uint64_t Seed;
  int Count;
};

inline TDiffRun DiffRun(std::uint64_t seed, int count) {
  const char* seedText = std::getenv("KORVEL_SQL_DIFF_SEED");
  const char* countText = std::getenv("KORVEL_SQL_DIFF_QUERIES");
  return {seedText != nullptr ? std::strtoull(seedText, nullptr, 10) : seed,
          countText != nullptr ? std::atoi(countText) : count};
}

class TRandomPick {
 public:
  explicit TRandomPick(std::uint64_t seed) : random_(seed) {}
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  int Between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  template <class T>
  const T& Of(const std::vector<T>& items) {
    return items[static_cast<std::size_t>(Pick(static_cast<int>(items.size())))];
  }

 private:
  std::mt19937_64 random_;
};

// The columns after "Id" of the tables the random join statements read.
inline constexpr char kJoinColumns[] = "K INTEGER, V INTEGER, W INTEGER";

// `count` rows of such a table, their Ids from `first` on: K and W in
// 0..keyMax and never NULL (this dialect's NULL = NULL holds, SQLite's does
// not), V in 0..valueMax or, one time in four, NULL.
inline std::vector<TRow> RandomJoinRows(TRandomPick& pick, int first, int count, int keyMax, int valueMax) {
  std::vector<TRow> rows;
  for (int id = first; id < first + count; ++id) {
    TRow row{std::to_string(id), std::to_string(pick.Between(0, keyMax)), std::nullopt,
             std::to_string(pick.Between(0, keyMax))};
    if (pick.Pick(4) != 0) row[2] = std::to_string(pick.Between(0, valueMax));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace korvel::testing
