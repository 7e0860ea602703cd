// The buffer cache of the table files against its natural peer, a raw pread
// / pwrite loop over the same file with the same buffer size (4096 bytes).
// Each pair does the same transfers:
// - the cache hit (GetBuffer + ReleaseBuffer of a cached buffer), for the
//   most recent buffer and for one found by number among 4096;
// - sequential reads of a 256 MB file through the cache in read runs of 64
//   buffers (1,024 reads of 256 KB) against pread in 256 KB pieces; and
//   without read-ahead (65,536 reads of 4 KB) against pread in 4 KB
//   pieces; each also cold (POSIX_FADV_DONTNEED before every iteration);
// - random reads of single buffers (a cache of 1024 buffers, so nearly every
//   read misses) against one pread per buffer;
// - the write-back of 10,000 scattered dirty buffers against one pwrite per
//   buffer;
// - appends inside a transaction (every buffer dirty, so the cache grows):
//   time per append at 20k and 320k appends should be the same;
// - the write-back of one dirty buffer with 1k and 100k clean buffers
//   cached, against one pwrite of the same bytes: the cost should follow
//   the dirty buffers, not the cache size.
// The file lives in /tmp and is deleted at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "storage/io/buffered_file.h"
#include "storage/engine/data_engine.h"

namespace {

using korvel::ICacheCursor;
using korvel::ITableFileOwner;
using korvel::TBuffer;
using korvel::TBufferedFile;

constexpr std::int32_t kBufferSize = 4096;
constexpr std::int32_t kBufferCount = 65536;  // 256 MB
constexpr std::int64_t kFirstOffset = 512;
constexpr std::int32_t kReadAhead = 64;
constexpr std::int32_t kScattered = 10000;

std::string FilePath() { return "/tmp/korvel_bench_cache_" + std::to_string(::getpid()) + ".dat"; }

class Owner final : public ITableFileOwner {
 public:
  bool inTransaction = false;
  bool InTransaction() const override { return inTransaction; }
  bool ForceBufferFlush() const override { return false; }
  bool StrictChangeDetection() const override { return false; }
  void MarkTableWritten() override { written_ = true; }
  bool TableWritten() const override { return written_; }
  std::string GetTableName() const override { return "bench"; }
  std::string GetDatabaseName() const override { return "tmp"; }

 private:
  bool written_ = false;
};

class Cursor final : public ICacheCursor {
 public:
  bool ReadLockTable() override { return false; }
  std::int32_t GetReadAheadCount(std::uint8_t) override { return kReadAhead; }
};

// A data-file-like table file over the bench file.
class BenchFile final : public TBufferedFile {
 public:
  BenchFile(korvel::TDataEngine& engine, ITableFileOwner& owner, std::int32_t maxBuffers,
            std::int32_t bufferSize = kBufferSize)
      : TBufferedFile(engine, owner), maxBuffers_(maxBuffers), bufferSize_(bufferSize) {}
  ~BenchFile() override {
    try {
      Close();
    } catch (...) {
    }
  }
  std::unique_ptr<TBuffer> NewBuffer() override { return std::make_unique<TBuffer>(*this); }
  [[noreturn]] void RaiseBuffersCorrupt() override { RaiseTableError(korvel::kDataBuffersCorrupt); }
  void CheckTableFull() override { RaiseIfFileTooLarge(); }
  void IncrementNextNumber() override { ++count_; }
  void SetCount(std::int32_t count) { count_ = count; }
  std::int32_t GetMaxBuffers() override { return maxBuffers_; }
  std::int32_t GetReadAheadLimit() override { return std::max(CacheCapacity() / 2, 1); }
  std::int32_t GetBufferSize() override { return bufferSize_; }
  std::int32_t GetPayloadSize() override { return bufferSize_; }
  std::int64_t GetFirstBufferOffset() override { return kFirstOffset; }
  std::int32_t GetBufferCount() override { return count_; }
  std::int32_t GetUpdateCounter() override { return 0; }
  std::int32_t GetRecentSearchDepth() override { return korvel::kDataRecentSearchDepth; }
  std::int32_t GetCacheGrowStep() override { return korvel::kDataCacheGrowStep; }
  std::int32_t GetReadAheadCount(ICacheCursor* cursor, std::uint8_t direction) override {
    return cursor == nullptr ? 1 : std::min(cursor->GetReadAheadCount(direction), ReadAheadLimit());
  }
  void ReadHeader() override {}
  bool WriteHeader(bool) override { return false; }
  void MarkHeaderChanged() override {}
  void VerifyHeader() override {}
  bool RepairFile(korvel::ITableRepairLog*, bool) override { return true; }
  bool HeaderChanged() override { return false; }

