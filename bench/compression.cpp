// DeflateBuffer / InflateBuffer against plain zlib (compress2 / uncompress)
// on the same data in the same run; the ratio of each pair should be close
// to 1, the wrappers adding only allocation and bounds checks.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "foundation/compression.h"

namespace {

// Record-like text: repeated field layout with varying numbers and names,
// compressing roughly 3-5x like typical table data.
const std::vector<std::uint8_t>& Sample() {
  static const std::vector<std::uint8_t> data = [] {
    std::mt19937 rng(835);
    static const char* kNames[] = {"SMITH", "JONES", "GARCIA", "MILLER", "DAVIS", "LOPEZ", "WILSON"};
    std::string text;
    while (text.size() < (1u << 20)) {
      char line[160];
      std::snprintf(line, sizeof line, "CLP*%08u*1*%u.%02u*%u.%02u**MC*%010u~NM1*QC*1*%s*%s~REF*EA*%07u~\n",
                    unsigned(rng() % 100000000), unsigned(rng() % 5000), unsigned(rng() % 100),
                    unsigned(rng() % 5000), unsigned(rng() % 100), unsigned(rng()),
                    kNames[rng() % 7], kNames[rng() % 7], unsigned(rng() % 10000000));
      text += line;
    }
    text.resize(1u << 20);
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }();
  return data;
}

void BM_DeflateBuffer(benchmark::State& state) {
  const auto& data = Sample();
  const int level = int(state.range(0));
  std::size_t packed = 0;
  for (auto _ : state) {
    auto out = korvel::DeflateBuffer(data.data(), data.size(), level);
    packed = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(data.size()));
  state.counters["ratio"] = double(data.size()) / double(packed);
}
BENCHMARK(BM_DeflateBuffer)->Arg(1)->Arg(6);

void BM_ZlibCompress2(benchmark::State& state) {
  const auto& data = Sample();
  const int level = int(state.range(0));
  uLongf packed = 0;
  for (auto _ : state) {
    // Allocate per call as the wrapper does, so both pay for their buffer.
    std::vector<std::uint8_t> out(compressBound(uLong(data.size())));
    packed = uLongf(out.size());
    if (compress2(out.data(), &packed, data.data(), uLong(data.size()), level) != Z_OK) {
      state.SkipWithError("compress2 failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(data.size()));
  state.counters["ratio"] = double(data.size()) / double(packed);
}
BENCHMARK(BM_ZlibCompress2)->Arg(1)->Arg(6);

void BM_InflateBuffer(benchmark::State& state) {
  const auto& data = Sample();
  const auto packed = korvel::DeflateBuffer(data.data(), data.size(), int(state.range(0)));
  for (auto _ : state) {
    auto out = korvel::InflateBuffer(packed.data(), packed.size(), data.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(data.size()));
}
BENCHMARK(BM_InflateBuffer)->Arg(1)->Arg(6);

// zlib's uncompress is told the exact output size, which InflateBuffer is
// not; it still allocates per call.
void BM_ZlibUncompress(benchmark::State& state) {
  const auto& data = Sample();
  const auto packed = korvel::DeflateBuffer(data.data(), data.size(), int(state.range(0)));
  for (auto _ : state) {
    std::vector<std::uint8_t> out(data.size());
    uLongf size = uLongf(out.size());
    if (uncompress(out.data(), &size, packed.data(), uLong(packed.size())) != Z_OK) {
      state.SkipWithError("uncompress failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(data.size()));
}
BENCHMARK(BM_ZlibUncompress)->Arg(1)->Arg(6);

}  // namespace

BENCHMARK_MAIN();
