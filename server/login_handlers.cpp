// Connect, reconnect, login and logout of both ports.
#include <chrono>
#include <cstring>
#include <thread>

#include "foundation/error_codes.h"
#include "server/connection_threads.h"
#include "server/data_server.h"
#include "storage/engine/engine_error.h"
#include "storage/engine/request_codes.h"
#include "wire/wire_error.h"

namespace korvel {

namespace {

constexpr char kProduct[] = "KORVELVCLCS";
constexpr std::int64_t kReplyServerVersion = wire::kProtocolVersion;

std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}


}  // namespace

// ---------------------------------------------------------------------------
// Data port

bool TServerThread::HandleConnect() {
  const THandshakeValues hello = ReadHandshake(false);
  SetClient(hello.Version, hello.Encrypted, hello.ClientName, hello.ClientId);
  std::uint16_t code = 0;
  TDataServer& server = Server();
  if (hello.Version / 10000 != 4) {
    code = KORVEL_REMOTEVERSION;
    LogConnectionEvent(lkWarning, lcConnectionRejected, "Connection rejected, incorrect client version");
  } else if (server.Settings().EncryptedOnly && !hello.Encrypted) {
    code = KORVEL_REMOTEENCRYPTREQ;
    LogConnectionEvent(lkWarning, lcConnectionRejected,
                       "Connection rejected, encrypted connection required");
  } else if (!server.CanAcceptConnection()) {
    code = KORVEL_REMOTEMAXCONNECT;
    LogConnectionEvent(lkWarning, lcConnectionRejected, "Connection rejected, max connections reached");
  } else if (server.Configuration().IsAddressAllowed(RemoteAddress())) {
    (void)server.AddSession(*this);
    LogConnectionEvent(lkInformation, lcConnectionAccepted, "Connection accepted");
  } else {
    code = KORVEL_REMOTEADDRESSBLOCK;
    LogConnectionEvent(lkWarning, lcAddressBlocked, "Connection rejected, address is blocked");
  }
  SetResultCode(code);
  BeginReply();
  if (code == 0) {
    auto& session = ServerSession();
    const std::int32_t id = static_cast<std::int32_t>(session.Id());
    WriteReplyBlock(&id, 4);
    WriteReplyBlock(&kReplyServerVersion, 8);
    if (hello.Version >= wire::kVersionReplyForm) {
      const std::int32_t form = 3;
      WriteReplyBlock(&form, 4);
    }
    WriteReplyBlock(kProduct, sizeof kProduct - 1);
    // The reconnect token: peers that read only the values above ignore it.
    WriteReplyBlock(session.Token().data(), session.Token().size());
  }
  PackReply();
  return code == 0;
}

bool TServerThread::HandleReconnect() {
  const THandshakeValues hello = ReadHandshake(true);
  SetClient(hello.Version, hello.Encrypted, hello.ClientName, hello.ClientId);
  std::uint16_t code = 0;
  TDataServer& server = Server();
  if (server.Settings().EncryptedOnly && !hello.Encrypted) {
    code = KORVEL_REMOTEENCRYPTREQ;
    LogConnectionEvent(lkWarning, lcConnectionRejected,
                       "Re-connection rejected, encrypted connection required");
  } else if (!server.CanAcceptConnection()) {
    code = KORVEL_REMOTEMAXCONNECT;
    LogConnectionEvent(lkWarning, lcConnectionRejected, "Re-connection rejected, max connections reached");
  } else if (!server.Configuration().IsAddressAllowed(RemoteAddress())) {
    code = KORVEL_REMOTEADDRESSBLOCK;
    LogConnectionEvent(lkWarning, lcAddressBlocked, "Re-connection rejected, address is blocked");
  } else {
    TReconnectResult result = TReconnectResult::kRetry;
    // Bounded: an old connection that does not let go ends the attempt.
    for (int poll = 0; poll < kReconnectPolls && !Terminated(); ++poll) {
      result = server.ReconnectSession(*this, static_cast<std::uint32_t>(hello.SessionId), hello.Token);
      if (result != TReconnectResult::kRetry) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(kReconnectPollMs));
    }
    switch (result) {
      case TReconnectResult::kAttached:
        LogConnectionEvent(lkInformation, lcReconnectionAccepted, "Re-connection accepted");
        break;
      case TReconnectResult::kUserLimit:
        code = KORVEL_REMOTEMAXCONNECT;
        LogConnectionEvent(lkWarning, lcConnectionRejected,
                           "Connection rejected, max user connections reached");
        break;
      default:
        code = KORVEL_REMOTECONNECT;
        LogConnectionEvent(lkWarning, lcReconnectionRejected,
                           "Re-connection rejected, session not found");
        break;
    }
  }
  SetResultCode(code);
  BeginReply();
  PackReply();
  return code == 0;
}

