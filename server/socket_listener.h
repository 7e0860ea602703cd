#pragma once
// A listening TCP socket and its connection threads. An accept thread takes
// connections and starts one thread per connection, up to the cap. At the
// cap the accept thread waits (bounded) for a thread to finish: a client
// that closes its connection and connects again at once finds the old
// thread still winding its session down, and must not be turned away for
// it. A connection still beyond the cap hears "max connections reached"
// (the reply a connect gets at the connection limit) before it is closed,
// never a bare close. Close stops accepting, shuts every connection down,
// and joins the accept thread and every connection thread before it
// returns; finished connection threads are joined and freed as new
// connections arrive.
//
// Invariants (CheckInvariants):
//  1. While open, the accept thread runs; once closed, no thread of this
//     listener runs.
//  2. At most the cap of connection threads exist.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/socket.h"
#include "server/base_thread.h"
#include "server/data_server.h"

namespace korvel {

using TThreadMaker =
    std::function<std::unique_ptr<TBaseThread>(TDataServer& server, platform::TSocket socket)>;

class TSocketListener final : public TConnectionListener {
 public:
  TSocketListener(TDataServer& server, TThreadMaker makeThread);
  ~TSocketListener() override;

  void Open(const std::string& address, std::int32_t port, std::int32_t threadCacheSize) override;
  void Close() override;
  bool Active() const override { return active_.load(); }
  std::int32_t Port() const override { return port_.load(); }
  // Live connection threads.
  std::size_t ConnectionCount() const;
  void CheckInvariants() const;

 private:
  struct TConnection {
    std::unique_ptr<TBaseThread> Thread;
    std::thread Runner;
    std::shared_ptr<std::atomic<bool>> Done;
  };
  void AcceptLoop();
  void Reap(bool all);
  // True once a place is free or the listener closes; waits at most
  // waitMs for a thread to finish.
  bool WaitForPlace(std::size_t cap, int waitMs);
  // Answers a connection beyond the cap without reading its request.
  void Refuse(platform::TSocket& socket);

  TDataServer& server_;
  TThreadMaker makeThread_;
  platform::TListener listener_;
  std::thread acceptor_;
  std::atomic<bool> active_{false};
  std::atomic<bool> closing_{false};
  std::atomic<std::int32_t> port_{0};
  mutable std::mutex lock_;
  // Signalled (under lock_) when a connection thread finishes or the
  // listener closes.
  std::condition_variable placeFreed_;
  std::list<TConnection> connections_;
  // Connection threads finished so far, and that count when a wait for a
  // place last ran out (-1: none did): until another finishes, a
  // connection beyond the cap is refused without waiting, so a port held
  // full cannot make every newcomer wait in turn.
  std::int64_t finished_ = 0;
  std::int64_t finishedAtFailedWait_ = -1;
};

// Listeners for a server: data connections on TServerThread, admin ones on
// TAdminThread.
TListenerFactory SocketListeners();

}  // namespace korvel
