// LocaleCompareText against its natural peers, memcmp and strcmp, on the
// same strings: a key-sized text and the same text with its last character
// changed, so every comparison reads the whole string.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "foundation/locale_collation.h"

namespace {

struct Pair {
  std::string a;
  std::string b;
};

// Mixed-case letters and digits; b differs from a in its last character
// only (or, with case_only, in the letter case of every character).
Pair MakePair(int length, bool caseOnly) {
  std::mt19937 rng(static_cast<unsigned>(length));
  const std::string chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uniform_int_distribution<std::size_t> pick(0, chars.size() - 1);
  Pair p;
  for (int i = 0; i < length; ++i) p.a.push_back(chars[pick(rng)]);
  p.b = p.a;
  if (caseOnly) {
    for (char& c : p.b) {
      if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 32);
      } else if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c + 32);
      }
    }
  } else {
    p.b.back() = p.b.back() == 'x' ? 'y' : 'x';
  }
  return p;
}

void BM_Memcmp(benchmark::State& state) {
  const Pair p = MakePair(static_cast<int>(state.range(0)), false);
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memcmp(p.a.c_str(), p.b.c_str(), p.a.size() + 1));
  }
}

void BM_Strcmp(benchmark::State& state) {
  const Pair p = MakePair(static_cast<int>(state.range(0)), false);
  const char* a = p.a.c_str();
  const char* b = p.b.c_str();
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(std::strcmp(a, b));
  }
}

template <std::uint32_t kLocale, bool kCaseInsensitive, bool kCaseOnly>
void BM_LocaleCompareText(benchmark::State& state) {
  const Pair p = MakePair(static_cast<int>(state.range(0)), kCaseOnly);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        korvel::LocaleCompareText(kLocale, p.a.c_str(), p.b.c_str(), kCaseInsensitive));
  }
}

BENCHMARK(BM_Memcmp)->Arg(16)->Arg(64);
BENCHMARK(BM_Strcmp)->Arg(16)->Arg(64);
BENCHMARK_TEMPLATE(BM_LocaleCompareText, 0, false, false)->Name("LocaleCompareText/0/cs")->Arg(16)->Arg(64);
BENCHMARK_TEMPLATE(BM_LocaleCompareText, 0, true, false)->Name("LocaleCompareText/0/ci")->Arg(16)->Arg(64);
BENCHMARK_TEMPLATE(BM_LocaleCompareText, 1033, false, false)->Name("LocaleCompareText/1033/cs")->Arg(16)->Arg(64);
BENCHMARK_TEMPLATE(BM_LocaleCompareText, 1033, true, false)->Name("LocaleCompareText/1033/ci")->Arg(16)->Arg(64);
// Equal under the flags (letter case only): ICU and then the tie-break run.
BENCHMARK_TEMPLATE(BM_LocaleCompareText, 1033, true, true)->Name("LocaleCompareText/1033/ci_case_only")->Arg(16)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
