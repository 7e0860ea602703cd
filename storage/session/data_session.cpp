/*
 * Keeps a session's settings, passwords, directories and handler slots, and passes the work that
 * differs between local and remote use to a replaceable host. The setters for flush, locking and
 * progress store a new value first and then notify the host. A request is built as a list of byte
 * strings, takes the request lock in SendRemoteRequest and goes through RemoteExchange to the
 * host. Directories live by reference count, from AddDirectory to the last CloseDirectory. The
 * connection object is made on first use, and its teardown comes first in the destructor.
 */
#include "storage/session/data_session.h"

#include <algorithm>
#include <exception>

#include "foundation/locale_collation.h"
#include "foundation/paths.h"
#include "platform/file.h"
#include "storage/engine/engine_error.h"
#include "storage/format/little_endian.h"
#include "storage/session/remote_session.h"
#include "storage/session/session_names.h"
#include "wire/frame.h"

namespace korvel {

using session_names::SameName;
using session_names::ShortText;
using session_names::TrimBlanks;
using session_names::WithTrailingSeparator;

// Stored as four little-endian bytes; the cast to unsigned keeps the bit pattern, so -1 becomes FF
// FF FF FF.
void TRemoteRequest::AddInt32(std::int32_t value) {
  std::vector<std::uint8_t> bytes(4);
  le::Store32(bytes.data(), static_cast<std::uint32_t>(value));
  Params.push_back(std::move(bytes));
}

void TRemoteRequest::AddInt16(std::uint16_t value) {
  std::vector<std::uint8_t> bytes(2);
  le::Store16(bytes.data(), value);
  Params.push_back(std::move(bytes));
}

// The first host is a local one to match the initial sessionType_; SetSessionType replaces both
// together.
TDataSession::TDataSession(TDataEngine& engine)
    : TDataSessionBase(engine), host_(MakeLocalSessionHost(*this)) {
  requestLock_ = AllocLock();
  InitLock(requestLock_);
}

TDataSession::~TDataSession() {
  // The ping thread takes the request lock: it ends before anything else.
  remote_.reset();
  // Directories first: their tables may still write with a cipher context
  // of a password entry, and release their locks in the lock file.
  while (!directories_.empty()) {
    // Taken out of the list before it is destroyed, so whatever runs during its destruction finds
    // only directories that are still whole. The newest goes first.
    std::unique_ptr<TDataDirectory> last = std::move(directories_.back());
    directories_.pop_back();
    last.reset();
  }
  removedPasswords_.clear();
  passwords_.clear();
  FreeLock(requestLock_);
  requestLock_ = nullptr;
  attached_.reset();
}

// ---------------------------------------------------------------------------
// Settings

void TDataSession::SetPrivateDir(std::string_view path) {
  // A path of blanks alone counts as none, which puts GetPrivateDir back on the current directory.
  if (TrimBlanks(path).empty()) {
    privateDir_.clear();
    return;
  }
  std::string value = ShortText(WithTrailingSeparator(path));
  if (value != privateDir_) privateDir_ = std::move(value);
}

// The fallback is worked out at each call, so it follows a later change of the current directory.
std::string TDataSession::GetPrivateDir() const {
  if (!privateDir_.empty()) return privateDir_;
  return WithTrailingSeparator(platform::GetCurrentDirectory());
}

std::uint8_t TDataSession::GetProgressStep() const {
  // Whole division: 20 steps give 5, 3 steps give 33, and more than 100 steps give 0. The test for
  // 0 also keeps the division defined.
  return progressSteps_ == 0 ? 100 : static_cast<std::uint8_t>(100 / progressSteps_);
}

// Called once the new value is in its field, so a host that reads the session sees it. The setters
// return early on an equal value, so setting the same value again does not reach the host.
void TDataSession::SettingChanged() {
  host_->SettingsChanged();
}

void TDataSession::SetProgressSteps(std::uint16_t steps) {
  if (steps == progressSteps_) return;
  progressSteps_ = steps;
  SettingChanged();
}

void TDataSession::SetForceBufferFlush(bool on) {
  if (on == forceBufferFlush_) return;
  forceBufferFlush_ = on;
  SettingChanged();
}

void TDataSession::SetStrictChangeDetection(bool on) {
  if (on == strictChangeDetection_) return;
  strictChangeDetection_ = on;
  SettingChanged();
}

void TDataSession::SetLockRetryCount(std::uint8_t count) {
  if (count == lockRetryCount_) return;
  lockRetryCount_ = count;
  SettingChanged();
}

void TDataSession::SetLockWaitTime(std::uint16_t ms) {
  if (ms == lockWaitTime_) return;
  lockWaitTime_ = ms;
  SettingChanged();
}

void TDataSession::SetLockProtocol(std::uint8_t protocol) {
  if (protocol == lockProtocol_) return;
  lockProtocol_ = protocol;
  SettingChanged();
}

void TDataSession::SetSessionType(std::uint8_t type) {
  // While connected the call is ignored without an error. Any type other than kSessionLocal gets
  // the remote host, in step with IsRemote.
  if (type == sessionType_ || connected_) return;
  sessionType_ = type;
  host_ = type == kSessionLocal ? MakeLocalSessionHost(*this) : MakeRemoteSessionHost(*this);
}

void TDataSession::SetRemoteEncryption(bool on) {
  if (on != remoteEncryption_ && !connected_) remoteEncryption_ = on;
}

void TDataSession::SetRemoteEncryptionPassword(std::string_view password) {
  // Shortened before the comparison, because the stored value is in that form too.
  const std::string value = ShortText(password);
  if (value != remoteEncryptionPassword_ && !connected_) remoteEncryptionPassword_ = value;
}

void TDataSession::SetRemoteHost(std::string_view host) { remoteHost_ = ShortText(host); }

void TDataSession::SetRemoteService(std::string_view service) {
  remoteService_ = ShortText(service);
}

void TDataSession::SetRemoteUser(std::string_view user) { remoteUser_ = ShortText(user); }

void TDataSession::SetRemotePassword(std::string_view password) {
  remotePassword_ = ShortText(password);
}

void TDataSession::SetRemotePing(bool on) {
  if (on == remotePing_) return;
  remotePing_ = on;
  // Before login only the flag is kept; there is no ping to start or stop yet.
  if (!remote_ || !LoggedIn()) return;
  if (on) {
    remote_->StartPing();
  } else {
    remote_->StopPing();
  }
}

void TDataSession::SetRemotePingInterval(std::uint16_t seconds) {
  if (seconds == remotePingInterval_) return;
  remotePingInterval_ = seconds;
  // Without a running ping the stored interval is enough.
  if (remote_ && remote_->PingRunning()) {
    remote_->StopPing();
    remote_->StartPing();
  }
}

void TDataSession::SetRemoteAddress(std::string_view address) {
  remoteAddress_ = ShortText(address);
}

// ---------------------------------------------------------------------------
// Passwords

void TDataSession::AddPassword(std::string_view text) { host_->AddPassword(text); }

void TDataSession::RemovePassword(std::string_view text) { host_->RemovePassword(text); }

void TDataSession::RemoveAllPasswords() { host_->RemoveAllPasswords(); }

// Searches the current entries only, not removedPasswords_. The session keeps ownership of the
// entry returned.
TDataPassword* TDataSession::FindPassword(std::string_view text) const {
  for (const auto& entry : passwords_) {
    if (entry->Matches(text)) return entry.get();
  }
  return nullptr;
}

TDataPassword* TDataSession::FindPasswordByCheckBlock(const TCheckBlock& block) const {
  for (const auto& entry : passwords_) {
    if (entry->CheckBlock(block)) return entry.get();
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Directories

TDataDirectory* TDataSession::FindDirectoryByName(std::string_view name) const {
  for (const auto& directory : directories_) {
    if (SameName(directory->Name(), name)) return directory.get();
  }
  return nullptr;
}

// Takes ownership and counts the opener's reference, without which CloseDirectory would see a
// count of 0 and ignore the directory. The returned reference outlives growth of the list, since
// the list holds pointers.
TDataDirectory& TDataSession::AddDirectory(std::unique_ptr<TDataDirectory> directory,
                                           std::uint8_t flag) {
  directory->AddReference();
  directory->SetKeepTablesOpen(flag);
  directories_.push_back(std::move(directory));
  return *directories_.back();
}

TDataDirectory& TDataSession::OpenDirectory(std::string_view name, std::string_view path,
                                            bool matchName, bool serverSide, std::uint8_t flag) {
  return host_->OpenDirectory(name, path, matchName, serverSide, flag);
}

void TDataSession::CloseDirectory(TDataDirectory* directory, bool noRequest) {
  // Only addresses are compared here; the directory itself is not read until it has been found in
  // the list.
  auto it = std::find_if(directories_.begin(), directories_.end(),
                         [&](const auto& entry) { return entry.get() == directory; });
  if (it == directories_.end() || directory->RefCount() == 0) return;
  // After two opens the first close brings the count from 2 to 1 and ends here; the second brings
  // it to 0 and goes on.
  if (directory->ReleaseReference() > 0) return;
  // The directory is still listed during this call, and the iterator is used again below, so
  // Closed must not add or remove directories of this session.
  directory->Closed(noRequest);
  // Moved out first, so the directory is destroyed on return, when the list no longer has a slot
  // for it.
  std::unique_ptr<TDataDirectory> doomed = std::move(*it);
  directories_.erase(it);
}

// ---------------------------------------------------------------------------
// Modes and handlers

std::string TDataSession::GetRemoteAddressText() const {
  return host_->AddressText();
}

bool TDataSession::IsServerClientSession() const {
  return Engine().ServerEngine() && !TriggerMode();
}

void TDataSession::SetTriggerMode(bool on) {
  // Entering twice must not save again: a handler installed during trigger mode would overwrite
  // the one to be put back.
  if (on == TriggerMode()) return;
  if (on) {
    savedPasswordHandler_ = passwordHandler_;
  } else {
    passwordHandler_ = savedPasswordHandler_;
    savedPasswordHandler_ = {};
  }
  TDataSessionBase::SetTriggerMode(on);
}

bool TDataSession::DoPassword() {
  if (!passwordHandler_.Installed()) return false;
  return passwordHandler_(*this);
}

void TDataSession::DoServerProcedure(const std::string& procedureName,
                                     std::span<const std::uint8_t> params,
                                     TProcedureResult& result) {
  // Cleared first, so a result object used before carries nothing over into this call.
  result = TProcedureResult{};
  Engine().DoServerProcedure(*this, procedureName, params, result);
}

void TDataSession::GetDatabasePath(const std::string& name, std::string& path) {
  if (!databasePath_.Installed()) return;
  databasePath_(name, path);
  // The cut applies only to a handler's answer; without a handler even a longer path stays as the
  // caller gave it.
  if (path.size() > 255) path.resize(255);
}

void TDataSession::GetUserDatabaseRights(const std::string& name, std::uint32_t& rights) {
  if (databaseRights_.Installed()) databaseRights_(name, rights);
}

void TDataSession::CheckUserRight(TDataDirectory& directory, std::uint32_t right, bool& granted) {
  if (databaseRightCheck_.Installed()) databaseRightCheck_(directory, right, granted);
}

// ---------------------------------------------------------------------------
// Remote requests

TRemoteReply TDataSession::SendRemoteRequest(const TRemoteRequest& request) {
  // The guard spans sending and reading the reply, so another thread, such as the ping, cannot
  // come between them. It also gives the lock back when the exchange throws.
  TLockGuard guard(requestLock_);
  return RemoteExchange(request);
}

// The values are positional: two flag bytes, the retry count in one byte, the wait time in two,
// the protocol in one and the steps in two. Their order and widths have to match what the receiver
// reads.
void TDataSession::SendSessionParams() {
  TRemoteRequest request;
  request.Code = REQUEST_SESSIONPARAMS;
  request.AddByte(forceBufferFlush_ ? 1 : 0);
  request.AddByte(strictChangeDetection_ ? 1 : 0);
  request.AddByte(lockRetryCount_);
  request.AddInt16(lockWaitTime_);
  request.AddByte(lockProtocol_);
  request.AddInt16(progressSteps_);
  (void)SendRemoteRequest(request);
}

// Takes no lock itself; the caller holds the request lock, as SendRemoteRequest does.
TRemoteReply TDataSession::RemoteExchange(const TRemoteRequest& request) {
  return host_->Exchange(request);
}

// The lock is held for the sending only. Other requests may go out before the claim, which is why
// the caller gets a ticket to name its reply.
std::uint64_t TDataSession::SendRemoteRequestAhead(const TRemoteRequest& request) {
  TLockGuard guard(requestLock_);
  return host_->SendAhead(request);
}

std::optional<TRemoteReply> TDataSession::ClaimRemoteReply(std::uint64_t ticket) {
  TLockGuard guard(requestLock_);
  return host_->ClaimAhead(ticket);
}

void TDataSession::DropRemoteReply(std::uint64_t ticket) {
  TLockGuard guard(requestLock_);
  host_->DropAhead(ticket);
}

// These three defaults serve a host that cannot send ahead: ticket 0 says nothing went, a claim
// yields no reply, and the caller falls back to an ordinary request.
std::uint64_t ISessionHost::SendAhead(const TRemoteRequest&) { return 0; }

std::optional<TRemoteReply> ISessionHost::ClaimAhead(std::uint64_t) { return std::nullopt; }

void ISessionHost::DropAhead(std::uint64_t) {}

// ---------------------------------------------------------------------------
// The remote connection

TRemoteConnection& TDataSession::RemoteConnection() {
  // Made here on demand; disconnecting, closing and removing a sink test remote_ instead, so they
  // do not create a connection just to end it.
  if (!remote_) remote_ = std::make_unique<TRemoteConnection>(*this);
  return *remote_;
}

void TDataSession::ConnectRemote() { RemoteConnection().Connect(); }

void TDataSession::LoginRemote() { RemoteConnection().Login(); }

void TDataSession::DisconnectRemote() noexcept {
  if (remote_) remote_->Logout();
}

void TDataSession::CloseConnection() noexcept {
  if (remote_) remote_->CloseConnection();
}

void TDataSession::EnsureConnected() { RemoteConnection().EnsureConnected(); }

void TDataSession::Reconnect() { RemoteConnection().Reconnect(); }

void TDataSession::PushCallbackSink(IRemoteCallbackSink* sink) {
  RemoteConnection().PushSink(sink);
}

void TDataSession::PopCallbackSink(IRemoteCallbackSink* sink) {
  if (remote_) remote_->PopSink(sink);
}

void TDataSession::SetCallbackThread(TServerThread* thread) {
  void* data = static_cast<void*>(thread);
  const auto point = [data](auto& slot) {
    // Only the data pointer changes, the handler function stays. A slot without a handler is left
    // as it is.
    if (slot.Installed()) slot.Data = data;
  };
  // A handler slot added to the class needs its line here as well, or its handler would go on
  // receiving the previous thread.
  point(remoteLogin_);
  point(remoteReconnect_);
  point(remoteTimeoutHandler_);
  point(remoteSendProgress_);
  point(remoteReceiveProgress_);
  point(remoteTrace_);
  point(databasePath_);
  point(databaseRights_);
  point(databaseRightCheck_);
  point(procedureProgress_);
  // In trigger mode the live password handler is the saved one.
  point(TriggerMode() ? savedPasswordHandler_ : passwordHandler_);
  for (const auto& directory : directories_) directory->SetCallbackThread(thread);
}

// The factory captures nothing and receives the engine at each call; the new session passes to the
// caller as its owner.
void InstallSessionFactory(TDataEngine& engine) {
  engine.SetSessionFactory(
      [](TDataEngine& owner) -> std::unique_ptr<TDataSessionBase> {
        return std::make_unique<TDataSession>(owner);
      });
}

}  // namespace korvel
