#pragma once

// TDataSetFilterHandles: the two filters a cursor data set keeps in its
// cursor (the expression filter from Filter, the callback filter from
// OnFilterRecord) and the time their activation took. The cursor owns the
// filter objects; this class only holds their handles and never touches a
// handle after the cursor is gone (Forget).
//
// Invariants (CheckInvariants):
//  1. Without a cursor both handles are null.
//  2. A handle is in the cursor's filter list; the expression handle is an
//     expression filter, the callback handle a callback filter.
//  3. ExecutionTime() >= 0.

#include <string>

#include "cursor/filters/filter.h"

namespace korvel {

class TDataCursor;

class TDataSetFilterHandles {
 public:
  // Both handles set to null without touching any cursor (the cursor frees
  // its filters itself when it closes).
  void Forget() noexcept;
  void Bind(TDataCursor* cursor) noexcept;
  TDataCursor* Cursor() const { return cursor_; }

  // Replaces the expression filter (none for an empty text). When activate
  // is set the old one is dropped and the new one activated, else the old
  // one is dropped and the new one only kept. A text that does not parse
  // raises and leaves the old filter in place.
  void ReplaceExpression(const std::string& text, bool caseInsensitive, bool noPartialCompare,
                         bool activate);
  // The same for the callback filter (none for a null routine).
  void ReplaceCallback(TFilterCallback callback, void* userData, bool activate);
  // Both filters activated / deactivated (held handles only).
  void ActivateAll();
  void DeactivateAll();
  // Both filters dropped from the cursor and forgotten.
  void DropAll();

  TFilter* Expression() const { return expression_; }
  TFilter* Callback() const { return callback_; }
  bool Active() const;
  // Seconds the cursor spent activating the held filters, summed since the
  // last ResetExecutionTime.
  double ExecutionTime() const { return executionTime_; }
  void ResetExecutionTime() { executionTime_ = 0; }
  void SetExecutionTime(double seconds) { executionTime_ = seconds; }
  // Adds the cursor's figure for its last activation.
  void AddCursorActivationTime();

  // Handles moved out (view state) / back in.
  void Take(TFilter*& expression, TFilter*& callback, double& executionTime);
  void Give(TFilter* expression, TFilter* callback, double executionTime);

  void CheckInvariants() const;

 private:
  void Replace(TFilter*& handle, TFilter* replacement, bool activate);

  TDataCursor* cursor_ = nullptr;
  TFilter* expression_ = nullptr;
  TFilter* callback_ = nullptr;
  double executionTime_ = 0;
};

}  // namespace korvel
