#pragma once

// What the local-versus-remote tests share: an action's outcome as text,
// and the seeds a randomized run takes.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "storage/engine/engine_error.h"

namespace korvel::testing {

// What an action did: its answer, or the code of the engine error it
// raised (the error texts name each side's own place, so only codes are
// compared).
template <class F>
std::string Outcome(F&& action) {
  try {
    return action();
  } catch (const EKORVELEngineError& error) {
    return "error " + std::to_string(error.ErrorCode());
  }
}

// Seeds First..Last, Steps steps each.
struct TSeedRange {
  std::uint32_t First = 1;
  std::uint32_t Last = 3;
  int Steps = 0;
};

// Seeds 1..3 of the given length, unless KORVEL_DIFF_SEEDS ("N" or "N-M")
// and KORVEL_DIFF_STEPS ask for others (a script runs many that way).
inline TSeedRange SeedsToRun(int steps) {
  TSeedRange range;
  range.Steps = steps;
  if (const char* seeds = std::getenv("KORVEL_DIFF_SEEDS")) {
    const std::string text = seeds;
    const std::size_t dash = text.find('-');
    range.First = static_cast<std::uint32_t>(std::stoul(text.substr(0, dash)));
    range.Last = dash == std::string::npos ? range.First
                                           : static_cast<std::uint32_t>(std::stoul(text.substr(dash + 1)));
  }
  if (const char* count = std::getenv("KORVEL_DIFF_STEPS")) range.Steps = std::stoi(count);
  return range;
}

}  // namespace korvel::testing
