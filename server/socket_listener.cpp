#include "server/socket_listener.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "foundation/error_codes.h"
#include "server/connection_threads.h"
#include "storage/engine/data_engine.h"
#include "wire/frame.h"

namespace korvel {

TSocketListener::TSocketListener(TDataServer& server, TThreadMaker makeThread)
    : server_(server), makeThread_(std::move(makeThread)) {}

TSocketListener::~TSocketListener() { Close(); }

void TSocketListener::Open(const std::string& address, std::int32_t port, std::int32_t) {
  if (active_) return;
  if (port < 0 || port > 65535) throw std::invalid_argument("port out of range");
  listener_ = platform::TListener::Listen(address.empty() ? "0.0.0.0" : address,
                                          static_cast<std::uint16_t>(port));
  port_ = listener_.Port();
  closing_ = false;
  active_ = true;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void TSocketListener::Close() {
  if (!acceptor_.joinable()) return;
  {
    // Under the lock: an accept thread waiting for a place sees it.
    std::lock_guard guard(lock_);
    closing_ = true;
  }
  placeFreed_.notify_all();
  listener_.Shutdown();
  acceptor_.join();
  listener_.Close();
  active_ = false;
  port_ = 0;
  {
    std::lock_guard guard(lock_);
    for (auto& c : connections_) c.Thread->Terminate();
  }
  Reap(true);
}

std::size_t TSocketListener::ConnectionCount() const {
  std::lock_guard guard(lock_);
  return connections_.size();
}

void TSocketListener::AcceptLoop() {
  // The top of a thread: nothing escapes.
  while (!closing_) {
    try {
      platform::TSocket socket = listener_.Accept(-1);
      if (closing_) break;
      if (!socket.IsOpen()) continue;
      Reap(false);
      const TConnectionLimits limits = server_.ConnectionLimits();
      const bool placed = ConnectionCount() < limits.MaxThreads ||
                          WaitForPlace(limits.MaxThreads, limits.SlotWaitMs);
      if (closing_) break;
      if (!placed) {
        Refuse(socket);
        continue;  // closed as it goes out of scope
      }
      std::lock_guard guard(lock_);
      TConnection connection;
      connection.Thread = makeThread_(server_, std::move(socket));
      connection.Done = std::make_shared<std::atomic<bool>>(false);
      TBaseThread* thread = connection.Thread.get();
      auto done = connection.Done;
      connection.Runner = std::thread([this, thread, done] {
        thread->ServeConnection();
        std::lock_guard finished(lock_);
        done->store(true);
        ++finished_;
        placeFreed_.notify_all();
      });
      connections_.push_back(std::move(connection));
    } catch (...) {
      if (closing_) break;
      try {
        server_.LogServerEvent(lkError, lcInternalError, "Internal error [accepting a connection]");
      } catch (...) {
      }
    }
  }
}

bool TSocketListener::WaitForPlace(std::size_t cap, int waitMs) {
  {
    std::unique_lock guard(lock_);
    const auto place = [&] {
      if (closing_) return true;
      std::size_t live = 0;
      for (const auto& c : connections_) live += c.Done->load() ? 0 : 1;
      return live < cap;
    };
    const int budget = finished_ == finishedAtFailedWait_ ? 0 : std::max(waitMs, 0);
    if (!placeFreed_.wait_for(guard, std::chrono::milliseconds(budget), place)) {
      finishedAtFailedWait_ = finished_;
      return false;
    }
  }
  Reap(false);
  return true;
}

void TSocketListener::Refuse(platform::TSocket& socket) {
  // Logged before the reply goes: whoever hears the refusal finds it in
  // the log.
  try {
    TLogEntry entry;
    entry.Kind = lkWarning;
    entry.Category = lcConnectionRejected;
    entry.Message = "Connection rejected, max threads reached";
    entry.RemoteAddress = socket.PeerAddress();
    server_.LogServerEvent(std::move(entry));
  } catch (...) {
  }
  try {
    // The refusal a connect or reconnect gets at the connection limit: no
    // values, so it reads alike for every client version, and sent before
    // the request is read so that a silent peer costs the accept thread
    // nothing. A fresh socket's send buffer takes it whole.
    wire::TFrameWriter writer;
    writer.Begin(KORVEL_REMOTEMAXCONNECT);
    wire::TPackOptions options;
    options.Digest = server_.Engine().SignatureDigest();
    const std::span<const std::uint8_t> frame = writer.Finish(options);
    if (socket.WaitWritable(0) == platform::TSocketWait::Ready) {
      (void)socket.SendSome(frame.data(), frame.size());
    }
    // What the client sent already is read away: a close with unread bytes
    // would reset the connection and could drop the reply with it.
    std::uint8_t sink[4096];
    std::size_t got = 0;
    for (int i = 0; i < 16 && socket.TryReceive(sink, sizeof sink, got) && got > 0; ++i) {
    }
  } catch (...) {
  }
}

void TSocketListener::Reap(bool all) {
  std::list<TConnection> finished;
  {
    std::lock_guard guard(lock_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || it->Done->load()) {
        auto next = std::next(it);
        finished.splice(finished.end(), connections_, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) c.Runner.join();
}

void TSocketListener::CheckInvariants() const {
  if (active_ != acceptor_.joinable()) throw std::logic_error("listener: 1: accept thread");
  if (ConnectionCount() > server_.ConnectionLimits().MaxThreads) {
    throw std::logic_error("listener: 2: over the cap");
  }
}

TListenerFactory SocketListeners() {
  return [](TDataServer& server, TListenerKind kind) -> std::unique_ptr<TConnectionListener> {
    if (kind == TListenerKind::kData) {
      return std::make_unique<TSocketListener>(server, [](TDataServer& s, platform::TSocket socket) {
        return std::unique_ptr<TBaseThread>(std::make_unique<TServerThread>(s, std::move(socket)));
      });
    }
    return std::make_unique<TSocketListener>(server, [](TDataServer& s, platform::TSocket socket) {
      return std::unique_ptr<TBaseThread>(std::make_unique<TAdminThread>(s, std::move(socket)));
    });
  };
}

}  // namespace korvel
