// Connect, reconnect, login and logout of both ports.
#include <chrono>
#include <cstring>
#include <thread>

#include "foundation/error_codes.h"
#include "server/connection_threads.h"
#include "server/data_server.h"
#include "sql/query_statement.h"
#include "storage/session/data_session.h"
#include "storage/session/database_resolver.h"
#include "storage/engine/engine_error.h"
#include "storage/engine/request_codes.h"
#include "wire/wire_error.h"

namespace korvel {

namespace {

constexpr char kProduct[] = "KORVELVCLCS";
constexpr std::int64_t kReplyServerVersion = wire::kProtocolVersion;

// A steady clock does not jump when the system time is set, so it suits measuring intervals for
// the login throttle. The value has no meaning as a date.
std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string TPortThread::HandshakeName(bool reconnect) const {
  if (AdminPort()) return reconnect ? "Admin re-connection" : "Admin connection";
  return reconnect ? "Re-connection" : "Connection";
}

// Runs the checks that connect and reconnect share and returns 0 or the code of the first one that
// fails, which is also the only one logged. It attaches no session; the caller does that after a
// 0. The version test divides by 10000, so 42600 gives 4 and passes while 50000 gives 5 and is
// refused.
std::uint16_t TPortThread::CheckHandshake(const THandshakeValues& hello, bool reconnect) {
  SetClient(hello.Version, hello.Encrypted, hello.ClientName, hello.ClientId);
  const bool admin = AdminPort();
  const std::string name = HandshakeName(reconnect);
  TDataServer& server = Server();
  // A reconnect was a client of this server already: its version is not
  // asked again.
  if (!reconnect && hello.Version / 10000 != 4) {
    LogConnectionEvent(lkWarning, lcConnectionRejected, "Connection rejected, incorrect client version");
    return KORVEL_REMOTEVERSION;
  }
  // The admin port asks for encryption whatever the EncryptedOnly setting says.
  if ((admin || server.Settings().EncryptedOnly) && !hello.Encrypted) {
    LogConnectionEvent(lkWarning, lcConnectionRejected, name + " rejected, encrypted connection required");
    return KORVEL_REMOTEENCRYPTREQ;
  }
  // The connection limit is not applied to the admin port, so a full data port does not keep
  // administrators out. This is only an early test: no place is reserved, and adding the session
  // can still fail.
  if (!admin && !server.CanAcceptConnection()) {
    LogConnectionEvent(lkWarning, lcConnectionRejected, name + " rejected, max connections reached");
    return KORVEL_REMOTEMAXCONNECT;
  }
  if (!server.Configuration().IsAddressAllowed(RemoteAddress())) {
    LogConnectionEvent(lkWarning, lcAddressBlocked, name + " rejected, address is blocked");
    return KORVEL_REMOTEADDRESSBLOCK;
  }
  return 0;
}

// Registers a new session and answers with its id, the server version, the product text and the
// token. A refusal still gets a reply, but with the result code alone; the false returned then
// makes DispatchRequest close the connection after it.
bool TPortThread::HandleConnect() {
  const THandshakeValues hello = ReadHandshake(false);
  std::uint16_t code = CheckHandshake(hello, false);
  if (code == 0) {
    TDataServer& server = Server();
    if (AdminPort()) {
      (void)server.AddAdminSession(*this);
    } else if (server.AddSession(*this) == nullptr) {
      // Another connect took the last place since the check above.
      code = KORVEL_REMOTEMAXCONNECT;
      LogConnectionEvent(lkWarning, lcConnectionRejected,
                         HandshakeName(false) + " rejected, max connections reached");
    }
    if (code == 0) {
      LogConnectionEvent(lkInformation, lcConnectionAccepted, HandshakeName(false) + " accepted");
    }
  }
  SetResultCode(code);
  BeginReply();
  if (code == 0) {
    const TBaseSession& session = *Session();
    // Sent as four signed bytes; HandleReconnect casts the id it receives back to unsigned, so
    // large ids survive the round trip.
    const std::int32_t id = static_cast<std::int32_t>(session.Id());
    WriteReplyBlock(&id, 4);
    WriteReplyBlock(&kReplyServerVersion, 8);
    // Older clients do not expect this value, and sending it would shift the product text that
    // follows.
    if (hello.Version >= wire::kVersionReplyForm) {
      const std::int32_t form = 3;
      WriteReplyBlock(&form, 4);
    }
    // The terminating null is left out: 11 characters are sent.
    WriteReplyBlock(kProduct, sizeof kProduct - 1);
    // The reconnect token: peers that read only the values above ignore it.
    WriteReplyBlock(session.Token().data(), session.Token().size());
  }
  PackReply();
  return code == 0;
}

// Attaches this connection to a session that already exists, found by id and token. The reply
// carries only the result code, as the client already holds both values.
bool TPortThread::HandleReconnect() {
  const THandshakeValues hello = ReadHandshake(true);
  const bool admin = AdminPort();
  const std::string name = HandshakeName(true);
  std::uint16_t code = CheckHandshake(hello, true);
  TDataServer& server = Server();
  if (code == 0) {
    const auto sessionId = static_cast<std::uint32_t>(hello.SessionId);
    // Starting from kRetry means that a thread told to stop before the first poll falls into the
    // default case below and is refused.
    TReconnectResult result = TReconnectResult::kRetry;
    // Bounded: an old connection that does not let go ends the attempt.
    for (int poll = 0; poll < kReconnectPolls && !Terminated(); ++poll) {
      result = admin ? server.ReconnectAdminSession(*this, sessionId, hello.Token)
                     : server.ReconnectSession(*this, sessionId, hello.Token);
      // Only kRetry is worth waiting for; success and both limits end the loop at once.
      if (result != TReconnectResult::kRetry) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(kReconnectPollMs));
    }
    switch (result) {
      case TReconnectResult::kAttached:
        LogConnectionEvent(lkInformation, lcReconnectionAccepted, name + " accepted");
        break;
      case TReconnectResult::kServerLimit:
        code = KORVEL_REMOTEMAXCONNECT;
        LogConnectionEvent(lkWarning, lcConnectionRejected, name + " rejected, max connections reached");
        break;
      case TReconnectResult::kUserLimit:
        code = KORVEL_REMOTEMAXCONNECT;
        LogConnectionEvent(lkWarning, lcConnectionRejected,
                           "Connection rejected, max user connections reached");
        break;
      // Also reached when the polls ran out with kRetry, not only when the session is unknown.
      default:
        code = KORVEL_REMOTECONNECT;
        LogConnectionEvent(lkWarning, lcReconnectionRejected, name + " rejected, session not found");
        break;
    }
  }
  SetResultCode(code);
  BeginReply();
  PackReply();
  return code == 0;
}

// Answers every outcome of the credential check with one reply and leaves the connection open, so
// a refused client can send another login. DispatchRequest has checked the session before this
// runs.
void TPortThread::HandleLogin() {
  TBaseSession& session = *Session();
  TDataServer& server = Server();
  const bool admin = AdminPort();
  if (session.LoggedIn()) {
    // A second login would take another user connection and switch user.
    SendRequestRejected();
    return;
  }
  std::int32_t length = 0;
  (void)ReadRequestBlock(&length, 4);
  // Checked before the length is used as a size, because the buffer below holds kMaxLoginBlock
  // bytes. DispatchRequest turns the exception into an error reply.
  if (length < 0 || static_cast<std::size_t>(length) > wire::kMaxLoginBlock) {
    throw EKORVELEngineError(KORVEL_REMOTEINVREQUEST, TErrorContext{});
  }
  std::vector<std::uint8_t> block(wire::kMaxLoginBlock);
  // Cut to the count really read, so deciphering and parsing do not run over the unused rest of
  // the buffer.
  block.resize(ReadRequestBlock(block.data(), static_cast<std::size_t>(length)));
  DecipherLoginBlock(block.data(), block.size());
  const std::optional<wire::TLoginCredentials> credentials = wire::ParseLoginBlock(block);
  // The block now holds the deciphered login, so it is overwritten as soon as it has been parsed.
  std::fill(block.begin(), block.end(), 0);
  const std::string user = credentials ? credentials->User : std::string();
  const std::string invalid = admin ? "Invalid admin login" : "Invalid login";
  std::uint16_t code = 0;
  // Taken once, so the throttle's test and its count of a failure use the same moment.
  const std::int64_t now = SteadyMs();
  // Applies to the data port only, so administrators can still log in and change the setting.
  if (!admin && server.Configuration().GetConfig().DenyLogins) {
    code = KORVEL_REMOTENOLOGIN;
    LogConnectionEvent(lkWarning, lcLoginDenied, "Login denied", user);
  } else if (server.LoginThrottle().Blocked(RemoteAddress(), now) || !credentials ||
             !server.Configuration().CheckLogin(credentials->User, credentials->Password)) {
    // A blocked address, an unreadable block and a wrong password all get the same code. The
    // condition's order matters: a blocked address never reaches the password check, and the
    // credentials are tested before they are dereferenced.
    code = KORVEL_REMOTEINVLOGIN;
    server.LoginThrottle().Failed(RemoteAddress(), now);
    LogConnectionEvent(lkWarning, lcInvalidLogin, invalid, user);
  } else if (admin && !server.Configuration().IsAdministrator(credentials->User)) {
    code = KORVEL_REMOTENOTADMIN;
    LogConnectionEvent(lkWarning, lcInvalidLogin, invalid, user);
  } else if (admin ? server.LoginAdminSessionUser(session, credentials->User)
                   : server.LoginSessionUser(session, credentials->User)) {
    // Reached only once the user is attached to the session; a refusal for too many connections
    // does not report a success.
    server.LoginThrottle().Succeeded(RemoteAddress());
    LogConnectionEvent(lkInformation, lcLogin, admin ? "Admin login" : "Login");
  } else {
    code = KORVEL_REMOTEMAXCONNECT;
    LogConnectionEvent(lkWarning, lcConnectionRejected,
                       "Connection rejected, max user connections reached", user);
  }
  SetResultCode(code);
  BeginReply();
  PackReply();
}

void TPortThread::HandleLogout() {
  // Logged first, because the removal below frees the session; nothing after it may use Session().
  LogConnectionEvent(lkInformation, lcLogout, "Logout");
  // Gives the user's connection back, frees the session and closes the
  // connection: no reply.
  if (AdminPort()) {
    (void)Server().RemoveAdminSession(Session());
  } else {
    (void)Server().RemoveSession(Session());
  }
}

// Passes a request through gates in a fixed order: handshake, valid session, login, then the
// port's own requests. A login sent before the handshake therefore stops at CheckSessionValid. A
// ping is dropped here without a reply.
void TPortThread::DispatchRequest(std::uint16_t code) {
  if (code == REQUEST_PING) return;
  try {
    if (code == REQUEST_CONNECTPARAMS || code == REQUEST_RECONNECT) {
      // A second handshake would orphan the session this connection has.
      if (Session() != nullptr) {
        SendRequestRejected();
        return;
      }
      const bool accepted = code == REQUEST_CONNECTPARAMS ? HandleConnect() : HandleReconnect();
      if (!accepted) SetCloseAfterReply();
      return;
    }
    if (!CheckSessionValid()) return;
    if (code == REQUEST_LOGIN) {
      HandleLogin();
      return;
    }
    if (!CheckLoggedIn()) return;
    if (code == REQUEST_LOGOUT) {
      HandleLogout();
      return;
    }
    if (!DispatchPortRequest(code)) SendRequestRejected();
  } catch (const EKORVELEngineError&) {
    ReplyWithException(std::current_exception(), "");
  } catch (const wire::EWireError&) {
    ReplyWithException(std::current_exception(), "");
  }
}

// ---------------------------------------------------------------------------
// The data port's requests

bool TServerThread::DispatchPortRequest(std::uint16_t code) {
  const TRequestRoute* route = FindRequestRoute(code);
  if (route == nullptr) return false;
  // Returns nothing to test, so a missing right can hold the handler back only by an exception.
  CheckRouteRight(*route);
  route->Handler(*this, code);
  return true;
}

void TServerThread::CheckRouteRight(const TRequestRoute& route) {
  if (route.Right == kNoRightCheck) return;
  // Finding the subject consumes arguments that the handler will read again. The position is saved
  // before the first read and restored at the end; without that the handler would start in the
  // middle of its arguments.
  const std::size_t start = RequestReadPosition();
  switch (route.Subject) {
    case TRightSubject::kCursor:
      CheckCursorRight(ReadCursor(), route.Right);
      break;
    case TRightSubject::kDirectory: {
      TDataDirectory& directory = ReadDirectory();
      CheckRight(ServerSession().EngineSession(), directory, route.Right);
      break;
    }
    case TRightSubject::kNamedDatabase: {
      // Statement and name are read in separate steps because they follow each other in the
      // request, and the evaluation order of call arguments is not fixed.
      TQueryStatement& statement = ReadStatement();
      const std::string database = ReadText();
      CheckDatabaseRight(ServerSession().EngineSession(), statement.Directory(), database, route.Right);
      break;
    }
    case TRightSubject::kNone:
      break;
  }
  RewindRequest(start);
}

// A null session also fails the cast, so both cases end in the same exception.
TServerSession& TServerThread::ServerSession() const {
  auto* session = dynamic_cast<TServerSession*>(Session());
  if (session == nullptr) throw EKORVELEngineError(KORVEL_REMOTEINVREQUEST, TErrorContext{});
  return *session;
}

}  // namespace korvel