 private:
  std::int32_t maxBuffers_;
  std::int32_t bufferSize_;
  std::int32_t count_ = kBufferCount;
};

struct Fixture {
  korvel::TDataEngine engine;
  Owner owner;
  Cursor cursor;
  std::string path = FilePath();
  int fd = -1;

  Fixture() {
    engine.StartEngine("korvel.lck");
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    std::vector<std::uint8_t> chunk(1 << 20);
    for (std::int64_t done = 0; done < kFirstOffset + std::int64_t{kBufferCount} * kBufferSize;) {
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>((done + i) * 131);
      const std::int64_t left = kFirstOffset + std::int64_t{kBufferCount} * kBufferSize - done;
      const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(left, chunk.size()));
      if (::pwrite(fd, chunk.data(), piece, done) != static_cast<ssize_t>(piece)) std::abort();
      done += static_cast<std::int64_t>(piece);
    }
  }
  ~Fixture() {
    ::close(fd);
    ::unlink(path.c_str());
  }

  std::unique_ptr<BenchFile> OpenCache(std::int32_t maxBuffers,
                                       std::int32_t bufferSize = kBufferSize) {
    auto file = std::make_unique<BenchFile>(engine, owner, maxBuffers, bufferSize);
    file->SetFileName(path);
    file->Open();
    file->ResetCache();
    return file;
  }
};

Fixture* fixture = nullptr;

std::int64_t Offset(std::int32_t n) { return kFirstOffset + (n - 1LL) * kBufferSize; }

std::vector<std::int32_t> RandomNumbers(std::size_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::int32_t> draw(1, kBufferCount);
  std::vector<std::int32_t> numbers(count);
  for (auto& n : numbers) n = draw(random);
  return numbers;
}

// ---------------------------------------------------------------------------
// Hits

void BM_CacheHitMostRecent(benchmark::State& state) {
  auto file = fixture->OpenCache(4096);
  TBuffer* buffer = nullptr;
  file->GetBuffer(&fixture->cursor, 0, 100, false, 0, buffer);
  file->ReleaseBuffer(buffer);
  for (auto _ : state) {
    file->GetBuffer(&fixture->cursor, 0, 100, false, 0, buffer);
    benchmark::DoNotOptimize(buffer->Data()[0]);
    file->ReleaseBuffer(buffer);
  }
}
BENCHMARK(BM_CacheHitMostRecent);

void BM_CacheHitByNumber(benchmark::State& state) {
  auto file = fixture->OpenCache(4096);
  TBuffer* buffer = nullptr;
  for (std::int32_t n = 1; n <= 4096; ++n) {
    file->GetBuffer(&fixture->cursor, 0, n, false, 0, buffer);
    file->ReleaseBuffer(buffer);
  }
  std::vector<std::int32_t> order(4096);
  std::iota(order.begin(), order.end(), 1);
  std::shuffle(order.begin(), order.end(), std::mt19937(5));
  std::size_t i = 0;
  for (auto _ : state) {
    file->GetBuffer(&fixture->cursor, 0, order[i], false, 0, buffer);
    benchmark::DoNotOptimize(buffer->Data()[0]);
    file->ReleaseBuffer(buffer);
    i = (i + 1) & 4095;
  }
  if (file->Statistics().ReadRuns != 4096) state.SkipWithError("hits went to the disk");
}
BENCHMARK(BM_CacheHitByNumber);

// ---------------------------------------------------------------------------
// Sequential reads of the whole file

void DropFromPageCache() {
  ::fdatasync(fixture->fd);
  ::posix_fadvise(fixture->fd, 0, 0, POSIX_FADV_DONTNEED);
}

