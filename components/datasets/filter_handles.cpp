/*
 * Keeps a data set's expression filter and callback filter in step with the cursor that owns them.
 * Bind sets the cursor the other methods work on, and with none bound, replacing, activating and
 * dropping do nothing. Both public replace methods build the new filter first and hand it to
 * Replace, which swaps the handle, drops the old filter and adds any activation time to a running
 * total. Take and Give move the handles and that total out and back without touching the cursor.
 */
#include "components/datasets/filter_handles.h"

#include <stdexcept>

#include "cursor/core/data_cursor.h"
#include "cursor/filters/filter_state.h"

namespace korvel {

void TDataSetFilterHandles::Forget() noexcept {
  expression_ = nullptr;
  callback_ = nullptr;
}

void TDataSetFilterHandles::Bind(TDataCursor* cursor) noexcept {
  // Handles belong to one cursor's filter list, so a change of cursor forgets them; binding the
  // same cursor again keeps them.
  if (cursor != cursor_) Forget();
  cursor_ = cursor;
}

// The handle is switched before the old filter is dropped, so the member never points at a filter
// that DropFilter has removed. The new filter has been added by then, so a failure in AddFilter
// changes no handle.
void TDataSetFilterHandles::Replace(TFilter*& handle, TFilter* replacement, bool activate) {
  TFilter* old = handle;
  handle = replacement;
  if (old != nullptr) cursor_->DropFilter(old);
  if (replacement != nullptr && activate) {
    cursor_->ActivateFilter(replacement);
    AddCursorActivationTime();
  }
}

void TDataSetFilterHandles::ReplaceExpression(const std::string& text, bool caseInsensitive, bool noPartialCompare,
                                              bool activate) {
  if (cursor_ == nullptr) return;
  TFilter* replacement = nullptr;
  if (!text.empty()) {
    replacement = cursor_->AddFilter(nullptr, text, noPartialCompare, caseInsensitive, false, false, nullptr, true,
                                     nullptr);
  }
  Replace(expression_, replacement, activate);
}

void TDataSetFilterHandles::ReplaceCallback(TFilterCallback callback, void* userData, bool activate) {
  if (cursor_ == nullptr) return;
  TFilter* replacement = nullptr;
  // After the expression filter, so the callback sees only the records
  // that passed it.
  if (callback != nullptr) {
    replacement = cursor_->AddFilter(userData, {}, false, false, false, true, callback, false, nullptr);
  }
  Replace(callback_, replacement, activate);
}

void TDataSetFilterHandles::ActivateAll() {
  if (cursor_ == nullptr) return;
  for (TFilter* filter : {expression_, callback_}) {
    // The Active test keeps a filter that is already on from being activated again and its time
    // from being counted twice.
    if (filter != nullptr && !filter->Active) {
      cursor_->ActivateFilter(filter);
      AddCursorActivationTime();
    }
  }
}

void TDataSetFilterHandles::DeactivateAll() {
  if (cursor_ == nullptr) return;
  for (TFilter* filter : {expression_, callback_}) {
    if (filter != nullptr && filter->Active) cursor_->DeactivateFilter(filter);
  }
}

void TDataSetFilterHandles::DropAll() {
  if (cursor_ == nullptr) return;
  TFilter* expression = expression_;
  TFilter* callback = callback_;
  // Both members are null before either drop starts, so a DropFilter that throws leaves no handle
  // to a dropped filter.
  Forget();
  if (expression != nullptr) cursor_->DropFilter(expression);
  if (callback != nullptr) cursor_->DropFilter(callback);
}

bool TDataSetFilterHandles::Active() const {
  return (expression_ != nullptr && expression_->Active) || (callback_ != nullptr && callback_->Active);
}

void TDataSetFilterHandles::AddCursorActivationTime() {
  // A remote cursor keeps the server's figure of its last activation.
  if (cursor_ == nullptr) return;
  executionTime_ += cursor_->FilterState().LastActivationTime;
}

void TDataSetFilterHandles::Take(TFilter*& expression, TFilter*& callback, double& executionTime) {
  expression = expression_;
  callback = callback_;
  executionTime = executionTime_;
  Forget();
  executionTime_ = 0;
}

void TDataSetFilterHandles::Give(TFilter* expression, TFilter* callback, double executionTime) {
  expression_ = expression;
  callback_ = callback;
  executionTime_ = executionTime;
}

void TDataSetFilterHandles::CheckInvariants() const {
  if (cursor_ == nullptr) {
    if (expression_ != nullptr || callback_ != nullptr) throw std::logic_error("filter handles: handle without a cursor");
    return;
  }
  if (executionTime_ < 0) throw std::logic_error("filter handles: negative execution time");
  const auto& filters = cursor_->FilterState().Filters;
  // Compares addresses only and does not dereference the handle, so a stale handle is caught
  // before IsCallback is read from it.
  auto held = [&](const TFilter* filter) {
    for (const auto& f : filters) {
      if (f.get() == filter) return true;
    }
    return false;
  };
  if (expression_ != nullptr && (!held(expression_) || expression_->IsCallback)) {
    throw std::logic_error("filter handles: expression handle is not an expression filter of the cursor");
  }
  if (callback_ != nullptr && (!held(callback_) || !callback_->IsCallback)) {
    throw std::logic_error("filter handles: callback handle is not a callback filter of the cursor");
  }
}

}  // namespace korvel
