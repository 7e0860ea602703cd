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

#include <algorithm>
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
      const double wall = run.real_accumulated_time / static_cast<double>(run.iterations);
      mean.Sum += wall;
      mean.CpuSum += run.cpu_accumulated_time / static_cast<double>(run.iterations);
      mean.Walls.push_back(wall);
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
        std::printf("ratio %s%s / %s%s = %.2f (cpu %.2f", pair.Ours.c_str(), args.c_str(),
                    pair.Peer.c_str(), args.c_str(), ours.Value() / peer->second.Value(), cpu);
        // Over many runs a burst of load on a few of them moves the mean;
        // the medians' ratio leaves such runs out.
        if (ours.Runs >= kMedianRuns && peer->second.Runs >= kMedianRuns)
          std::printf("; medians %.2f", ours.Median() / peer->second.Median());
        std::printf(")\n");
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
    std::vector<double> Walls;
    double Value() const { return Runs > 0 ? Sum / Runs : 0; }
    double Cpu() const { return Runs > 0 ? CpuSum / Runs : 0; }
    double Median() const {
      std::vector<double> sorted = Walls;
      std::sort(sorted.begin(), sorted.end());
      const std::size_t n = sorted.size();
      if (n == 0) return 0;
      return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }
  };
  // Runs of each side from which the medians' ratio is printed too.
  static constexpr int kMedianRuns = 5;

  std::vector<TRatioPair> pairs_;
  std::map<std::pair<std::string, std::string>, TMean> seconds_;
};

// With `interleaved`, the repetitions of every benchmark of the binary run
// in a random order among each other's (unless the command line says
// otherwise), so that a change of the machine's load while the binary runs
// falls on both sides of a pair alike instead of on one of them.
inline int RunWithRatios(int argc, char** argv, std::vector<TRatioPair> pairs,
                         bool interleaved = false) {
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  // Before the user's arguments, so that one of theirs wins.
  if (interleaved && !args.empty()) args.insert(args.begin() + 1, interleave);
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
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
// The same, the repetitions of all benchmarks interleaved at random.
#define KORVEL_BENCH_RATIO_MAIN_INTERLEAVED(...)                                  \
  int main(int argc, char** argv) {                                               \
    return ::korvel::bench::RunWithRatios(argc, argv, {__VA_ARGS__}, true);       \
  }
