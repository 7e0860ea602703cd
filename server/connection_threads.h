#pragma once
// The connection threads of the two listeners. Their requests (connect,
// login and the data and admin requests) are added by the dispatchers built
// on them; until a request is known it is refused (11308).

#include "server/base_thread.h"

namespace korvel {

// A connection on the data port: at its end the session is handed back to
// the server (a logged-in one stays, dead, for a reconnect).
class TServerThread : public TBaseThread {
 public:
  using TBaseThread::TBaseThread;

 protected:
  void EndConnection() override;
};

// A connection on the admin port.
class TAdminThread : public TBaseThread {
 public:
  using TBaseThread::TBaseThread;

 protected:
  void EndConnection() override;
};

}  // namespace korvel
