// Sequential read of every record of a 1,000,000-record data file through
// TDataFile's cache (GetBuffer + ReleaseBuffer per record, read runs steered
// by a cursor's read-ahead), against its natural peer: a raw pread loop
// over the same bytes in the same transfers (one pread per read run of the
// cache, that is the cache's run length in records, which depends on the
// data buffer memory), touching the same byte of every record. The figure
// is the ratio of the two times at the same Arg.
//
// Arg: the engine's data buffer memory in KB (32 is the default). The /cold
// variants drop the file from the page cache (POSIX_FADV_DONTNEED) before
// every iteration, outside the timing, so both sides read from the disk.

#include "storage/table/data_file.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/engine/data_engine.h"

namespace korvel {
namespace {

constexpr std::int32_t kRecords = 1'000'000;

class BenchOwner final : public IDataFileOwner {
 public:
  bool InTransaction() const override { return false; }
  bool ForceBufferFlush() const override { return false; }
  bool StrictChangeDetection() const override { return true; }
  void MarkTableWritten() override { written_ = true; }
  bool TableWritten() const override { return written_; }
  std::string GetTableName() const override { return "Bench"; }
  std::string GetDatabaseName() const override { return "Bench"; }
  void OpenWithCheckBlock(const TDigest&) override {}
  void EncryptBuffer(void*, std::size_t) override {}
  void DecryptBuffer(void*, std::size_t) override {}
  void SetRemotePassword(const std::string&) override {}

 private:
  bool written_ = false;
};

// A cursor reading forward to the end of the table.
class ForwardCursor final : public ICacheCursor {
 public:
  bool ReadLockTable() override { return false; }
  std::int32_t GetReadAheadCount(std::uint8_t) override { return kRecords - position + 1; }
  std::int32_t position = 1;
};

FieldDescriptor Field(const std::string& name, std::uint8_t type, std::uint16_t size = 0) {
  FieldDescriptor field;
  field.Name = name;
  field.DataType = type;
  field.DeclaredSize = size;
  return field;
}

// The table, made once: 25 + 5 + 22 + 9 = 61 bytes, 64 a record.
struct Table {
  Table() {
    char pattern[] = "/tmp/korvel_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    directory = pattern;
    path = directory + "/bench.dat";
    engine.StartEngine("korvel.lck");
    TDataFile file(engine, owner);
    file.SetFileName(path);
    file.CreateFile();
    file.SetTableInfo(0, 0, 0, false, {}, "", 4096, 512, 0);
    file.SetFieldDescriptors({Field("ID", field_type::kInteger),
                              Field("Name", field_type::kString, 20),
                              Field("Amount", field_type::kFloat)});
    file.WriteHeader(true);
    for (std::int32_t n = 1; n <= kRecords; ++n) {
      TRecord* record = nullptr;
      file.AllocRecord(nullptr, record);
      record->SetRecordID(n);
      record->Data()[30] = static_cast<std::uint8_t>(n);
      file.ReleaseBuffer(record);
    }
    file.SetRecordCount(kRecords);
    file.WriteChanges(true, false);
    recordSize = file.GetRecordSize();
    firstRecord = file.GetFirstBufferOffset();
    file.Close();
  }
  ~Table() {
    unlink(path.c_str());
    rmdir(directory.c_str());
  }

  TDataEngine engine;
  BenchOwner owner;
  std::string directory;
  std::string path;
  std::int32_t recordSize = 0;
  std::int64_t firstRecord = 0;
};

Table& TheTable() {
  static Table table;
  return table;
}

// Drops the file's pages from the page cache.
void DropFromPageCache(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

// The cache's read-run length in records for a data buffer memory of `kb`.
std::int32_t RunRecords(Table& table, std::int64_t kb) {
  table.engine.SetMaxTableDataBufferSize(static_cast<std::int32_t>(kb * 1024));
  TDataFile file(table.engine, table.owner);
  file.SetFileName(table.path);
  file.Open();
  const std::int32_t run = file.ReadAheadLimit();
  file.Close();
  table.engine.SetMaxTableDataBufferSize(32768);
  return run;
}

void DataFileSequentialRead(benchmark::State& state, bool cold) {
  Table& table = TheTable();
  table.engine.SetMaxTableDataBufferSize(static_cast<std::int32_t>(state.range(0) * 1024));
  TDataFile file(table.engine, table.owner);
  file.SetFileName(table.path);
  file.Open();
  ForwardCursor cursor;
  std::uint64_t sum = 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      file.DiscardBuffers();
      DropFromPageCache(table.path);
      state.ResumeTiming();
    }
    for (std::int32_t n = 1; n <= kRecords; ++n) {
      cursor.position = n;
      TBuffer* buffer = nullptr;
      file.GetBuffer(&cursor, 0, n, true, kReadDirectionForward, buffer);
      sum += buffer->Data()[30];
      file.ReleaseBuffer(buffer);
    }
  }
  benchmark::DoNotOptimize(sum);
  state.counters["run_records"] = file.ReadAheadLimit();
  state.counters["read_runs"] = static_cast<double>(file.Statistics().ReadRuns) /
                                static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(state.iterations() * kRecords * table.recordSize);
  file.Close();
  table.engine.SetMaxTableDataBufferSize(32768);
}

void RawPreadSequentialRead(benchmark::State& state, bool cold) {
  Table& table = TheTable();
  const std::int64_t perRead = RunRecords(table, state.range(0));
  const int fd = open(table.path.c_str(), O_RDONLY);
  if (fd < 0) {
    state.SkipWithError("open");
    return;
  }
  const std::int64_t size = table.recordSize;
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(perRead * size));
  std::uint64_t sum = 0;
  std::int64_t reads = 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      DropFromPageCache(table.path);
      state.ResumeTiming();
    }
    for (std::int64_t first = 0; first < kRecords; first += perRead) {
      const std::int64_t count = std::min<std::int64_t>(perRead, kRecords - first);
      const ssize_t got = pread(fd, chunk.data(), static_cast<std::size_t>(count * size),
                                table.firstRecord + first * size);
      ++reads;
      if (got != count * size) {
        state.SkipWithError("short read");
        break;
      }
      for (std::int64_t i = 0; i < count; ++i)
        sum += chunk[static_cast<std::size_t>(i * size + 30)];
    }
  }
  benchmark::DoNotOptimize(sum);
  state.counters["run_records"] = static_cast<double>(perRead);
  state.counters["read_runs"] =
      static_cast<double>(reads) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(state.iterations() * kRecords * size);
  close(fd);
}

void BM_DataFileSequentialRead(benchmark::State& state) { DataFileSequentialRead(state, false); }
void BM_RawPreadSequentialRead(benchmark::State& state) { RawPreadSequentialRead(state, false); }
void BM_DataFileSequentialReadCold(benchmark::State& state) { DataFileSequentialRead(state, true); }
void BM_RawPreadSequentialReadCold(benchmark::State& state) { RawPreadSequentialRead(state, true); }
BENCHMARK(BM_DataFileSequentialRead)->Arg(32)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawPreadSequentialRead)->Arg(32)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataFileSequentialReadCold)->Arg(32)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawPreadSequentialReadCold)->Arg(32)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel

BENCHMARK_MAIN();
