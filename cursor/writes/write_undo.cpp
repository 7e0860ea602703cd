/*
 * Keeps a stack of undo steps for one write attempt, with the bytes of plain entries packed into
 * one shared buffer. Adding a step of either sort reopens a committed journal. The attempt ends by
 * running the steps from the back or by dropping them; both ways empty the steps and the buffer
 * together.
 */
#include "cursor/writes/write_undo.h"

#include <stdexcept>
#include <utility>

namespace korvel {

namespace {

// Room for the steps of a write on a table with a few indexes, so that a
// write does not grow the list step by step.
constexpr std::size_t kExpectedSteps = 16;

}  // namespace

void TWriteUndo::Add(std::string what, std::function<void()> undo) {
  committed_ = false;
  if (steps_.capacity() == 0) steps_.reserve(kExpectedSteps);
  TStep step;
  step.What = std::move(what);
  step.Undo = std::move(undo);
  steps_.push_back(std::move(step));
}

void TWriteUndo::AddEntry(const char* what, std::uint8_t kind, std::uint8_t slot,
                          std::int32_t record, std::span<const std::uint8_t> first,
                          std::span<const std::uint8_t> second) {
  // Kind 0 marks a closure step, so such an entry would be passed over silently in Undo.
  if (kind == 0) throw std::logic_error("TWriteUndo: an entry without a kind");
  committed_ = false;
  if (steps_.capacity() == 0) steps_.reserve(kExpectedSteps);
  TStep step;
  step.What = what;
  step.Kind = kind;
  step.Slot = slot;
  step.Record = record;
  // Offsets, not pointers, because the buffer may move as it grows. On an empty buffer, runs of 4
  // and 6 bytes start at 0 and 4, and the next entry at 10.
  step.FirstAt = bytes_.size();
  step.FirstLength = first.size();
  bytes_.insert(bytes_.end(), first.begin(), first.end());
  step.SecondAt = bytes_.size();
  step.SecondLength = second.size();
  bytes_.insert(bytes_.end(), second.begin(), second.end());
  steps_.push_back(std::move(step));
}

std::vector<std::string> TWriteUndo::Undo(const TEntryUndo& entryUndo) noexcept {
  std::vector<std::string> failed;
  while (!steps_.empty()) {
    // Popped before it runs, so a step that throws is not tried again and the loop still ends.
    TStep step = std::move(steps_.back());
    steps_.pop_back();
    try {
      if (step.Kind != 0) {
        const TUndoEntry entry{step.Kind, step.Slot, step.Record,
                               std::span<const std::uint8_t>(bytes_.data() + step.FirstAt,
                                                             step.FirstLength),
                               std::span<const std::uint8_t>(bytes_.data() + step.SecondAt,
                                                             step.SecondLength)};
        if (!entryUndo) throw std::logic_error("an entry without its undo routine");
        entryUndo(entry);
      } else if (step.Undo) {
        step.Undo();
      }
    } catch (...) {
      // Storing the name may itself throw, which would end the program in a noexcept method.
      try {
        failed.push_back(std::move(step.What));
      } catch (...) {
        // Out of memory while reporting: the step stays unnamed.
      }
    }
  }
  // Cleared only after the loop, as the spans handed out point into this buffer.
  bytes_.clear();
  return failed;
}

void TWriteUndo::Commit() noexcept {
  steps_.clear();
  bytes_.clear();
  committed_ = true;
}

void TWriteUndo::CheckInvariants() const {
  if (committed_ && (!steps_.empty() || !bytes_.empty()))
    throw std::logic_error("TWriteUndo 1: committed with steps");
  for (const TStep& step : steps_) {
    if ((!step.Undo && step.Kind == 0) || step.What.empty())
      throw std::logic_error("TWriteUndo 2: a step without undo");
    // Closure steps pass with their zero offsets and lengths.
    if (step.FirstAt + step.FirstLength > bytes_.size() ||
        step.SecondAt + step.SecondLength > bytes_.size())
      throw std::logic_error("TWriteUndo 3: an entry's bytes beyond the store");
  }
}

}  // namespace korvel
