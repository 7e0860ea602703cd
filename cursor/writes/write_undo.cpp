#include "cursor/writes/write_undo.h"

#include <stdexcept>
#include <utility>

namespace korvel {

void TWriteUndo::Add(std::string what, std::function<void()> undo) {
  committed_ = false;
  steps_.push_back({std::move(what), std::move(undo)});
}

std::vector<std::string> TWriteUndo::Undo() noexcept {
  std::vector<std::string> failed;
  while (!steps_.empty()) {
    TStep step = std::move(steps_.back());
    steps_.pop_back();
    try {
      if (step.Undo) step.Undo();
    } catch (...) {
      try {
        failed.push_back(std::move(step.What));
      } catch (...) {
        // Out of memory while reporting: the step stays unnamed.
      }
    }
  }
  return failed;
}

void TWriteUndo::Commit() noexcept {
  steps_.clear();
  committed_ = true;
}

void TWriteUndo::CheckInvariants() const {
  if (committed_ && !steps_.empty()) throw std::logic_error("TWriteUndo 1: committed with steps");
  for (const TStep& step : steps_) {
    if (!step.Undo || step.What.empty()) throw std::logic_error("TWriteUndo 2: a step without undo");
  }
}

}  // namespace korvel
