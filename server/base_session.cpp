/*
 * Keeps a client's session state while connections come and go. AttachThread links session and
 * connection both ways and copies the connection's details; DetachThread fires the matching hook,
 * closes the connection and undoes the link, but leaves the user name and last address for a later
 * reconnect. A saved reply lets a repeated request be answered from memory. The methods take no
 * lock themselves.
 */
#include "server/base_session.h"

#include <random>

#include <stdexcept>

namespace korvel {

TBaseSession::TBaseSession(double now) : created_(now), lastChange_(now) {
  std::random_device device;
  for (std::uint8_t& byte : token_) byte = static_cast<std::uint8_t>(device());
}

bool TBaseSession::TokenMatches(const std::optional<wire::TReconnectToken>& token) const {
  if (!token.has_value()) return false;
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < token->size(); ++i) difference |= (*token)[i] ^ token_[i];
  return difference == 0;
}

void TBaseSession::AttachThread(TSessionConnection& thread, double now) {
  thread_ = &thread;
  thread.SetSession(this);
  remoteAddress_ = thread.RemoteAddress();
  lastAddress_ = remoteAddress_;
  clientName_ = thread.ClientName();
  processId_ = thread.ProcessId();
  encrypted_ = thread.Encrypted();
  lastChange_ = now;
}

void TBaseSession::DetachThread(double now) {
  if (userName_.empty()) {
    DoLogout();
  } else if (thread_ != nullptr) {
    DoDisconnect();
  } else {
    return;
  }
  // DoLogout also fires for a session that has neither user nor connection, so the pointer needs
  // this second check.
  if (thread_ == nullptr) return;
  thread_->CloseConnection();
  lastChange_ = now;
  thread_->SetSession(nullptr);
  remoteAddress_.clear();
  encrypted_ = false;
  thread_ = nullptr;
}

void TBaseSession::SaveReply(const wire::TRequestTrailer& trailer,
                             std::span<const std::uint8_t> frame) {
  // A reply of exactly 1048576 bytes is still kept; one byte more clears the saved pair, the
  // earlier reply included.
  if (frame.size() > kMaxSavedReply) {
    savedTrailer_.reset();
    savedReply_.clear();
    return;
  }
  savedTrailer_ = trailer;
  savedReply_.assign(frame.begin(), frame.end());
}

bool TBaseSession::SavedReplyFor(const wire::TRequestTrailer& trailer,
                                 std::vector<std::uint8_t>& frame) const {
  // Sequence and token must both match; a sequence number alone could belong to another client's
  // request.
  if (!savedTrailer_ || savedTrailer_->Sequence != trailer.Sequence ||
      savedTrailer_->Token != trailer.Token) {
    return false;
  }
  frame = savedReply_;
  return true;
}

void TBaseSession::CheckInvariants() const {
  if (holdsUserConnection_ && (userName_.empty() || thread_ == nullptr)) {
    throw std::logic_error("session: 3: a user connection held without a logged-in connection");
  }
  if (thread_ == nullptr) {
    if (!remoteAddress_.empty()) throw std::logic_error("session: 1: address without connection");
    return;
  }
  if (remoteAddress_ != thread_->RemoteAddress() || lastAddress_ != remoteAddress_) {
    throw std::logic_error("session: 1: address is not the connection's");
  }
  if (thread_->Session() != this) throw std::logic_error("session: 2: link is one-way");
}

}  // namespace korvel
