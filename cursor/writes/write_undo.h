#pragma once

// The journal of one attempt at a record write: each step that changed the
// table (slot taken or freed, record image written, count moved, keys
// inserted, deleted or replaced, words, BLOB chains, counters) records how
// to take itself back. A failed attempt is undone in reverse order before
// the error is raised or the write is tried again, so a retry never finds
// half of the previous attempt in the table.
//
// The frequent steps of every write (index keys, record images) are plain
// entries: a kind, numbers, and their bytes in the journal's own byte
// store, taken back by the routine the write hands to Undo; no closure and
// no copy of its own per step. Rare steps carry their undo as a closure.
//
// Invariants (CheckInvariants):
//  1. A committed journal holds no steps and no bytes.
//  2. Every step has a name and either an undo action or an entry kind.
//  3. An entry's bytes lie within the byte store.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace korvel {

// What a plain entry took back needs; the meaning of Slot, Record, the
// values and the two byte runs is the kind's.
struct TUndoEntry {
  std::uint8_t Kind = 0;  // not 0
  std::uint8_t Slot = 0;
  std::int32_t Record = 0;
  std::span<const std::uint8_t> First;
  std::span<const std::uint8_t> Second;
};

class TWriteUndo {
 public:
  // Takes one plain entry back.
  using TEntryUndo = std::function<void(const TUndoEntry&)>;

  TWriteUndo() = default;
  TWriteUndo(const TWriteUndo&) = delete;
  TWriteUndo& operator=(const TWriteUndo&) = delete;

  // Records a step that was done; `undo` takes it back.
  void Add(std::string what, std::function<void()> undo);
  // Records a plain entry (kind not 0) with up to two runs of bytes, copied
  // into the journal's byte store.
  void AddEntry(const char* what, std::uint8_t kind, std::uint8_t slot, std::int32_t record,
                std::span<const std::uint8_t> first = {},
                std::span<const std::uint8_t> second = {});
  // Takes every step back, last first; plain entries through `entryUndo`.
  // A step whose undo fails is skipped (the others still run); the names
  // of those that failed are returned. The journal is empty afterwards.
  std::vector<std::string> Undo(const TEntryUndo& entryUndo = {}) noexcept;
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
    std::uint8_t Kind = 0;
    std::uint8_t Slot = 0;
    std::int32_t Record = 0;
    std::size_t FirstAt = 0;
    std::size_t FirstLength = 0;
    std::size_t SecondAt = 0;
    std::size_t SecondLength = 0;
  };
  std::vector<TStep> steps_;
  std::vector<std::uint8_t> bytes_;
  bool committed_ = false;
};

}  // namespace korvel
