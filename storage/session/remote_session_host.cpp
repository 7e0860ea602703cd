// A session whose work is done by a database server: settings and
// passwords are sent to it, directories are its databases opened by name,
// and every request goes through the session's connection
// (remote_session.h).

#include "storage/engine/engine_error.h"
#include "storage/format/little_endian.h"
#include "storage/session/data_session.h"
#include "storage/session/remote_directory_store.h"
#include "storage/session/remote_session.h"
#include "storage/session/session_host.h"
#include "storage/session/session_names.h"
#include "wire/frame.h"

namespace korvel {

using session_names::ShortText;

class TRemoteSessionHost final : public ISessionHost {
 public:
  explicit TRemoteSessionHost(TDataSession& session) : session_(session) {}

  // The server reads them: sent once logged in (the login sends them too).
  void SettingsChanged() override {
    if (session_.LoggedIn()) session_.SendSessionParams();
  }

  void AddPassword(std::string_view text) override {
    SendPassword(REQUEST_ADDPASSWORD, text);
  }
  void RemovePassword(std::string_view text) override {
    SendPassword(REQUEST_DELPASSWORD, text);
  }
  void RemoveAllPasswords() override {
    TRemoteRequest request;
    request.Code = REQUEST_DELALLPASSWORDS;
    static_cast<void>(session_.SendRemoteRequest(request));
  }

  TDataDirectory& OpenDirectory(std::string_view name, std::string_view, bool, bool serverSide,
                                std::uint8_t flag) override {
    // A directory the server opened for this session (a canned result's)
    // is known by name and needs no request.
    if (serverSide) {
      if (TDataDirectory* found = session_.FindDirectoryByName(name)) {
        found->AddReference();
        return *found;
      }
      return session_.AddDirectory(
          std::make_unique<TDataDirectory>(session_, std::string(), name), flag);
    }
    TRemoteRequest request;
    request.Code = REQUEST_OPENDATADIR;
    request.AddText(ShortText(name));
    // Servers from this version read the open mode after the name.
    if (session_.RemoteEngineVersion() >= wire::kVersionOpenFlag) request.AddByte(flag);
    TLockGuard guard(session_.requestLock_);
    const TRemoteReply reply = session_.SendRemoteRequest(request);
    if (TDataDirectory* found = session_.FindDirectoryByName(name)) {
      found->AddReference();
      return *found;
    }
    auto directory = std::make_unique<TDataDirectory>(session_, std::string(), name);
    if (reply.Params.size() >= 2 && reply.Params[0].size() == 4 && reply.Params[1].size() == 1) {
      directory->SetRemoteHandle(le::LoadI32(reply.Params[0].data()));
      directory->SetReadOnly(reply.Params[1][0] != 0);
    } else {
      // A reply without the handle and the flag overruns its payload.
      TErrorContext context;
      context.ServerAddress = AddressText();
      session_.Engine().RaiseDataEngineError(KORVEL_UNCOMPRESS, context);
    }
    return session_.AddDirectory(std::move(directory), flag);
  }

  std::unique_ptr<IDirectoryStore> MakeDirectoryStore(TDataDirectory& directory) override {
    return std::make_unique<TRemoteDirectoryStore>(directory);
  }

  std::string AddressText() const override {
    return session_.RemoteHost().empty() ? session_.RemoteAddress() : session_.RemoteHost();
  }

  TRemoteReply Exchange(const TRemoteRequest& request) override {
    return session_.RemoteConnection().Exchange(request);
  }
  std::uint64_t SendAhead(const TRemoteRequest& request) override {
    return session_.RemoteConnection().SendAhead(request);
  }
  std::optional<TRemoteReply> ClaimAhead(std::uint64_t ticket) override {
    return session_.RemoteConnection().ClaimAhead(ticket);
  }
  void DropAhead(std::uint64_t ticket) override { session_.RemoteConnection().DropAhead(ticket); }

 private:
  void SendPassword(std::uint16_t code, std::string_view text) {
    TRemoteRequest request;
    request.Code = code;
    request.AddText(TTablePassword::ShortPassword(text));
    static_cast<void>(session_.SendRemoteRequest(request));
  }

  TDataSession& session_;
};

std::unique_ptr<ISessionHost> MakeRemoteSessionHost(TDataSession& session) {
  return std::make_unique<TRemoteSessionHost>(session);
}

}  // namespace korvel
