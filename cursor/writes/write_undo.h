#pragma once

// The journal of one attempt at a record write: each step that changed the
// table (slot taken or freed, record image written, count moved, keys
// inserted, deleted or replaced, words, BLOB chains, counters) records how
// to take itself back. A failed attempt is undone in reverse order before
// the error is raised or the write is tried again, so a retry never finds
// half of the previous attempt in the table.
//
// Invariants (CheckInvariants):
//  1. A committed journal holds no steps.
//  2. Every step has an undo action and a name.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace korvel {

class TWriteUndo {
 public:
  TWriteUndo() = default;
  TWriteUndo(const TWriteUndo&) = delete;
  TWriteUndo& operator=(const TWriteUndo&) = delete;

  // Records a step that was done; `undo` takes it back.
  void Add(std::string what, std::function<void()> undo);
  // Takes every step back, last first. A step whose undo fails is skipped
  // (the others still run); the names of those that failed are returned.
  // The journal is empty afterwards.
  std::vector<std::string> Undo() noexcept;
  // The attempt succeeded: nothing is to be taken back.
  void Commit() noexcept;
  std::size_t Size() const { return steps_.size(); }
  bool Committed() const { return committed_; }
  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;

 private:
  struct TStep {
    std::string What;
    std::function<void()> Undo;
  };
  std::vector<TStep> steps_;
  bool committed_ = false;
};

}  // namespace korvel
