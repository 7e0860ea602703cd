// The filters of a cursor of a remote directory: the server's cursor holds
// and evaluates them, this one keeps each filter's definition and the
// server's handle. An expression goes as its tree's byte form; a callback
// filter's routine runs here, asked by the server (callback kind 1) while
// an activation evaluates it.
#include <algorithm>
#include <memory>

#include "cursor/core/data_cursor.h"
#include "cursor/filters/filter.h"
#include "cursor/filters/filter_state.h"
#include "cursor/remote/remote_cursor.h"
#include "expressions/tree_stream.h"
#include "storage/engine/request_codes.h"
#include "storage/session/data_directory.h"
#include "storage/session/remote_session.h"

namespace korvel {

namespace {

// Kind 1: a record passes when every callback filter that is on (or being
// switched on) passes it. The server asks about one filter at a time but
// does not say which: with one callback filter on a cursor the answer is
// that filter's.
class TFilterCallbackSink final : public IRemoteCallbackSink {
 public:
  explicit TFilterCallbackSink(std::vector<TFilter*> filters) : filters_(std::move(filters)) {}
  bool ServeRemoteCallback(TRemoteCallback& callback) override {
    if (callback.Kind != wire::kCallbackRecordFilter) return false;
    bool accept = true;
    for (TFilter* filter : filters_) {
      if (!filter->IsCallback || filter->Callback == nullptr) continue;
      accept = accept &&
               filter->Callback(filter->UserData, static_cast<std::int32_t>(callback.Record.size()),
                                callback.Record.data(), callback.Value);
    }
    callback.Accept = accept;
    return true;
  }

 private:
  std::vector<TFilter*> filters_;
};

}  // namespace

std::unique_ptr<TFilter> TDataCursor::RemoteMakeFilter(void* userData, bool withCosts,
                                                       bool afterOthers, TFilterCallback callback,
                                                       bool ownsExpression, TExpToken* expression) {
  TRemoteCursor& remote =
      Remote(expression != nullptr ? REQUEST_ADDEXPRFILTER : REQUEST_ADDCALLBACKFILTER);
  // The filter takes an owned tree at once, so it is freed on every path.
  auto filter =
      std::make_unique<TFilter>(*this, expression != nullptr ? nullptr : callback, userData,
                                withCosts, afterOthers, ownsExpression, expression);
  if (expression != nullptr) {
    std::vector<std::uint8_t> tree;
    (void)SaveExpressionTree(expression, tree);
    const TRemoteCursor::TAddedFilter added =
        remote.AddExpressionFilter(tree, afterOthers, withCosts);
    filter->RemoteHandle = added.Handle;
    filter->OptimizeLevel = added.OptimizeLevel;
  } else {
    filter->RemoteHandle = remote.AddCallbackFilter(afterOthers, withCosts);
  }
  return filter;
}

void TDataCursor::RemoteFilterChange(std::uint16_t code, const std::vector<TFilter*>& filters) {
  TRemoteCursor& remote = Remote(code);
  // Switching filters off or dropping them re-evaluates the filters behind
  // them on the server: those that stay on answer.
  std::vector<TFilter*> asked;
  for (const auto& filter : FilterState().Filters) {
    const bool changed = std::find(filters.begin(), filters.end(), filter.get()) != filters.end();
    const bool on =
        code == REQUEST_ACTIVATEFILTER ? filter->Active || changed : filter->Active && !changed;
    if (on) asked.push_back(filter.get());
  }
  TFilterCallbackSink sink(std::move(asked));
  TRemoteCallbackScope scope(GetSession(), sink);
  for (TFilter* filter : filters) {
    if (code == REQUEST_DROPFILTER) {
      remote.DropFilter(filter->RemoteHandle);
    } else if (code == REQUEST_ACTIVATEFILTER) {
      FilterState().LastActivationTime = remote.ActivateFilter(filter->RemoteHandle);
    } else {
      remote.DeactivateFilter(filter->RemoteHandle);
    }
  }
  if (isOpen_) ApplyRemoteState();
}

}  // namespace korvel
