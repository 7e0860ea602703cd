// A session that works in this process: directories are folders of this
// machine (or the in-memory database), passwords are kept in the session,
// and no request leaves it.

#include <algorithm>

#include "platform/file.h"
#include "storage/engine/engine_error.h"
#include "storage/session/data_session.h"
#include "storage/session/local_directory_store.h"
#include "storage/session/session_host.h"
#include "storage/session/session_names.h"

namespace korvel {

using session_names::SameName;
using session_names::SamePath;
using session_names::TrimBlanks;
using session_names::WithTrailingSeparator;

// Keeps no state of its own beyond the session reference: every method works straight on the
// session's lists, so the session must outlive this object. A password entry moves between the
// session's current and removed lists and is not destroyed here.
class TLocalSessionHost final : public ISessionHost {
 public:
  explicit TLocalSessionHost(TDataSession& session) : session_(session) {}

  // The settings are read where the work is done: here.
  void SettingsChanged() override {}

  void AddPassword(std::string_view text) override {
    // Empty text and a password already held are ignored, so repeated calls add no second entry.
    if (text.empty() || session_.HasPassword(text)) return;
    auto& removed = session_.removedPasswords_;
    auto found = std::find_if(removed.begin(), removed.end(),
                              [&](const auto& entry) { return entry->Matches(text); });
    if (found != removed.end()) {
      // The same object comes back: tables opened with it share its context.
      session_.passwords_.push_back(std::move(*found));
      // The move left a null pointer in this slot. It has to go before the next search, which
      // calls Matches through each entry.
      removed.erase(found);
      return;
    }
    // The entry joins the list only once its password is set, so a failure in between leaves the
    // list as it was.
    auto entry = std::make_unique<TDataPassword>(session_);
    entry->SetPassword(text);
    session_.passwords_.push_back(std::move(entry));
  }

  void RemovePassword(std::string_view text) override {
    auto& passwords = session_.passwords_;
    auto it = std::find_if(passwords.begin(), passwords.end(),
                           [&](const auto& entry) { return entry->Matches(text); });
    if (it == passwords.end()) return;
    // Parked instead of destroyed, so that AddPassword can bring the same object back later.
    session_.removedPasswords_.push_back(std::move(*it));
    passwords.erase(it);
  }

  void RemoveAllPasswords() override {
    auto& passwords = session_.passwords_;
    while (!passwords.empty()) {
      // Taken from the back, so no elements shift; A, B, C arrive in the removed list as C, B, A.
      session_.removedPasswords_.push_back(std::move(passwords.back()));
      passwords.pop_back();
    }
  }

  TDataDirectory& OpenDirectory(std::string_view name, std::string_view path, bool matchName,
                                bool, std::uint8_t flag) override {
    std::string dirPath;
    if (!IsMemoryDirectory(name)) {
      // A blank path means the current directory. Trimming serves only this test; the path itself
      // is passed on untrimmed. The view is used up within this one statement, so a temporary
      // string behind it lives long enough.
      dirPath = WithTrailingSeparator(TrimBlanks(path).empty()
                                          ? std::string_view(platform::GetCurrentDirectory())
                                          : path);
    } else {
      dirPath = WithTrailingSeparator(path);
    }
    // An open directory is shared by path. The first match gains a reference and is returned, and
    // the flag is then not used. Without matchName it may carry another name than the one asked
    // for.
    for (const auto& directory : session_.directories_) {
      if (!SamePath(directory->Path(), dirPath)) continue;
      if (matchName && !SameName(directory->Name(), name)) continue;
      directory->AddReference();
      return *directory;
    }
    return session_.AddDirectory(std::make_unique<TDataDirectory>(session_, dirPath, name),
                                 flag);
  }

  std::unique_ptr<IDirectoryStore> MakeDirectoryStore(TDataDirectory& directory) override {
    return std::make_unique<TLocalDirectoryStore>(directory);
  }

  std::string AddressText() const override { return std::string(); }

  // A local session has no server: the request is named in the error.
  TRemoteReply Exchange(const TRemoteRequest& request) override {
    TErrorContext context;
    context.DetailText = TDataEngine::GetRequestName(request.Code);
    // A code without a known name is shown as its number, so the error text still identifies the
    // request.
    if (context.DetailText.empty()) context.DetailText = std::to_string(request.Code);
    // Nothing is returned after this call, so it has to leave by an exception.
    session_.Engine().RaiseDataEngineError(KORVEL_REMOTECONNECT, context);
  }

 private:
  TDataSession& session_;
};

std::unique_ptr<ISessionHost> MakeLocalSessionHost(TDataSession& session) {
  return std::make_unique<TLocalSessionHost>(session);
}

}  // namespace korvel
