#pragma once
// The engine-session handlers a server session installs: the table password
// question (callback kind 0) and the local lookups (database path, rights,
// right check). Each handler's data is the server session, not a
// connection: the session knows its current connection, so a callback after
// a reconnect reaches the client's new connection.

namespace korvel {

class TServerSession;

void InstallSessionCallbacks(TServerSession& session);

}  // namespace korvel
