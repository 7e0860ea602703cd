#pragma once

// Helpers shared by the navigation files of the cursor: the bracket every
// local positioning runs in, and the bound on restarts.

#include <cstdint>

#include "cursor/core/data_cursor.h"

namespace korvel {

// A positioning that keeps finding the table changed under its reads starts
// again at most this many times, then raises instead of looping.
inline constexpr int kMaxNavigationRestarts = 8;

// In index order without a filter, the cursor already stands on the first
// entry of its range (a key range just set leaves it there): going to the
// first record would descend the tree only to land where it stands, and
// clear the ends. The position is as sound as the one a step forward
// starts from.
inline bool StandsOnRangeFirst(const TDataCursor& cursor) {
  const TCursorPosition& position = cursor.Position();
  return !cursor.IsNaturalOrder() && !cursor.FilterActive() && cursor.VisibleRecordCount() > 0 &&
         position.Tree.Valid() && !position.Eof && position.Tree.Logical == cursor.RangeFirst();
}

// Runs fn between PrepareLocalOperation and EndReadLock; the bracket is
// closed on every exit.
template <class Fn>
auto InLocalOperation(TDataCursor& cursor, Fn&& fn) -> decltype(fn()) {
  cursor.PrepareLocalOperation();
  try {
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      cursor.EndReadLock();
    } else {
      auto result = fn();
      cursor.EndReadLock();
      return result;
    }
  } catch (...) {
    try {
      cursor.EndReadLock();
    } catch (...) {
      // The operation's own failure is the one to report.
    }
    throw;
  }
}

}  // namespace korvel
