// ConvertValue from text to integer and to float, each against the C
// library's parser of the same text in the same run (strtol, strtod), so
// the figures read as ratios. Every case copies the text into the value
// buffer first, because ConvertValue works in place.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/convert.h"
#include "foundation/native_value.h"

namespace {

std::vector<std::string> IntegerTexts() {
  // The fixed seed gives both benchmarks of a pair the same texts, which their ratio depends on.
  std::mt19937 rng(1);
  std::uniform_int_distribution<std::int32_t> any(-2000000000, 2000000000);
  std::vector<std::string> texts;
  // The shift varies the text length: at i % 24 == 0 a value keeps up to ten digits, while at 23
  // the limit 2000000000 shrinks to 238. Every result fits in 32 bits.
  for (int i = 0; i < 1024; ++i) texts.push_back(std::to_string(any(rng) >> (i % 24)));
  return texts;
}

std::vector<std::string> FloatTexts() {
  std::mt19937 rng(2);
  std::uniform_real_distribution<double> any(-1e6, 1e6);
  std::vector<std::string> texts;
  char buffer[64];
  for (int i = 0; i < 1024; ++i) {
    // A mix of short decimals and full-precision values.
    const double v = any(rng);
    // Even entries carry two decimals; odd ones carry 17 significant digits, enough to identify
    // any double exactly.
    std::snprintf(buffer, sizeof buffer, (i % 2 == 0) ? "%.2f" : "%.17g", v);
    texts.push_back(buffer);
  }
  return texts;
}

void BM_ConvertValue_TextToInteger(benchmark::State& state) {
  const auto texts = IntegerTexts();
  std::uint8_t buffer[korvel::kValueBufferSize] = {};
  std::size_t i = 0;
  std::int64_t sum = 0;
  for (auto _ : state) {
    // The mask wraps the index from 1023 back to 0, so it must stay one less than the number of
    // texts, and that number a power of two.
    const std::string& t = texts[i++ & 1023];
    // The extra byte copies the terminating zero, which cuts off whatever a longer earlier text
    // left behind.
    std::memcpy(buffer, t.c_str(), t.size() + 1);
    const bool ok = korvel::ConvertValue(korvel::dtString, 21, buffer, 0, 4, korvel::dtInteger);
    sum += ok ? korvel::LoadNative<std::int32_t>(buffer) : 0;
  }
  // Using the sum after the loop keeps the compiler from dropping the conversions as dead code.
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ConvertValue_TextToInteger);

void BM_Strtol(benchmark::State& state) {
  const auto texts = IntegerTexts();
  char buffer[korvel::kValueBufferSize] = {};
  std::size_t i = 0;
  std::int64_t sum = 0;
  for (auto _ : state) {
    const std::string& t = texts[i++ & 1023];
    std::memcpy(buffer, t.c_str(), t.size() + 1);
    char* end = nullptr;
    // The narrowing from long loses nothing here and matches the 32-bit value the other loop adds.
    sum += static_cast<std::int32_t>(std::strtol(buffer, &end, 10));
    benchmark::DoNotOptimize(end);
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_Strtol);

void BM_ConvertValue_TextToFloat(benchmark::State& state) {
  const auto texts = FloatTexts();
  std::uint8_t buffer[korvel::kValueBufferSize] = {};
  std::size_t i = 0;
  double sum = 0;
  for (auto _ : state) {
    const std::string& t = texts[i++ & 1023];
    std::memcpy(buffer, t.c_str(), t.size() + 1);
    const bool ok = korvel::ConvertValue(korvel::dtString, 32, buffer, 0, 8, korvel::dtFloat);
    // The double is read back from the start of the same buffer; a failed conversion adds 0.
    sum += ok ? korvel::LoadNative<double>(buffer) : 0;
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ConvertValue_TextToFloat);

void BM_Strtod(benchmark::State& state) {
  const auto texts = FloatTexts();
  char buffer[korvel::kValueBufferSize] = {};
  std::size_t i = 0;
  double sum = 0;
  for (auto _ : state) {
    const std::string& t = texts[i++ & 1023];
    std::memcpy(buffer, t.c_str(), t.size() + 1);
    char* end = nullptr;
    sum += std::strtod(buffer, &end);
    benchmark::DoNotOptimize(end);
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_Strtod);

}  // namespace

BENCHMARK_MAIN();
