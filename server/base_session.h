#pragma once
// A session of the database server: the part of a client's state that
// outlives one connection. A session that logged in and lost its connection
// stays "dead" and can be taken over by a reconnect; one that never logged in
// goes with its connection.
//
// Invariants (CheckInvariants):
//  1. A session with a connection has that connection's remote address as
//     its remote and last address; a session without one has no remote
//     address.
//  2. The connection's session link points back at this session.
//  3. A user connection is held only while logged in and connected.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/safe_object.h"
#include "storage/engine/engine_hooks.h"
#include "wire/messages.h"

namespace korvel {

class TBaseSession;

// What a session sees of the connection it is attached to. The connection
// thread implements it; the server calls it under its session lock.
class TSessionConnection {
 public:
  virtual ~TSessionConnection() = default;
  virtual std::string RemoteAddress() const = 0;
  virtual std::string ClientName() const = 0;
  virtual std::int32_t ProcessId() const = 0;
  virtual bool Encrypted() const = 0;
  // Closes the socket so that the connection's thread ends; never blocks on
  // that thread.
  virtual void CloseConnection() = 0;
  virtual TBaseSession* Session() const = 0;
  virtual void SetSession(TBaseSession* session) = 0;
};

class TBaseSession : public TSafeObject {
 public:
  // Draws the session's reconnect token.
  explicit TBaseSession(double now);
  ~TBaseSession() override = default;

  bool IsConnected() const { return thread_ != nullptr; }
  // Links both ways and copies the connection's address, client name,
  // process id and encryption.
  void AttachThread(TSessionConnection& thread, double now);
  // Fires DoLogout for a session that never logged in, DoDisconnect for a
  // logged-in one that has a connection; then closes and unlinks the
  // connection.
  void DetachThread(double now);

  virtual void DoConnect() {}
  virtual void DoReconnect() {}
  virtual void DoLogin() {}
  virtual void DoLogout() {}
  virtual void DoDisconnect() {}

  TSessionConnection* Thread() const { return thread_; }
  double Created() const { return created_; }
  double LastChange() const { return lastChange_; }
  const std::string& UserName() const { return userName_; }
  void SetUserName(const std::string& name) { userName_ = name; }
  bool LoggedIn() const { return !userName_.empty(); }
  const std::string& RemoteAddress() const { return remoteAddress_; }
  const std::string& LastAddress() const { return lastAddress_; }
  const std::string& ClientName() const { return clientName_; }
  std::int32_t ProcessId() const { return processId_; }
  bool Encrypted() const { return encrypted_; }
  // One connection of the user is held for this session while it is
  // logged in and connected; set and cleared by the server under its
  // session lock, so each taken connection goes back exactly once.
  bool HoldsUserConnection() const { return holdsUserConnection_; }
  void SetHoldsUserConnection(bool on) { holdsUserConnection_ = on; }
  // Marks of the admin requests 1220/1230 for a session whose connection is
  // live: its own thread acts on them when it lets go.
  bool RemovePending() const { return removePending_.load(); }
  void SetRemovePending() { removePending_ = true; }

  // The reply to the last request answered for this session, kept so that a
  // request the client resends after a reconnect (same token and sequence
  // number) is answered again instead of done twice. Replies above
  // kMaxSavedReply are not kept (such a request is done again).
  void SaveReply(const wire::TRequestTrailer& trailer, std::span<const std::uint8_t> frame);
  [[nodiscard]] bool SavedReplyFor(const wire::TRequestTrailer& trailer,
                                   std::vector<std::uint8_t>& frame) const;
  static constexpr std::size_t kMaxSavedReply = 1u << 20;

  // The random token the connect reply handed out: a reconnect to this
  // session must return it (the values of the handshake travel in plain).
  const wire::TReconnectToken& Token() const { return token_; }
  // Compared without an early exit, so the time taken tells nothing.
  bool TokenMatches(const std::optional<wire::TReconnectToken>& token) const;

  void CheckInvariants() const;

 private:
  double created_;
  wire::TReconnectToken token_{};
  double lastChange_;
  TSessionConnection* thread_ = nullptr;
  std::string userName_;
  std::string remoteAddress_;
  std::string lastAddress_;
  std::string clientName_;
  std::int32_t processId_ = 0;
  bool encrypted_ = false;
  bool holdsUserConnection_ = false;
  std::atomic<bool> removePending_{false};
  std::optional<wire::TRequestTrailer> savedTrailer_;
  std::vector<std::uint8_t> savedReply_;
};

}  // namespace korvel
