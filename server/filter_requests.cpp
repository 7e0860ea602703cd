// The filter requests of a data connection. An expression filter arrives
// as an expression tree in its byte form: the tree reader's received mode
// checks it whole (items inside the buffer, depth, node kinds, function
// codes) and the cursor's verifier types it against the cursor's own
// fields by name before anything evaluates it, so a tree cannot reach a
// column the cursor does not have. A callback filter asks the client about
// each record (callback kind 1) on the session's current connection.
// Filters belong to their cursor; the handle a client gets is a number the
// cursor's own list is searched for, never an address.
#include <atomic>
#include <chrono>
#include <memory>
#include <cstring>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/filters/filter.h"
#include "cursor/filters/filter_rating.h"
#include "cursor/filters/filter_state.h"
#include "expressions/tree_stream.h"
#include "foundation/error_codes.h"
#include "server/connection_threads.h"
#include "server/data_server.h"
#include "server/received_filter.h"
#include "storage/engine/engine_error.h"
#include "storage/engine/request_codes.h"
#include "wire/frame.h"

namespace korvel {

namespace {

[[noreturn]] void RaiseInvalid() { throw EKORVELEngineError(KORVEL_REMOTEINVREQUEST, TErrorContext{}); }

// Clients older than this send one more block after the after-others byte.
constexpr std::int64_t kFilterBlockClientVersion = 41100;
// Clients from this version on get the activation time of 750.
constexpr std::int64_t kActivationTimeClientVersion = 40600;

// Filter handles: nonzero, unique within the server's lifetime.
std::atomic<std::int32_t> nextFilterHandle{0};

std::int32_t NewFilterHandle() {
  std::int32_t handle = 0;
  while (handle == 0) handle = ++nextFilterHandle;
  return handle;
}

TFilter* FindFilter(TDataCursor& cursor, std::int32_t handle) {
  if (handle == 0) return nullptr;
  for (const auto& filter : cursor.FilterState().Filters) {
    if (filter->RemoteHandle == handle) return filter.get();
  }
  return nullptr;
}

// A callback filter's user data: the server session (a reconnect gives it
// a new connection, and the question goes to that one) and the handle the
// client knows the filter by. The filter owns it.
struct TFilterAsker {
  TServerSession* Session = nullptr;
  std::int32_t Handle = 0;
};

bool FilterRoutine(void* data, std::int32_t length, const std::uint8_t* record,
                   std::int32_t physical) {
  const auto* asker = static_cast<const TFilterAsker*>(data);
  auto* thread = dynamic_cast<TServerThread*>(asker->Session->Thread());
  return thread != nullptr && thread->FilterCallback(record, length, physical, asker->Handle);
}

}  // namespace

TFilter* AddReceivedExpressionFilter(TDataCursor& cursor, std::span<const std::uint8_t> buffer,
                                     std::int64_t clientVersion, bool afterOthers,
                                     bool withCosts) {
  TExpTokenPtr tree;
  // Trees of older clients carry the older node-kind numbering.
  (void)LoadExpressionTree(buffer, tree,
                           KindNumberingForPeer(static_cast<std::uint32_t>(clientVersion)));
  if (tree == nullptr) RaiseInvalid();
  // Typed against this cursor's fields by name, as a filter text is.
  cursor.VerifyFilterExpression(*tree);
  NormalizeFilterComparisons(tree.get());
  TFilter* filter =
      cursor.AddFilter(nullptr, {}, false, false, withCosts, afterOthers, nullptr, true, tree.get());
  (void)tree.release();
  return filter;
}

void TServerThread::HandleAddExpressionFilter() {
  TDataCursor& cursor = ReadCursor();
  if (!cursor.IsOpen()) RaiseInvalid();
  const std::vector<std::uint8_t> buffer = ReadCountedBlock();
  if (buffer.empty()) RaiseInvalid();
  (void)ReadByte();  // owns expression: the server's copy is always the filter's
  const bool afterOthers = ReadByte() != 0;
  if (ClientVersion() < kFilterBlockClientVersion) (void)ReadWholeBlock();
  const bool withCosts = ReadByte() != 0;
  TFilter* filter =
      AddReceivedExpressionFilter(cursor, buffer, ClientVersion(), afterOthers, withCosts);
  filter->RemoteHandle = NewFilterHandle();
  BeginOk();
  WriteReplyBlock(&filter->RemoteHandle, 4);
  WriteReplyBlock(&filter->OptimizeLevel, 1);
  PackReply();
}

void TServerThread::HandleAddCallbackFilter() {
  TDataCursor& cursor = ReadCursor();
  if (!cursor.IsOpen()) RaiseInvalid();
  const bool afterOthers = ReadByte() != 0;
  if (ClientVersion() < kFilterBlockClientVersion) (void)ReadWholeBlock();
  const bool withCosts = ReadByte() != 0;
  auto asker = std::make_shared<TFilterAsker>();
  asker->Session = &ServerSession();
  asker->Handle = NewFilterHandle();
  TFilter* filter = cursor.AddFilter(asker.get(), {}, false, false, withCosts, afterOthers,
                                     &FilterRoutine, false, nullptr);
  filter->RemoteHandle = asker->Handle;
  filter->UserDataOwner = std::move(asker);
  BeginOk();
  WriteReplyBlock(&filter->RemoteHandle, 4);
  PackReply();
}

void TServerThread::HandleFilterChange(std::uint16_t code) {
  TDataCursor& cursor = ReadPosition();
  if (!cursor.IsOpen()) RaiseInvalid();
  TFilter* filter = FindFilter(cursor, ReadInt32());
  if (filter == nullptr) RaiseInvalid();
  double seconds = 0.0;
  if (code == REQUEST_DROPFILTER) {
    cursor.DropFilter(filter);
  } else if (code == REQUEST_ACTIVATEFILTER) {
    const auto start = std::chrono::steady_clock::now();
    cursor.ActivateFilter(filter);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } else {
    cursor.DeactivateFilter(filter);
  }
  BeginOk();
  if (code == REQUEST_ACTIVATEFILTER && ClientVersion() >= kActivationTimeClientVersion) {
    WriteReplyBlock(&seconds, sizeof seconds);
  }
  WriteState(cursor);
  PackReply();
}

bool TServerThread::FilterCallback(const std::uint8_t* record, std::int32_t length,
                                   std::int32_t physical, std::int32_t filterHandle) {
  std::int32_t accept = 0;
  const bool answered = RunCallback(
      wire::kCallbackRecordFilter,
      [&] {
        WriteReplyBlock(record, static_cast<std::size_t>(length));
        WriteReplyBlock(&physical, sizeof physical);
        // Which filter asks: a client with several callback filters on one
        // cursor answers each with its own routine.
        WriteReplyBlock(&filterHandle, sizeof filterHandle);
      },
      [&] {
        if (ReadRequestBlock(&accept, sizeof accept) != sizeof accept) RaiseInvalid();
      },
      true);
  return answered && accept != 0;
}

}  // namespace korvel
