#pragma once

// How the GUI runs the program's handlers. Every event handler (a click, a
// form's create handler) runs through RunHandler: an exception that escapes
// it goes to the application's exception handler and never reaches Qt, and
// the widget updates that the handler's edits asked for are made once, when
// the outermost handler returns, instead of once per edit.
//
// Invariants (CheckHandlerScopeInvariants):
//  1. The handler depth is never negative.
//  2. A deferred update is queued at most once.
//  3. Outside any handler the queue is empty.

#include <functional>

namespace korvel {

// Something that owes its widget an update (a memo whose lines changed).
class TDeferredUpdate {
 public:
  virtual void FlushUpdate() = 0;

 protected:
  ~TDeferredUpdate() = default;
};

// Runs `handler` as an event of the message loop (see above). Nested calls
// share the outermost one's flush.
void RunHandler(const std::function<void()>& handler);

// Number of handlers running now (nested calls count each).
int HandlerDepth();

// Queues `update` for the end of the running handler; outside a handler it
// is flushed at once. Queuing twice is the same as once.
void DeferUpdate(TDeferredUpdate* update);
// Drops `update` from the queue (its owner is going away).
void CancelUpdate(TDeferredUpdate* update);

void CheckHandlerScopeInvariants();

}  // namespace korvel
