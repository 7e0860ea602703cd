#pragma once

// The remote operations a session component asks of its core session:
// connect, log in, disconnect. Each is the core session's own protocol step
// (the handshake, the enciphered login with its three tries, the logout).

#include "storage/session/data_session.h"

namespace korvel {

void ConnectRemote(TDataSession& session);
void LoginRemote(TDataSession& session);
// Never raises: a session that is not logged in has nothing to end.
void DisconnectRemote(TDataSession& session) noexcept;

}  // namespace korvel
