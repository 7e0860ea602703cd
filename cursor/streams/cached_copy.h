#pragma once

// The cached-update part of a cursor. A cursor that started cached updates
// holds its copy: an exclusive cursor on a private table of the same
// fields, with the session and directory it was opened through, all owned
// here and released cursor first, then directory, then session. A cursor
// that is such a copy keeps, for each of its record slots, the record's
// number in the table it was loaded from (0 for a record added since): a
// changes-only stream saved from the copy names those records, and a load
// back into the source finds them by those numbers.
//
// Invariants (CheckInvariants):
//  1. A held copy came with its session and directory (a directory only
//     with a session).
//  2. A held copy's cursor works in cached-copy mode.
//  3. No source number is negative.

#include <cstdint>
#include <memory>
#include <vector>

namespace korvel {

class TDataCursor;
class TDataDirectory;
class TDataSession;

class TCursorCachedCopy {
 public:
  TCursorCachedCopy();
  ~TCursorCachedCopy();
  TCursorCachedCopy(const TCursorCachedCopy&) = delete;
  TCursorCachedCopy& operator=(const TCursorCachedCopy&) = delete;

  // Takes the copy over (an earlier one is released first); its cursor is
  // put into cached-copy mode.
  void Attach(std::unique_ptr<TDataSession> session, TDataDirectory* directory,
              std::unique_ptr<TDataCursor> copy);
  // The copy's cursor; null without one.
  TDataCursor* Copy() const { return cursor_.get(); }
  // Closes the copy's cursor, closes its directory and frees its session;
  // each step on every path.
  void Release() noexcept;

  // In a copy: the source's number of the record in `slot` (0: none).
  std::int32_t SourceNumber(std::int32_t slot) const;
  void SetSourceNumber(std::int32_t slot, std::int32_t number);
  void ClearSourceNumbers() { sourceNumbers_.clear(); }

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;

 private:
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* directory_ = nullptr;
  std::unique_ptr<TDataCursor> cursor_;
  std::vector<std::int32_t> sourceNumbers_;
};

}  // namespace korvel
