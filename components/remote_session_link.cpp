/*
 * Forwards each remote step to the core session; disconnecting ends the remote login before it
 * closes the connection.
 */
#include "components/remote_session_link.h"

namespace korvel {

void ConnectRemote(TDataSession& session) { session.ConnectRemote(); }

void LoginRemote(TDataSession& session) { session.LoginRemote(); }

void DisconnectRemote(TDataSession& session) noexcept {
  session.DisconnectRemote();
  session.CloseConnection();
}

}  // namespace korvel
