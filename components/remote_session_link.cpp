#include "components/remote_session_link.h"

#include "storage/engine/request_codes.h"

namespace korvel {

void ConnectRemote(TDataSession& session) {
  TRemoteRequest request;
  request.Code = REQUEST_CONNECTPARAMS;
  (void)session.SendRemoteRequest(request);
}

void LoginRemote(TDataSession& session) {
  std::string user;
  std::string password;
  if (session.RemoteLoginHandler().Installed() && !session.RemoteLoginHandler()(user, password)) {
    session.Engine().RaiseDataEngineError(KORVEL_REMOTEINVLOGIN);
  }
  TRemoteRequest request;
  request.Code = REQUEST_LOGIN;
  request.AddText(user);
  request.AddText(password);
  (void)session.SendRemoteRequest(request);
}

void DisconnectRemote(TDataSession& session) noexcept {
  if (!session.Connected()) return;
  try {
    TRemoteRequest request;
    request.Code = REQUEST_DISCONNECTSESSION;
    (void)session.SendRemoteRequest(request);
  } catch (...) {
    // A session that cannot say goodbye is ended all the same.
  }
}

}  // namespace korvel
