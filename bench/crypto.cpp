// MD5 and Blowfish throughput. There is no second implementation among the
// build's dependencies, so the figures are MB/s per buffer size; the
// single-block cipher loop is the peer of the CBC buffer form.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "foundation/blowfish.h"
#include "foundation/md5.h"

namespace {

std::vector<std::uint8_t> Data(std::size_t n) {
  std::mt19937 rng(1);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = std::uint8_t(rng());
  return out;
}

void BM_MD5Buffer(benchmark::State& state) {
  const auto data = Data(std::size_t(state.range(0)));
  for (auto _ : state) {
    korvel::TDigest digest = korvel::MD5Buffer(data.data(), data.size());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MD5Buffer)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_BlowfishEncryptBuffer(benchmark::State& state) {
  auto data = Data(std::size_t(state.range(0)));
  const korvel::TDigest key = korvel::MD5String("password");
  korvel::TBlowfishContext context;
  korvel::BlowfishInit(context, key.data(), key.size());
  for (auto _ : state) {
    korvel::BlowfishEncryptBuffer(context, data.data(), data.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BlowfishEncryptBuffer)->Arg(512)->Arg(4096)->Arg(1 << 20);

void BM_BlowfishDecryptBuffer(benchmark::State& state) {
  auto data = Data(std::size_t(state.range(0)));
  const korvel::TDigest key = korvel::MD5String("password");
  korvel::TBlowfishContext context;
  korvel::BlowfishInit(context, key.data(), key.size());
  for (auto _ : state) {
    korvel::BlowfishDecryptBuffer(context, data.data(), data.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BlowfishDecryptBuffer)->Arg(512)->Arg(4096)->Arg(1 << 20);

// Peer of the buffer form: the bare block cipher over the same bytes (ECB),
// so the ratio shows what chaining costs.
void BM_BlowfishEncryptBlocksECB(benchmark::State& state) {
  auto data = Data(std::size_t(state.range(0)));
  const korvel::TDigest key = korvel::MD5String("password");
  korvel::TBlowfishContext context;
  korvel::BlowfishInit(context, key.data(), key.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
      korvel::BlowfishEncryptBlock(context, &data[i], &data[i]);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BlowfishEncryptBlocksECB)->Arg(512)->Arg(4096)->Arg(1 << 20);

// Keying runs 521 block encryptions; tables and frames key once per open.
void BM_BlowfishInit(benchmark::State& state) {
  const korvel::TDigest key = korvel::MD5String("password");
  korvel::TBlowfishContext context;
  for (auto _ : state) {
    korvel::BlowfishInit(context, key.data(), key.size());
    benchmark::DoNotOptimize(context.P[0]);
  }
}
BENCHMARK(BM_BlowfishInit);

}  // namespace

BENCHMARK_MAIN();
