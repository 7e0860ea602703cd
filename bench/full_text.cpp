// The full-text index against SQLite's FTS5, on 200,000 memos of 8 to 20
// words each, the words drawn from a vocabulary of 5,000 made-up words of
// 5 to 8 letters (none a stop word). File databases on both sides, nothing
// forced to the disk: our session keeps ForceBufferFlush off, SQLite runs
// with synchronous=OFF. Every benchmark warms up untimed first and runs
// several iterations.
//
// Build: every memo inserted into an empty table in one transaction.
//   Ours: Notes(Id integer, Memo memo) with a full-text index on Memo; per
//     row Id set, the memo written into its BLOB buffer (OpenBlob, PutBlob)
//     and AppendRecord (the record hash computed), the buffer freed, between
//     StartTransaction and CommitTransaction without an OS flush.
//   SQLite: "CREATE VIRTUAL TABLE f USING fts5(memo)", one prepared INSERT
//     per row between BEGIN and COMMIT.
//   Each iteration starts from an empty table made outside the timing.
//
// Count: the rows holding a word, for 50 words in turn, on tables filled
//   once. Ours: AddFilter "TEXTSEARCH('<word>' IN Memo)", ActivateFilter
//   (answered from the full-text index), FilteredCount, DropFilter.
//   SQLite: a prepared "SELECT COUNT(*) FROM f WHERE f MATCH ?" bound and
//   stepped, in exclusive locking mode (no file lock call per statement).
//   Both sides must find the counts of a plain loop over the memos.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "cursor/core/data_cursor.h"
#include "cursor/filters/filter_state.h"
#include "storage/format/table_format.h"