// Arg 0: buffers per read run (64: runs of 256 KB; 1: no read-ahead).
// Arg 1: cold (1) or warm (0).
void BM_SequentialCache(benchmark::State& state) {
  const bool ahead = state.range(0) > 1;
  auto file = fixture->OpenCache(std::max<std::int32_t>(1024, 2 * static_cast<std::int32_t>(state.range(0))));
  std::uint64_t sum = 0;
  for (auto _ : state) {
    if (state.range(1) != 0) {
      state.PauseTiming();
      file->DiscardBuffers();
      DropFromPageCache();
      state.ResumeTiming();
    }
    for (std::int32_t n = 1; n <= kBufferCount; ++n) {
      TBuffer* buffer = nullptr;
      file->GetBuffer(&fixture->cursor, 0, n, ahead, korvel::kReadDirectionForward, buffer);
      sum += buffer->Data()[n & 4095];
      file->ReleaseBuffer(buffer);
    }
  }
  benchmark::DoNotOptimize(sum);
  state.counters["reads"] = static_cast<double>(file->Statistics().ReadRuns) /
                            static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.SetBytesProcessed(state.iterations() * std::int64_t{kBufferCount} * kBufferSize);
}
BENCHMARK(BM_SequentialCache)
    ->Args({kReadAhead, 0})
    ->Args({1, 0})
    ->Args({kReadAhead, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

// The same transfers: Arg 0 buffers per pread.
void BM_SequentialPread(benchmark::State& state) {
  const std::int64_t per = state.range(0);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(per * kBufferSize));
  std::uint64_t sum = 0;
  std::int64_t reads = 0;
  for (auto _ : state) {
    if (state.range(1) != 0) {
      state.PauseTiming();
      DropFromPageCache();
      state.ResumeTiming();
    }
    for (std::int32_t n = 1; n <= kBufferCount; n += static_cast<std::int32_t>(per)) {
      const auto bytes = static_cast<ssize_t>(per * kBufferSize);
      if (::pread(fixture->fd, buffer.data(), static_cast<std::size_t>(bytes), Offset(n)) != bytes) std::abort();
      ++reads;
      for (std::int64_t k = 0; k < per; ++k) {
        sum += buffer[static_cast<std::size_t>(k * kBufferSize + ((n + k) & 4095))];
      }
    }
  }
  benchmark::DoNotOptimize(sum);
  state.counters["reads"] =
      static_cast<double>(reads) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.SetBytesProcessed(state.iterations() * std::int64_t{kBufferCount} * kBufferSize);
}
BENCHMARK(BM_SequentialPread)
    ->Args({kReadAhead, 0})
    ->Args({1, 0})
    ->Args({kReadAhead, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Random reads of single buffers

constexpr std::size_t kRandomReads = 65536;

void BM_RandomCache(benchmark::State& state) {
  auto file = fixture->OpenCache(1024);
  const auto numbers = RandomNumbers(kRandomReads, 11);
  std::uint64_t sum = 0;
  for (auto _ : state) {
    for (std::int32_t n : numbers) {
      TBuffer* buffer = nullptr;
      file->GetBuffer(&fixture->cursor, 0, n, false, korvel::kReadDirectionNone, buffer);
      sum += buffer->Data()[n & 4095];
      file->ReleaseBuffer(buffer);
    }
  }
  benchmark::DoNotOptimize(sum);
  state.counters["hit%"] =
      100.0 * static_cast<double>(file->Statistics().Hits) / static_cast<double>(file->Statistics().Requests);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kRandomReads));
}
BENCHMARK(BM_RandomCache)->Unit(benchmark::kMillisecond);

void BM_RandomPread(benchmark::State& state) {
  const auto numbers = RandomNumbers(kRandomReads, 11);
  std::vector<std::uint8_t> buffer(kBufferSize);
  std::uint64_t sum = 0;
  for (auto _ : state) {
    for (std::int32_t n : numbers) {
      if (::pread(fixture->fd, buffer.data(), kBufferSize, Offset(n)) != kBufferSize) std::abort();
      sum += buffer[n & 4095];
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kRandomReads));
}
BENCHMARK(BM_RandomPread)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Write-back of 10,000 scattered buffers (no two adjacent)

std::vector<std::int32_t> ScatteredNumbers() {
  std::vector<std::int32_t> numbers(kBufferCount / 2);
  for (std::size_t i = 0; i < numbers.size(); ++i) numbers[i] = static_cast<std::int32_t>(2 * i + 1);
  std::shuffle(numbers.begin(), numbers.end(), std::mt19937(3));
  numbers.resize(kScattered);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

void BM_WriteBackCache(benchmark::State& state) {
  auto file = fixture->OpenCache(kScattered + 16);
  const auto numbers = ScatteredNumbers();
  std::vector<TBuffer*> buffers;
  for (std::int32_t n : numbers) {
    TBuffer* buffer = nullptr;
    file->GetBuffer(&fixture->cursor, 0, n, false, 0, buffer);
    file->ReleaseBuffer(buffer);
    buffers.push_back(buffer);
  }
  for (auto _ : state) {
    state.PauseTiming();
    for (TBuffer* buffer : buffers) {
      buffer->Data()[7] ^= 1;
      buffer->SetDirty(true);
    }
    state.ResumeTiming();
    file->WriteDirtyBuffers(false);
  }
  state.SetItemsProcessed(state.iterations() * kScattered);
}
BENCHMARK(BM_WriteBackCache)->Unit(benchmark::kMillisecond);

void BM_WriteBackPwrite(benchmark::State& state) {
  const auto numbers = ScatteredNumbers();
  std::vector<std::vector<std::uint8_t>> images(numbers.size(), std::vector<std::uint8_t>(kBufferSize));
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (::pread(fixture->fd, images[i].data(), kBufferSize, Offset(numbers[i])) != kBufferSize) std::abort();
  }
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& image : images) image[7] ^= 1;
    state.ResumeTiming();
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      if (::pwrite(fixture->fd, images[i].data(), kBufferSize, Offset(numbers[i])) != kBufferSize) std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations() * kScattered);
}
BENCHMARK(BM_WriteBackPwrite)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Appends of 64-byte records inside a transaction: every cached buffer is
// dirty, so each grow step finds no victim. Arg: appends. The time per
// append should not grow with the count.

