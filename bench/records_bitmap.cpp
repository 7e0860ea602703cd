// Walking every set record of a 10,000,000-record bitmap, against the same
// walk over a std::vector<bool> holding the same set. Every side visits each
// set record once and sums the record numbers:
// - BM_RecordsBitmapForEach: ForEachSetRecord, the word-at-a-time walk;
// - BM_RecordsBitmapFindNext: FindNext (count 1) called once per record, as
//   a cursor stepping through a filter does;
// - BM_VectorBoolScan: a plain loop testing every flag.
// Densities: sparse 0.1%, half 50%, dense 99%.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "foundation/records_bitmap.h"

namespace {

constexpr std::int32_t kRecords = 10'000'000;

struct TSameSet {
  korvel::TRecordsBitmap bitmap;
  std::vector<bool> flags;  // flags[n - 1] is record n
};

// Built once per density (in tenths of a percent) and shared by both peers.
const TSameSet& SetOfDensity(int perMille) {
  static std::map<int, TSameSet> sets;
  auto found = sets.find(perMille);
  if (found != sets.end()) return found->second;
  TSameSet& set = sets[perMille];
  set.bitmap.SetSize(kRecords);
  set.flags.assign(kRecords, false);
  std::mt19937 random(7000 + perMille);
  std::uniform_int_distribution<int> draw(0, 999);
  for (std::int32_t n = 1; n <= kRecords; ++n) {
    if (draw(random) < perMille) {
      set.bitmap.SetBit(n);
      set.flags[n - 1] = true;
    }
  }
  return set;
}

void BM_RecordsBitmapFindNext(benchmark::State& state) {
  const TSameSet& set = SetOfDensity(static_cast<int>(state.range(0)));
  std::int64_t visited = 0;
  for (auto _ : state) {
    std::int32_t position = 0;
    std::int64_t sum = 0;
    while (set.bitmap.FindNext(position, 1)) sum += position;
    benchmark::DoNotOptimize(sum);
    visited = sum;
  }
  state.counters["set_records"] = static_cast<double>(set.bitmap.CountSetBits());
  state.counters["checksum"] = static_cast<double>(visited % 1000003);
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_RecordsBitmapForEach(benchmark::State& state) {
  const TSameSet& set = SetOfDensity(static_cast<int>(state.range(0)));
  std::int64_t visited = 0;
  for (auto _ : state) {
    std::int64_t sum = 0;
    set.bitmap.ForEachSetRecord([&sum](std::int32_t n) { sum += n; });
    benchmark::DoNotOptimize(sum);
    visited = sum;
  }
  state.counters["set_records"] = static_cast<double>(set.bitmap.CountSetBits());
  state.counters["checksum"] = static_cast<double>(visited % 1000003);
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_VectorBoolScan(benchmark::State& state) {
  const TSameSet& set = SetOfDensity(static_cast<int>(state.range(0)));
  std::int64_t visited = 0;
  for (auto _ : state) {
    std::int64_t sum = 0;
    const std::vector<bool>& flags = set.flags;
    for (std::int32_t i = 0; i < kRecords; ++i) {
      if (flags[i]) sum += i + 1;
    }
    benchmark::DoNotOptimize(sum);
    visited = sum;
  }
  state.counters["checksum"] = static_cast<double>(visited % 1000003);
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// Argument: density in tenths of a percent.
BENCHMARK(BM_RecordsBitmapFindNext)->Arg(1)->Arg(500)->Arg(990)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsBitmapForEach)->Arg(1)->Arg(500)->Arg(990)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorBoolScan)->Arg(1)->Arg(500)->Arg(990)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
