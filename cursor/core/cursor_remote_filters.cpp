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

// Kind 1: the server names the callback filter that asks, and that
// filter's routine answers. A server that names none is answered for the
// callback filters that are on (or being switched on) together: a record
// passes when every one of them passes it.
class TFilterCallbackSink final : public IRemoteCallbackSink {
 public:
  TFilterCallbackSink(std::vector<TFilter*> all, std::vector<TFilter*> on)
      : all_(std::move(all)), on_(std::move(on)) {}
  bool ServeRemoteCallback(TRemoteCallback& callback) override {
    if (callback.Kind != wire::kCallbackRecordFilter) return false;
    if (callback.FilterHandle != 0) {
      const auto it = std::find_if(all_.begin(), all_.end(), [&](const TFilter* filter) {
        return filter->RemoteHandle == callback.FilterHandle;
      });
      // A handle this cursor does not know passes nothing.
      callback.Accept = it != all_.end() && Passes(**it, callback);
      return true;
    }
    bool accept = true;
    for (TFilter* filter : on_) accept = accept && Passes(*filter, callback);
    callback.Accept = accept;
    return true;
  }

 private:
  static bool Passes(const TFilter& filter, const TRemoteCallback& callback) {
    if (!filter.IsCallback || filter.Callback == nullptr) return true;
    return filter.Callback(filter.UserData, static_cast<std::int32_t>(callback.Record.size()),
                           callback.Record.data(), callback.Value);
  }

  std::vector<TFilter*> all_;
  std::vector<TFilter*> on_;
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
  std::vector<TFilter*> all;
  std::vector<TFilter*> asked;
  for (const auto& filter : FilterState().Filters) {
    all.push_back(filter.get());
    const bool changed = std::find(filters.begin(), filters.end(), filter.get()) != filters.end();
    const bool on =
        code == REQUEST_ACTIVATEFILTER ? filter->Active || changed : filter->Active && !changed;
    if (on) asked.push_back(filter.get());
  }
  TFilterCallbackSink sink(std::move(all), std::move(asked));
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
