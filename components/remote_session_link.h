#pragma once

// The remote operations a session component asks of its core session:
// connect, log in, disconnect. They go through the core session's one
// request path, so until the client protocol arrives they raise the
// engine's own error for a remote request (and the component ends
// inactive); the client protocol replaces the bodies, not the callers.

#include "storage/session/data_session.h"

namespace korvel {

void ConnectRemote(TDataSession& session);
void LoginRemote(TDataSession& session);
// Never raises: a session that is not connected has nothing to end.
void DisconnectRemote(TDataSession& session) noexcept;

}  // namespace korvel
