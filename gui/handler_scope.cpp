#include "gui/handler_scope.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <vector>

#include "framework/db_errors.h"

namespace korvel {

namespace {

int depth = 0;
std::vector<TDeferredUpdate*> pending;

void FlushPending() {
  // A flush may queue again (it should not, but the loop stays sound).
  while (!pending.empty()) {
    TDeferredUpdate* update = pending.front();
    pending.erase(pending.begin());
    try {
      update->FlushUpdate();
    } catch (...) {
      HandleApplicationException(std::current_exception());
    }
  }
}

}  // namespace

void RunHandler(const std::function<void()>& handler) {
  std::exception_ptr error;
  ++depth;
  try {
    handler();
  } catch (...) {
    error = std::current_exception();
  }
  --depth;
  // The window shows what the handler did before any error box opens.
  if (depth == 0) FlushPending();
  if (error) {
    // The application's handler shows it; an EAbort is dropped there. The
    // reporting itself must not throw out either.
    try {
      HandleApplicationException(error);
    } catch (...) {
    }
  }
}

int HandlerDepth() { return depth; }

void DeferUpdate(TDeferredUpdate* update) {
  if (depth == 0) {
    update->FlushUpdate();
    return;
  }
  if (std::find(pending.begin(), pending.end(), update) == pending.end()) pending.push_back(update);
}

void CancelUpdate(TDeferredUpdate* update) {
  pending.erase(std::remove(pending.begin(), pending.end(), update), pending.end());
}

void CheckHandlerScopeInvariants() {
  if (depth < 0) throw std::logic_error("negative handler depth");
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (std::find(pending.begin() + static_cast<std::ptrdiff_t>(i) + 1, pending.end(), pending[i]) != pending.end()) {
      throw std::logic_error("an update is queued twice");
    }
  }
  if (depth == 0 && !pending.empty()) throw std::logic_error("updates queued outside any handler");
}

}  // namespace korvel
