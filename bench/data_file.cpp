// Sequential read of every record of a 1,000,000-record data file through
// TDataFile's cache (read runs steered by a cursor's read-ahead), against
// its natural peer: a raw pread loop over the same bytes. The figure is the
// ratio of the two times.

#include "storage/table/data_file.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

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

// Arg: the engine's data buffer memory in KB (32 is the default).
void BM_DataFileSequentialRead(benchmark::State& state) {
  Table& table = TheTable();
  table.engine.SetMaxTableDataBufferSize(static_cast<std::int32_t>(state.range(0) * 1024));
  TDataFile file(table.engine, table.owner);
  file.SetFileName(table.path);
  file.Open();
  ForwardCursor cursor;
  std::uint64_t sum = 0;
  for (auto _ : state) {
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
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(state.iterations() * kRecords * table.recordSize);
  file.Close();
  table.engine.SetMaxTableDataBufferSize(32768);
}
BENCHMARK(BM_DataFileSequentialRead)->Arg(32)->Arg(1024)->Unit(benchmark::kMillisecond);

// Arg: records per pread. 136 is the run length of the default cache (half
// its buffers of 64-byte records, the run_records counter above); 16384 is
// 1 MB.
void BM_RawPreadSequentialRead(benchmark::State& state) {
  Table& table = TheTable();
  const int fd = open(table.path.c_str(), O_RDONLY);
  if (fd < 0) {
    state.SkipWithError("open");
    return;
  }
  const std::int64_t perRead = state.range(0);
  const std::int64_t size = table.recordSize;
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(perRead * size));
  std::uint64_t sum = 0;
  for (auto _ : state) {
    for (std::int64_t first = 0; first < kRecords; first += perRead) {
      const std::int64_t count = std::min<std::int64_t>(perRead, kRecords - first);
      const ssize_t got = pread(fd, chunk.data(), static_cast<std::size_t>(count * size),
                                table.firstRecord + first * size);
      if (got != count * size) {
        state.SkipWithError("short read");
        break;
      }
      for (std::int64_t i = 0; i < count; ++i)
        sum += chunk[static_cast<std::size_t>(i * size + 30)];
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(state.iterations() * kRecords * size);
  close(fd);
}
BENCHMARK(BM_RawPreadSequentialRead)
    ->Arg(136)
    ->Arg(4096)
    ->Arg(16384)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel

BENCHMARK_MAIN();
