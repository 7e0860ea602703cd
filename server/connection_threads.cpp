#include "server/connection_threads.h"

#include "server/data_server.h"

namespace korvel {

void TServerThread::EndConnection() {
  TBaseSession* session = Session();
  if (session != nullptr) {
    LogConnectionEvent(lkInformation, lcConnectionClosed, "Connection closed");
    if (session->LoggedIn()) Server().Configuration().ReleaseUserConnection(session->UserName());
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