namespace korvel {
namespace {

using bench::Field;
using bench::TBenchDatabase;
using bench::TSqliteDatabase;

const std::int32_t kMemos = bench::Rows(200'000);
constexpr std::int32_t kVocabulary = 5'000;
constexpr std::int32_t kSearches = 50;
constexpr std::int16_t kId = 1;
constexpr std::int16_t kMemo = 2;

// Word w of the vocabulary: a letter pattern of 5 to 8 letters, unique.
std::string WordOf(std::int32_t w) {
  std::string word;
  std::uint32_t rest = static_cast<std::uint32_t>(w);
  for (int i = 0; i < 4; ++i) {
    word.push_back(static_cast<char>('a' + rest % 26));
    rest /= 26;
  }
  word.insert(word.begin(), 'q');
  const std::int32_t tail = w % 4;
  for (std::int32_t i = 0; i < tail; ++i) word.push_back(static_cast<char>('k' + i));
  return word;
}

const std::vector<std::string>& Memos() {
  static const std::vector<std::string> memos = [] {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(kMemos));
    std::mt19937 random(2026);
    std::uniform_int_distribution<std::int32_t> length(8, 20);
    std::uniform_int_distribution<std::int32_t> word(0, kVocabulary - 1);
    for (std::int32_t i = 0; i < kMemos; ++i) {
      std::string memo;
      const std::int32_t words = length(random);
      for (std::int32_t k = 0; k < words; ++k) {
        if (k > 0) memo.push_back(' ');
        memo += WordOf(word(random));
      }
      out.push_back(std::move(memo));
    }
    return out;
  }();
  return memos;
}

void CreateNotes(TDataDirectory& directory, const std::string& name) {
  TTableDefinition definition;
  definition.IndexPageSize = 4096;
  definition.BlobBlockSize = 512;
  definition.Fields = {Field(kId, "Id", field_type::kInteger),
                       Field(kMemo, "Memo", field_type::kBlob)};
  definition.Fields[1].SubType = field_subtype::kMemo;
  IndexDescriptor words;
  words.Name = kFullTextIndexName;
  words.KeySize = kFullTextKeySize;
  words.Compression = kPackFull;
  words.NoKeyCounts = true;
  words.KeyFieldCount = 1;
  words.FieldNumbers[0] = kMemo;
  definition.TextIndex = words;
  TDataTable& table = directory.CreateTable(name, false, definition);
  directory.CloseTable(&table, false, false, false, false);
}

void AppendMemos(TDataDirectory& directory, TDataCursor& cursor) {
  const std::vector<std::string>& memos = Memos();
  std::vector<std::uint8_t> image(cursor.RecordSize());
  directory.StartTransaction(false);
  for (std::int32_t i = 1; i <= kMemos; ++i) {
    const std::string& memo = memos[static_cast<std::size_t>(i - 1)];
    cursor.ClearRecordBuffer(image.data());
    cursor.SetFieldValue(kId, image.data(), false, false, &i);
    (void)cursor.OpenBlob(kMemo, image.data(), false, false, false, TDataCursor::kBlobModeWrite);
    cursor.PutBlob(kMemo, image.data(), false, static_cast<std::int32_t>(memo.size()),
                   memo.data(), 0);
    cursor.AppendRecord(image.data(), false, false, false, false, true);
    // The posted memo's buffer is let go, as a caller does after a post.
    cursor.FreeAllBlobs(true);
  }
  directory.CommitTransaction(false, true, false);
}

void CreateFts(TSqliteDatabase& db) {
  db.Exec("PRAGMA page_size=4096");
  db.Exec("PRAGMA cache_size=-1048576");
  db.Exec("PRAGMA synchronous=OFF");
  db.Exec("CREATE VIRTUAL TABLE f USING fts5(memo)");
}

void InsertMemos(TSqliteDatabase& db) {
  sqlite3_stmt* insert = db.Prepare("INSERT INTO f(memo) VALUES(?)");
  db.Exec("BEGIN");
  for (const std::string& memo : Memos()) {
    sqlite3_bind_text(insert, 1, memo.data(), static_cast<int>(memo.size()), SQLITE_STATIC);
    db.Check(sqlite3_step(insert));
    sqlite3_reset(insert);
  }
  db.Exec("COMMIT");
  sqlite3_finalize(insert);
}

void BM_TextIndexBuild(benchmark::State& state) {
  Memos();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      TBenchDatabase db;
      const std::string name = "Notes" + std::to_string(round++);
      CreateNotes(db.Directory(), name);
      TDataCursor cursor(db.Directory());
      cursor.SetTableName(name);
      cursor.OpenCursor();
      state.ResumeTiming();
      AppendMemos(db.Directory(), cursor);
      state.PauseTiming();
      if (cursor.GetRecordCount() != kMemos) state.SkipWithError("records missing");
      cursor.CloseCursor(false);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMemos);
}

void BM_Fts5Build(benchmark::State& state) {
  Memos();
  for (auto _ : state) {
    state.PauseTiming();
    {
      TSqliteDatabase db;
      CreateFts(db);
      state.ResumeTiming();
      InsertMemos(db);
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMemos);
}

// Both sides filled once for the counts; the scratch folders go at exit.
class Tables {
 public:
  static Tables& Get() {
    static Tables tables;
    return tables;
  }
  TDataCursor& Cursor() { return *cursor_; }
  TSqliteDatabase& Sqlite() { return sqlite_; }
  const std::vector<std::string>& Searches() const { return searches_; }
  // The rows found over all searches.
  std::int64_t Expected() const { return expected_; }

 private:
  Tables() {
    CreateNotes(ours_.Directory(), "Notes");
    cursor_ = std::make_unique<TDataCursor>(ours_.Directory());
    cursor_->SetTableName("Notes");
    cursor_->OpenCursor();
    AppendMemos(ours_.Directory(), *cursor_);
    CreateFts(sqlite_);
    InsertMemos(sqlite_);
    // No file lock call per statement, as our cursor between reads.
    sqlite_.Exec("PRAGMA locking_mode=EXCLUSIVE");
    for (std::int32_t k = 0; k < kSearches; ++k) searches_.push_back(WordOf(k * 97 % kVocabulary));
    // The reference: the memos holding each word, counted by a plain loop.
    for (const std::string& word : searches_) {
      for (const std::string& memo : Memos()) {
        const std::string padded = " " + memo + " ";
        expected_ += padded.find(" " + word + " ") != std::string::npos ? 1 : 0;
      }
    }
  }
  ~Tables() {
    try {
      cursor_->CloseCursor(false);
    } catch (...) {
    }
  }

  TBenchDatabase ours_;
  std::unique_ptr<TDataCursor> cursor_;
  TSqliteDatabase sqlite_;
  std::vector<std::string> searches_;
  std::int64_t expected_ = 0;
};

void BM_TextIndexCount(benchmark::State& state) {
  Tables& tables = Tables::Get();
  TDataCursor& cursor = tables.Cursor();
  std::vector<std::string> filters;
  for (const std::string& word : tables.Searches())
    filters.push_back("TEXTSEARCH('" + word + "' IN Memo)");
  std::int64_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (const std::string& text : filters) {
      TFilter* filter =
          cursor.AddFilter(nullptr, text, false, false, true, false, nullptr, false, nullptr);
      cursor.ActivateFilter(filter);
      found += cursor.FilteredCount();
      cursor.DropFilter(filter);
    }
  }
  if (found != tables.Expected()) state.SkipWithError("wrong count");
  state.counters["found"] = static_cast<double>(found);
}

void BM_Fts5Count(benchmark::State& state) {
  Tables& tables = Tables::Get();
  sqlite3_stmt* count = tables.Sqlite().Prepare("SELECT COUNT(*) FROM f WHERE f MATCH ?");
  std::int64_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (const std::string& word : tables.Searches()) {
      sqlite3_bind_text(count, 1, word.data(), static_cast<int>(word.size()), SQLITE_STATIC);
      if (sqlite3_step(count) != SQLITE_ROW) state.SkipWithError("no row");
      found += sqlite3_column_int64(count, 0);
      sqlite3_reset(count);
    }
  }
  sqlite3_finalize(count);
  if (found != tables.Expected()) state.SkipWithError("wrong count");
  state.counters["found"] = static_cast<double>(found);
}

BENCHMARK(BM_TextIndexBuild)
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(bench::kWarmUpSeconds)
    ->Repetitions(bench::kRepetitions);
BENCHMARK(BM_Fts5Build)
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(bench::kWarmUpSeconds)
    ->Repetitions(bench::kRepetitions);
BENCHMARK(BM_TextIndexCount)->Unit(benchmark::kMillisecond)->MinWarmUpTime(bench::kWarmUpSeconds);
BENCHMARK(BM_Fts5Count)->Unit(benchmark::kMillisecond)->MinWarmUpTime(bench::kWarmUpSeconds);

}  // namespace
}  // namespace korvel

KORVEL_BENCH_RATIO_MAIN({"BM_TextIndexBuild", "BM_Fts5Build"},
                        {"BM_TextIndexCount", "BM_Fts5Count"});