void TServerThread::HandleLogin() {
  TServerSession& session = ServerSession();
  TDataServer& server = Server();
  if (session.LoggedIn()) {
    // A second login would take another user connection and switch user.
    SendRequestRejected();
    return;
  }
  std::int32_t length = 0;
  (void)ReadRequestBlock(&length, 4);
  if (length < 0 || static_cast<std::size_t>(length) > wire::kMaxLoginBlock) {
    throw EKORVELEngineError(KORVEL_REMOTEINVREQUEST, TErrorContext{});
  }
  std::vector<std::uint8_t> block(wire::kMaxLoginBlock);
  block.resize(ReadRequestBlock(block.data(), static_cast<std::size_t>(length)));
  DecipherLoginBlock(block.data(), block.size());
  const std::optional<wire::TLoginCredentials> credentials = wire::ParseLoginBlock(block);
  std::fill(block.begin(), block.end(), 0);
  const std::string user = credentials ? credentials->User : std::string();
  std::uint16_t code = 0;
  const std::int64_t now = SteadyMs();
  if (server.Configuration().GetConfig().DenyLogins) {
    code = KORVEL_REMOTENOLOGIN;
    LogConnectionEvent(lkWarning, lcLoginDenied, "Login denied", user);
  } else if (server.LoginThrottle().Blocked(RemoteAddress(), now) || !credentials ||
             !server.Configuration().CheckLogin(credentials->User, credentials->Password)) {
    code = KORVEL_REMOTEINVLOGIN;
    server.LoginThrottle().Failed(RemoteAddress(), now);
    LogConnectionEvent(lkWarning, lcInvalidLogin, "Invalid login", user);
  } else if (server.LoginSessionUser(session, credentials->User)) {
    server.LoginThrottle().Succeeded(RemoteAddress());
    LogConnectionEvent(lkInformation, lcLogin, "Login");
  } else {
    code = KORVEL_REMOTEMAXCONNECT;
    LogConnectionEvent(lkWarning, lcConnectionRejected,
                       "Connection rejected, max user connections reached", user);
  }
  SetResultCode(code);
  BeginReply();
  PackReply();
}

void TServerThread::HandleLogout() {
  LogConnectionEvent(lkInformation, lcLogout, "Logout");
  // Gives the user's connection back, frees the session and closes the
  // connection: no reply.
  (void)Server().RemoveSession(Session());
}

void TServerThread::DispatchRequest(std::uint16_t code) {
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
    if (!DispatchSessionRequest(code) && !DispatchCursorRequest(code) && !DispatchBlockRequest(code)) {
      SendRequestRejected();
    }
  } catch (const EKORVELEngineError&) {
    ReplyWithException(std::current_exception(), "");
  } catch (const wire::EWireError&) {
    ReplyWithException(std::current_exception(), "");
  }
}

TServerSession& TServerThread::ServerSession() const {
  auto* session = dynamic_cast<TServerSession*>(Session());
  if (session == nullptr) throw EKORVELEngineError(KORVEL_REMOTEINVREQUEST, TErrorContext{});
  return *session;
}

// ---------------------------------------------------------------------------
// Admin port

bool TAdminThread::HandleAdminConnect() {
  const THandshakeValues hello = ReadHandshake(false);
  SetClient(hello.Version, hello.Encrypted, hello.ClientName, hello.ClientId);
  std::uint16_t code = 0;
  if (hello.Version / 10000 != 4) {
    code = KORVEL_REMOTEVERSION;
    LogConnectionEvent(lkWarning, lcConnectionRejected, "Connection rejected, incorrect client version");
  } else if (!hello.Encrypted) {
    code = KORVEL_REMOTEENCRYPTREQ;
    LogConnectionEvent(lkWarning, lcConnectionRejected,
                       "Admin connection rejected, encrypted connection required");
  } else if (!Server().Configuration().IsAddressAllowed(RemoteAddress())) {
    code = KORVEL_REMOTEADDRESSBLOCK;
    LogConnectionEvent(lkWarning, lcAddressBlocked, "Admin connection rejected, address is blocked");
  } else {
    (void)Server().AddAdminSession(*this);
    LogConnectionEvent(lkInformation, lcConnectionAccepted, "Admin connection accepted");
  }
  SetResultCode(code);
  BeginReply();
  if (code == 0) {
    const std::int32_t id = static_cast<std::int32_t>(Session()->Id());
    WriteReplyBlock(&id, 4);
    WriteReplyBlock(&kReplyServerVersion, 8);
    if (hello.Version >= wire::kVersionReplyForm) {
      const std::int32_t form = 3;
      WriteReplyBlock(&form, 4);
    }
    WriteReplyBlock(kProduct, sizeof kProduct - 1);
  }
  PackReply();
  return code == 0;
}

