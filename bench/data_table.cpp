// The shared table against its peers.
//
// Commit: 10,000 new records of 96 bytes written through TDataTable in one
// transaction, committed with forced flushing (pages, then headers, each
// step fdatasync'ed), against SQLite inserting 10,000 rows of a 96-byte
// BLOB in one transaction with synchronous=FULL (its default rollback
// journal, fsync'ed at commit). Each iteration starts from an empty table
// made outside the timing.
//
// Brackets: the uncontended round trips BeginRead/EndRead,
// BeginWrite/EndWrite and LockRecord/UnlockRecord of a shared table with a
// real lock file, against a bare F_OFD_SETLK lock and unlock of one byte
// (the least any of them can cost: each takes at least one OS lock).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/engine/data_engine.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "storage/session/directory_locks.h"
#include "storage/table/data_table.h"
#include "storage/table/table_directory.h"
#include "testing/table_directory_double.h"

namespace korvel {
namespace {

constexpr int kRecords = 10000;

std::string MakeTempDir() {
  char pattern[] = "/tmp/korvel_bench_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
  return pattern;
}

void RemoveTree(const std::string& path) {
  const std::string command = "rm -rf '" + path + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("rm");
}

// A disk directory whose session forces flushing; the slot locks come from
// a real directory's lock file.
class BenchDirectory final : public testing::TTableDirectoryDouble {
 public:
  BenchDirectory(TDataEngine& engine, const std::string& path, TDataDirectoryLocks* slotLocks)
      : TTableDirectoryDouble(engine, path + "/", path) {
    forceFlush = true;
    locks = slotLocks;
  }
};

FieldDescriptor Field(const std::string& name, std::uint8_t type, std::uint16_t size = 0) {
  FieldDescriptor field;
  field.Name = name;
  field.DataType = type;
  field.DeclaredSize = size;
  return field;
}

// 25-byte prefix + ID (5) + Name string(60) (62) + Code (5) = 97; the
// record is what the layout makes of it.
TTableDefinition Definition() {
  TTableDefinition definition;
  definition.Fields = {Field("ID", field_type::kInteger), Field("Name", field_type::kString, 60),
                       Field("Code", field_type::kInteger)};
  return definition;
}

// Everything a table of a real directory needs, made outside the timing.
struct TableSetup {
  TableSetup() : path(MakeTempDir()) {
    engine.StartEngine("korvel.lck");
    session = std::make_unique<TDataSession>(engine);
    TDataDirectory& opened = session->OpenDirectory("db", path, false, false, 0);
    directory = std::make_unique<BenchDirectory>(engine, path, opened.Locks());
    table = std::make_unique<TDataTable>(*directory, "Claims");
    table->CreateFiles(Definition());
  }
  ~TableSetup() {
    table.reset();
    directory.reset();
    session.reset();
    RemoveTree(path);
  }
  std::string path;
  TDataEngine engine;
  std::unique_ptr<TDataSession> session;
  std::unique_ptr<BenchDirectory> directory;
  std::unique_ptr<TDataTable> table;
};

void BM_TableCommit(benchmark::State& state) {
  std::int32_t recordSize = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto setup = std::make_unique<TableSetup>();
    TDataTable& table = *setup->table;
    recordSize = table.GetRecordSize();
    state.ResumeTiming();
    table.StartTransaction();
    for (int i = 0; i < kRecords; ++i) {
      TRecord* record = nullptr;
      if (!table.AllocRecord(nullptr, record)) throw std::runtime_error("alloc");
      std::memset(record->Data() + kRecordPrefixSize, i & 0xFF,
                  static_cast<std::size_t>(record->DataSize() - kRecordPrefixSize));
      record->SetRecordID(table.TakeNextRecordID());
      record->SetDirty(true);
      table.IncRecordCount();
      table.ReleaseRecordBuffer(record);
    }
    table.CommitTransaction(true, true);
    state.PauseTiming();
    setup.reset();
    state.ResumeTiming();
  }
  state.counters["record_bytes"] = recordSize;
}
BENCHMARK(BM_TableCommit)->Unit(benchmark::kMillisecond);

void Check(int result, sqlite3* db) {
  if (result != SQLITE_OK && result != SQLITE_DONE && result != SQLITE_ROW) {
    throw std::runtime_error(sqlite3_errmsg(db));
  }
}

void BM_SqliteCommit(benchmark::State& state) {
  std::int32_t recordSize = 0;
  {
    TableSetup setup;
    recordSize = setup.table->GetRecordSize();
  }
  std::vector<std::uint8_t> row(static_cast<std::size_t>(recordSize));
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = MakeTempDir();
    sqlite3* db = nullptr;
    Check(sqlite3_open((path + "/claims.db").c_str(), &db), db);
    Check(sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr), db);
    Check(sqlite3_exec(db, "CREATE TABLE claims(id INTEGER PRIMARY KEY, data BLOB)", nullptr,
                       nullptr, nullptr),
          db);
    sqlite3_stmt* insert = nullptr;
    Check(sqlite3_prepare_v2(db, "INSERT INTO claims(data) VALUES(?)", -1, &insert, nullptr), db);
    state.ResumeTiming();
    Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    for (int i = 0; i < kRecords; ++i) {
      std::memset(row.data(), i & 0xFF, row.size());
      Check(sqlite3_bind_blob(insert, 1, row.data(), static_cast<int>(row.size()), SQLITE_STATIC),
            db);
      Check(sqlite3_step(insert), db);
      Check(sqlite3_reset(insert), db);
    }
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    state.PauseTiming();
    sqlite3_finalize(insert);
    sqlite3_close(db);
    RemoveTree(path);
    state.ResumeTiming();
  }
  state.counters["record_bytes"] = recordSize;
}
BENCHMARK(BM_SqliteCommit)->Unit(benchmark::kMillisecond);

// ---- Round trips.

void BM_ReadBracket(benchmark::State& state) {
  TableSetup setup;
  for (auto _ : state) {
    benchmark::DoNotOptimize(setup.table->BeginRead());
    setup.table->EndRead();
  }
}
BENCHMARK(BM_ReadBracket);

void BM_WriteBracket(benchmark::State& state) {
  TableSetup setup;
  for (auto _ : state) {
    benchmark::DoNotOptimize(setup.table->BeginWrite());
    setup.table->EndWrite();
  }
}
BENCHMARK(BM_WriteBracket);

void BM_RecordLock(benchmark::State& state) {
  TableSetup setup;
  TDataTable& table = *setup.table;
  table.StartTransaction();
  TRecord* record = nullptr;
  if (!table.AllocRecord(nullptr, record)) throw std::runtime_error("alloc");
  table.IncRecordCount();
  table.ReleaseRecordBuffer(record);
  table.CommitTransaction(true, true);
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.LockRecord(1));
    table.UnlockRecord(1);
  }
}
BENCHMARK(BM_RecordLock);

void BM_OfdLockPair(benchmark::State& state) {
  const std::string path = MakeTempDir();
  const int fd = ::open((path + "/lock").c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) throw std::runtime_error("open");
  struct flock lock {};
  lock.l_whence = SEEK_SET;
  lock.l_start = 1000;
  lock.l_len = 1;
  for (auto _ : state) {
    lock.l_type = F_WRLCK;
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) throw std::runtime_error("lock");
    lock.l_type = F_UNLCK;
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) throw std::runtime_error("unlock");
  }
  ::close(fd);
  RemoveTree(path);
}
BENCHMARK(BM_OfdLockPair);

}  // namespace
}  // namespace korvel

BENCHMARK_MAIN();