void BM_TransactionAppends(benchmark::State& state) {
  const auto appends = static_cast<std::int32_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto file = fixture->OpenCache(1024, 64);
    file->SetCount(0);
    fixture->owner.inTransaction = true;
    state.ResumeTiming();
    for (std::int32_t n = 1; n <= appends; ++n) {
      TBuffer* buffer = nullptr;
      file->GetBuffer(nullptr, 0, n, false, 0, buffer);
      buffer->Data()[0] = static_cast<std::uint8_t>(n);
      file->ReleaseBuffer(buffer);
    }
    state.PauseTiming();
    // Rolled back: nothing of it reaches the bench file.
    file->DiscardBuffers();
    fixture->owner.inTransaction = false;
    file.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * appends);
  state.counters["ns_per_append"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * appends,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_TransactionAppends)->Arg(20000)->Arg(320000)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Write-back of one dirty buffer with Arg clean buffers cached, against one
// pwrite of the same 4 KB at the same offset.

void BM_OneBufferFlushCache(benchmark::State& state) {
  const auto cached = static_cast<std::int32_t>(state.range(0));
  // Beyond the 65,536 buffers of the file lies a sparse tail (zeros).
  if (cached > kBufferCount && ::ftruncate(fixture->fd, Offset(cached + 1)) != 0) std::abort();
  auto file = fixture->OpenCache(cached);
  file->SetCount(std::max(cached, kBufferCount));
  TBuffer* buffer = nullptr;
  for (std::int32_t n = 1; n <= cached; ++n) {
    file->GetBuffer(&fixture->cursor, 0, n, false, 0, buffer);
    file->ReleaseBuffer(buffer);
  }
  const std::int32_t target = cached / 2;
  for (auto _ : state) {
    file->GetBuffer(&fixture->cursor, 0, target, false, 0, buffer);
    buffer->Data()[7] ^= 1;
    buffer->SetDirty(true);
    file->ReleaseBuffer(buffer);
    file->WriteDirtyBuffers(false);
  }
  if (file->CachedCount() != cached) state.SkipWithError("the cache did not hold the buffers");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneBufferFlushCache)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_OneBufferFlushPwrite(benchmark::State& state) {
  std::vector<std::uint8_t> image(kBufferSize);
  const std::int32_t target = static_cast<std::int32_t>(state.range(0)) / 2;
  if (::pread(fixture->fd, image.data(), kBufferSize, Offset(target)) != kBufferSize) std::abort();
  for (auto _ : state) {
    image[7] ^= 1;
    if (::pwrite(fixture->fd, image.data(), kBufferSize, Offset(target)) != kBufferSize) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneBufferFlushPwrite)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Fixture shared;
  fixture = &shared;
  benchmark::RunSpecifiedBenchmarks();
  fixture = nullptr;
  benchmark::Shutdown();
  return 0;
}
