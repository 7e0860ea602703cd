#pragma once

// Where a session's work is done: in this process, on directories of this
// machine (TLocalSessionHost, local_session_host.cpp), or on a database
// server, every operation a request (TRemoteSessionHost,
// remote_session_host.cpp). TDataSession keeps its public face and the
// state both sides share (settings, handlers, the directory list, the
// password list of a local session) and forwards to its host what each
// side does its own way; the host is made when the session type is set
// (a new session is local), so that no method of the session asks which
// side it is on. A host also makes the store of each directory the
// session opens (directory_store.h).
//
// Invariants:
//  1. A session has exactly one host, of its session type.
//  2. A directory's store is made by the host of the session when the
//     directory is made, and stays with the directory.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

class IDirectoryStore;
class TDataDirectory;
class TDataSession;
struct TRemoteReply;
struct TRemoteRequest;

class ISessionHost {
 public:
  virtual ~ISessionHost() = default;

  // A setting the lock, flush or progress code reads changed.
  virtual void SettingsChanged() = 0;
  // The table passwords the user gave (see TDataSession).
  virtual void AddPassword(std::string_view text) = 0;
  virtual void RemovePassword(std::string_view text) = 0;
  virtual void RemoveAllPasswords() = 0;
  // See TDataSession::OpenDirectory.
  virtual TDataDirectory& OpenDirectory(std::string_view name, std::string_view path,
                                        bool matchName, bool serverSide, std::uint8_t flag) = 0;
  // The store of a directory being made.
  virtual std::unique_ptr<IDirectoryStore> MakeDirectoryStore(TDataDirectory& directory) = 0;
  // The server's host name, else its address; empty without a server.
  virtual std::string AddressText() const = 0;
  // One request and its reply; the request lock is held by the caller.
  virtual TRemoteReply Exchange(const TRemoteRequest& request) = 0;
  // A request sent before its reply is wanted (TRemoteConnection::SendAhead);
  // a side without a connection sends none (0). The request lock is held.
  virtual std::uint64_t SendAhead(const TRemoteRequest& request);
  virtual std::optional<TRemoteReply> ClaimAhead(std::uint64_t ticket);
  virtual void DropAhead(std::uint64_t ticket);
};

std::unique_ptr<ISessionHost> MakeLocalSessionHost(TDataSession& session);
std::unique_ptr<ISessionHost> MakeRemoteSessionHost(TDataSession& session);

}  // namespace korvel
