#pragma once

// Scratch creates. A table created while a TScratchCreate lives on the
// thread is written in place under its own name: no staged data file, no
// flushes before it is published. That is only for a table no one reads
// after a crash: a query's result table in the session's private
// directory, under a name reserved for it alone and deleted when the
// result is dropped. A crash part-way leaves such a table's files
// incomplete, and nothing ever opens them again (a reserved name is never
// handed out while its files exist).
//
// Invariants (CheckInvariants):
//  1. The count of live scopes on the thread is not negative; creates are
//     scratch creates exactly while it is above zero.

namespace korvel {

class TScratchCreate {
 public:
  TScratchCreate();
  ~TScratchCreate();
  TScratchCreate(const TScratchCreate&) = delete;
  TScratchCreate& operator=(const TScratchCreate&) = delete;

  // Whether creates on this thread are scratch creates now.
  static bool Active();
  // Throws std::logic_error naming the broken invariant.
  static void CheckInvariants();
};

}  // namespace korvel
