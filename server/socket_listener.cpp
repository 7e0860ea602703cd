#include "server/socket_listener.h"

#include <stdexcept>

#include "server/connection_threads.h"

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
  closing_ = true;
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
      const std::size_t cap = server_.ConnectionLimits().MaxThreads;
      std::lock_guard guard(lock_);
      if (connections_.size() >= cap) continue;  // closed as it goes out of scope
      TConnection connection;
      connection.Thread = makeThread_(server_, std::move(socket));
      connection.Done = std::make_shared<std::atomic<bool>>(false);
      TBaseThread* thread = connection.Thread.get();
      auto done = connection.Done;
      connection.Runner = std::thread([thread, done] {
        thread->ServeConnection();
        done->store(true);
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
