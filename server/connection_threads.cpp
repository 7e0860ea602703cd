#include "server/connection_threads.h"

#include "server/data_server.h"

namespace korvel {

void TServerThread::EndConnection() {
  TBaseSession* session = Session();
  if (session != nullptr) {
    LogConnectionEvent(lkInformation, lcConnectionClosed, "Connection closed");
    // The server gives the user's connection back, rolls back a logged-in
    // session's work and keeps it dead (or frees it: never logged in, or
    // removed by the administrator meanwhile).
    (void)Server().DetachSession(session);
  }
  TBaseThread::EndConnection();
}

void TAdminThread::EndConnection() {
  TBaseSession* session = Session();
  if (session != nullptr) {
    LogConnectionEvent(lkInformation, lcConnectionClosed, "Admin connection closed");
    (void)Server().DetachAdminSession(session);
  }
  TBaseThread::EndConnection();
}

}  // namespace korvel
