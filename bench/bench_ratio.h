#pragma once

// What every paired benchmark shares: row counts a quick run can cap, and a
// main that prints, after the usual table, one line per pair with the ratio
// ours / peer of the wall time per iteration.
//
// KORVEL_BENCH_ROWS=N caps each count of rows, updates, claims or memos a
// benchmark uses at N (unset: the full sizes), so that a quick run of the
// same program is possible.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace korvel::bench {

// `full`, or less when KORVEL_BENCH_ROWS asks for a quicker run.
inline std::int32_t Rows(std::int32_t full) {
  const char* text = std::getenv("KORVEL_BENCH_ROWS");
  if (text == nullptr || *text == 0) return full;
  const long cap = std::strtol(text, nullptr, 10);
  if (cap <= 0) return full;
  return cap < full ? static_cast<std::int32_t>(cap) : full;
}

// Both sides of every pair run this long untimed before their measured
// iterations, so neither is measured cold against a warm peer (a round
// that takes longer runs once, untimed).
inline constexpr double kWarmUpSeconds = 0.5;
// Runs of a benchmark whose one iteration takes long, so that its figure
// never rests on one iteration; the ratio takes the mean of the runs.
inline constexpr int kRepetitions = 3;

// One comparison: the function names of our side and of the peer's side;
// runs of the two with the same arguments are paired.
struct TRatioPair {
  std::string Ours;
  std::string Peer;
};

class TRatioReporter final : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal.
  explicit TRatioReporter(std::vector<TRatioPair> pairs)
      : ConsoleReporter(::isatty(::fileno(stdout)) != 0 ? OO_Defaults : OO_Tabular),
        pairs_(std::move(pairs)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations <= 0) continue;
      TMean& mean = seconds_[{run.run_name.function_name, run.run_name.args}];
      mean.Sum += run.real_accumulated_time / static_cast<double>(run.iterations);
      mean.CpuSum += run.cpu_accumulated_time / static_cast<double>(run.iterations);
      ++mean.Runs;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const TRatioPair& pair : pairs_) {
      for (const auto& [key, ours] : seconds_) {
        if (key.first != pair.Ours) continue;
        const auto peer = seconds_.find({pair.Peer, key.second});
        if (peer == seconds_.end() || peer->second.Value() <= 0) continue;
        const std::string args = key.second.empty() ? std::string() : "/" + key.second;
        // Wall time decides; the CPU-time ratio beside it is steadier on a
        // busy machine (and leaves out waits for the disk).
        const double cpu =
            peer->second.Cpu() > 0 ? ours.Cpu() / peer->second.Cpu() : 0.0;
        std::printf("ratio %s%s / %s%s = %.2f (cpu %.2f)\n", pair.Ours.c_str(), args.c_str(),
                    pair.Peer.c_str(), args.c_str(), ours.Value() / peer->second.Value(), cpu);
      }
    }
    std::fflush(stdout);
  }

 private:
  // Seconds per iteration, averaged over the runs (repetitions).
  struct TMean {
    double Sum = 0;
    double CpuSum = 0;
    int Runs = 0;
    double Value() const { return Runs > 0 ? Sum / Runs : 0; }
    double Cpu() const { return Runs > 0 ? CpuSum / Runs : 0; }
  };

  std::vector<TRatioPair> pairs_;
  std::map<std::pair<std::string, std::string>, TMean> seconds_;
};

inline int RunWithRatios(int argc, char** argv, std::vector<TRatioPair> pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TRatioReporter reporter(std::move(pairs));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace korvel::bench

// The main of a paired benchmark: KORVEL_BENCH_RATIO_MAIN({"BM_Ours", "BM_Peer"}, ...).
#define KORVEL_BENCH_RATIO_MAIN(...)                                         \
  int main(int argc, char** argv) {                                          \
    return ::korvel::bench::RunWithRatios(argc, argv, {__VA_ARGS__});        \
  }