bool TAdminThread::HandleAdminReconnect() {
  const THandshakeValues hello = ReadHandshake(true);
  SetClient(hello.Version, hello.Encrypted, hello.ClientName, hello.ClientId);
  std::uint16_t code = 0;
  if (!hello.Encrypted) {
    code = KORVEL_REMOTEENCRYPTREQ;
    LogConnectionEvent(lkWarning, lcConnectionRejected,
                       "Admin re-connection rejected, encrypted connection required");
  } else if (!Server().Configuration().IsAddressAllowed(RemoteAddress())) {
    code = KORVEL_REMOTEADDRESSBLOCK;
    LogConnectionEvent(lkWarning, lcAddressBlocked, "Admin re-connection rejected, address is blocked");
  } else {
    TReconnectResult result = TReconnectResult::kRetry;
    for (int poll = 0; poll < kReconnectPolls && !Terminated(); ++poll) {
      result = Server().ReconnectAdminSession(*this, static_cast<std::uint32_t>(hello.SessionId));
      if (result != TReconnectResult::kRetry) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(kReconnectPollMs));
    }
    if (result == TReconnectResult::kAttached) {
      LogConnectionEvent(lkInformation, lcReconnectionAccepted, "Admin re-connection accepted");
    } else if (result == TReconnectResult::kUserLimit) {
      code = KORVEL_REMOTEMAXCONNECT;
      LogConnectionEvent(lkWarning, lcConnectionRejected,
                         "Connection rejected, max user connections reached");
    } else {
      code = KORVEL_REMOTECONNECT;
      LogConnectionEvent(lkWarning, lcReconnectionRejected,
                         "Admin re-connection rejected, session not found");
    }
  }
  SetResultCode(code);
  BeginReply();
  PackReply();
  return code == 0;
}

void TAdminThread::HandleAdminLogin() {
  TBaseSession& session = *Session();
  TDataServer& server = Server();
  if (session.LoggedIn()) {
    SendRequestRejected();
    return;
  }
  std::int32_t length = 0;
  (void)ReadRequestBlock(&length, 4);
  if (length < 0 || static_cast<std::size_t>(length) > wire::kMaxLoginBlock) {
    throw EKORVELEngineError(KORVEL_REMOTEINVREQUEST, TErrorContext{});
  }
  std::vector<std::uint8_t> block(wire::kMaxLoginBlock);
  block.resize(ReadRequestBlock(block.data(), static_cast<std::size_t>(length)));
  DecipherLoginBlock(block.data(), block.size());
  const std::optional<wire::TLoginCredentials> credentials = wire::ParseLoginBlock(block);
  std::fill(block.begin(), block.end(), 0);
  const std::string user = credentials ? credentials->User : std::string();
  const std::int64_t now = SteadyMs();
  std::uint16_t code = 0;
  if (server.LoginThrottle().Blocked(RemoteAddress(), now) || !credentials ||
      !server.Configuration().CheckLogin(credentials->User, credentials->Password)) {
    code = KORVEL_REMOTEINVLOGIN;
    server.LoginThrottle().Failed(RemoteAddress(), now);
    LogConnectionEvent(lkWarning, lcInvalidLogin, "Invalid admin login", user);
  } else if (!server.Configuration().IsAdministrator(credentials->User)) {
    code = KORVEL_REMOTENOTADMIN;
    LogConnectionEvent(lkWarning, lcInvalidLogin, "Invalid admin login", user);
  } else if (server.LoginAdminSessionUser(session, credentials->User)) {
    server.LoginThrottle().Succeeded(RemoteAddress());
    LogConnectionEvent(lkInformation, lcLogin, "Admin login");
  } else {
    code = KORVEL_REMOTEMAXCONNECT;
    LogConnectionEvent(lkWarning, lcConnectionRejected,
                       "Connection rejected, max user connections reached", user);
  }
  SetResultCode(code);
  BeginReply();
  PackReply();
}

void TAdminThread::HandleAdminLogout() {
  LogConnectionEvent(lkInformation, lcLogout, "Logout");
  (void)Server().RemoveAdminSession(Session());
}

void TAdminThread::DispatchRequest(std::uint16_t code) {
  if (code == REQUEST_PING) return;
  try {
    if (code == REQUEST_CONNECTPARAMS || code == REQUEST_RECONNECT) {
      if (Session() != nullptr) {
        SendRequestRejected();
        return;
      }
      const bool accepted =
          code == REQUEST_CONNECTPARAMS ? HandleAdminConnect() : HandleAdminReconnect();
      if (!accepted) SetCloseAfterReply();
      return;
    }
    if (!CheckSessionValid()) return;
    if (code == REQUEST_LOGIN) {
      HandleAdminLogin();
      return;
    }
    if (!CheckLoggedIn()) return;
    if (code == REQUEST_LOGOUT) {
      HandleAdminLogout();
      return;
    }
    if (!DispatchAdminRequest(code)) SendRequestRejected();
  } catch (const EKORVELEngineError&) {
    ReplyWithException(std::current_exception(), "");
  } catch (const wire::EWireError&) {
    ReplyWithException(std::current_exception(), "");
  }
}

}  // namespace korvel
