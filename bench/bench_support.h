#pragma once

// What the table benchmarks share: scratch directories, field descriptors,
// an engine with caches large enough to hold a whole benchmark table, and a
// thin SQLite handle for the peer side.

#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "storage/engine/data_engine.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "storage/table/data_table.h"

namespace korvel::bench {

inline std::string MakeTempDir() {
  char pattern[] = "/tmp/korvel_bench_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
  return pattern;
}

inline void RemoveTree(const std::string& path) {
  const std::string command = "rm -rf '" + path + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("rm");
}

inline FieldDescriptor Field(std::int16_t number, const char* name, std::uint8_t type,
                             std::uint16_t size = 0) {
  FieldDescriptor field;
  field.Number = number;
  field.Name = name;
  field.DataType = type;
  field.DeclaredSize = size;
  return field;
}

// An engine whose data and index caches hold a million-record table, a
// session and a disk directory in a scratch folder removed at the end.
class TBenchDatabase {
 public:
  TBenchDatabase() : path_(MakeTempDir()) {
    engine_.SetMaxTableDataBufferSize(1 << 30);
    engine_.SetMaxTableDataBufferCount(1 << 22);
    engine_.SetMaxTableIndexBufferSize(1 << 30);
    engine_.SetMaxTableIndexBufferCount(1 << 20);
    engine_.StartEngine("korvel.lck");
    session_ = std::make_unique<TDataSession>(engine_);
    directory_ = &session_->OpenDirectory("db", path_, false, false, 0);
  }
  ~TBenchDatabase() {
    try {
      session_->CloseDirectory(directory_, true);
      session_.reset();
      RemoveTree(path_);
    } catch (...) {
    }
  }
  TBenchDatabase(const TBenchDatabase&) = delete;
  TBenchDatabase& operator=(const TBenchDatabase&) = delete;

  const std::string& Path() const { return path_; }
  TDataEngine& Engine() { return engine_; }
  TDataSession& Session() { return *session_; }
  TDataDirectory& Directory() { return *directory_; }

 private:
  std::string path_;
  TDataEngine engine_;
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* directory_ = nullptr;
};

// A SQLite database: a file in a scratch folder (or ":memory:").
class TSqliteDatabase {
 public:
  explicit TSqliteDatabase(bool inMemory = false) : path_(inMemory ? std::string() : MakeTempDir()) {
    const std::string name = inMemory ? std::string(":memory:") : path_ + "/bench.db";
    if (sqlite3_open(name.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("sqlite open");
  }
  ~TSqliteDatabase() {
    sqlite3_close(db_);
    if (!path_.empty()) {
      try {
        RemoveTree(path_);
      } catch (...) {
      }
    }
  }
  TSqliteDatabase(const TSqliteDatabase&) = delete;
  TSqliteDatabase& operator=(const TSqliteDatabase&) = delete;

  sqlite3* Handle() { return db_; }
  void Check(int rc) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
      throw std::runtime_error(sqlite3_errmsg(db_));
  }
  void Exec(const char* sql) { Check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr)); }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    Check(sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr));
    return statement;
  }

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
};

}  // namespace korvel::bench
