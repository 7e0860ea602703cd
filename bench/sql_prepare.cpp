// Preparing 10,000 varied SQL statements: SELECTs with joins, conditions,
// grouping and ordering, INSERT, UPDATE, DELETE and CREATE TABLE, the same
// texts on both sides, generated from a fixed seed.
// - BM_KorvelPrepare: TQueryStatement::PrepareStatement on one handle over
//   the in-memory database, each text in turn (today preparation is the
//   parse into the statement model: no name resolution yet);
// - BM_SqlitePrepare: sqlite3_prepare_v2 then sqlite3_finalize of each text
//   on an in-memory SQLite database that holds the tables the texts name
//   (SQLite parses, resolves names and compiles the statement).
// Both sides are warmed up by Google Benchmark's own iterations and touch
// no file. The program prints korvel / SQLite per statement; the goal is a
// ratio at most 1.0.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "sql/query_statement.h"
#include "storage/engine/data_engine.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"

namespace {

using namespace korvel;

constexpr int kStatements = 10'000;
constexpr int kTables = 8;
constexpr int kColumns = 6;

std::string TableName(int i) { return "t" + std::to_string(i); }
std::string ColumnName(int i) { return "c" + std::to_string(i); }

const std::vector<std::string>& Statements() {
  static const std::vector<std::string> texts = [] {
    std::mt19937 random(20261213);
    const auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const auto column = [&] { return ColumnName(pick(kColumns)); };
    const auto table = [&] { return TableName(pick(kTables)); };
    const auto condition = [&](const std::string& qualifier) {
      std::string text = qualifier + column() + " = " + std::to_string(pick(1000));
      const int more = pick(3);
      for (int i = 0; i < more; ++i) {
        text += pick(2) == 0 ? " AND " : " OR ";
        switch (pick(4)) {
          case 0: text += qualifier + column() + " > " + std::to_string(pick(100)); break;
          case 1: text += qualifier + column() + " LIKE 'a%'"; break;
          case 2: text += qualifier + column() + " IN (1, 2, 3)"; break;
          default: text += qualifier + column() + " BETWEEN 1 AND " + std::to_string(pick(50) + 2);
        }
      }
      return text;
    };
    std::vector<std::string> out;
    out.reserve(kStatements);
    for (int i = 0; i < kStatements; ++i) {
      std::string text;
      switch (pick(8)) {
        case 0:
        case 1:
          text = "SELECT " + column() + ", " + column() + " FROM " + table() + " WHERE " +
                 condition("") + " ORDER BY 1";
          break;
        case 2: {
          const std::string a = table();
          std::string b = table();
          if (b == a) b = TableName((std::stoi(a.substr(1)) + 1) % kTables);
          text = "SELECT x." + column() + ", y." + column() + " FROM " + a + " x " +
                 (pick(2) == 0 ? "JOIN " : "LEFT JOIN ") + b + " y ON x." + column() + " = y." +
                 column() + " WHERE " + condition("x.");
          break;
        }
        case 3:
          text = "SELECT " + column() + ", COUNT(*), SUM(" + column() + ") FROM " + table() +
                 " GROUP BY " + ColumnName(0) + " HAVING COUNT(*) > 1";
          break;
        case 4:
          text = "INSERT INTO " + table() + " (c0, c1, c2) VALUES (" + std::to_string(pick(1000)) +
                 ", 'text', ?)";
          break;
        case 5:
          text = "UPDATE " + table() + " SET " + column() + " = " + column() + " + 1 WHERE " +
                 condition("");
          break;
        case 6:
          text = "DELETE FROM " + table() + " WHERE " + condition("");
          break;
        default:
          text = "CREATE TABLE n" + std::to_string(i) +
                 " (a INTEGER NOT NULL, b VARCHAR(20), c FLOAT, PRIMARY KEY (a))";
          break;
      }
      out.push_back(std::move(text));
    }
    return out;
  }();
  return texts;
}

void BM_KorvelPrepare(benchmark::State& state) {
  TDataEngine engine;
  engine.StartEngine("korvel.lck");
  TDataSession session(engine);
  TDataDirectory& directory = session.OpenDirectory("Memory", "", false, false, 0);
  auto statement = std::make_unique<TQueryStatement>(directory);
  const auto& texts = Statements();
  for (auto _ : state) {
    for (const std::string& text : texts) {
      statement->PrepareStatement(text);
      benchmark::DoNotOptimize(statement->Kind());
    }
  }
  state.counters["ns_per_statement"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kStatements,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  statement.reset();
  session.CloseDirectory(&directory, true);
}
BENCHMARK(BM_KorvelPrepare)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_SqlitePrepare(benchmark::State& state) {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
  for (int t = 0; t < kTables; ++t) {
    std::string create = "CREATE TABLE " + TableName(t) + " (";
    for (int c = 0; c < kColumns; ++c) create += (c ? ", " : "") + ColumnName(c) + " INTEGER";
    create += ")";
    if (sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error("sqlite create");
    }
  }
  const auto& texts = Statements();
  for (auto _ : state) {
    for (const std::string& text : texts) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &stmt, nullptr) !=
          SQLITE_OK) {
        state.SkipWithError(sqlite3_errmsg(db));
        sqlite3_close(db);
        return;
      }
      sqlite3_finalize(stmt);
    }
  }
  state.counters["ns_per_statement"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kStatements,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  sqlite3_close(db);
}
BENCHMARK(BM_SqlitePrepare)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Prints what the console shows and keeps each benchmark's time per
// iteration for the ratio.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (!run.error_occurred) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The time of the benchmark whose name starts with the prefix.
  double Time(const std::string& prefix) const {
    for (const auto& [name, time] : times_) {
      if (name.rfind(prefix, 0) == 0) return time;
    }
    return 0;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double korvel = reporter.Time("BM_KorvelPrepare");
  const double sqlite = reporter.Time("BM_SqlitePrepare");
  if (korvel > 0 && sqlite > 0) {
    std::printf("prepare ratio korvel / SQLite: %.3f (goal <= 1.0)\n", korvel / sqlite);
  }
  benchmark::Shutdown();
  return 0;
}
