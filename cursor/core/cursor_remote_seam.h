#pragma once

// TCursorRemoteSeam: what a cursor of a remote directory holds instead of a
// table — the client of its server cursor (TRemoteCursor, made with the
// cursor unless it only attaches) and the handle a statement's result
// cursor was given by the server. The requests themselves go through the
// face (cursor/core/cursor_remote_dispatch.cpp); this unit answers whether there
// is a client and whether its server cursor is open.
//
// TDataCursor is built on it: the accessors are the cursor's own names.
//
// Invariants (CheckInvariants):
//  1. A client only on a remote directory.
//  2. The client's own invariants hold.

#include <cstdint>
#include <memory>

namespace korvel {

class TDataDirectory;
class TRemoteCursor;

class TCursorRemoteSeam {
 public:
  std::int32_t RemoteHandle() const { return remoteHandle_; }
  void SetRemoteHandle(std::int32_t handle) { remoteHandle_ = handle; }
  // The client of the server cursor; null for a local or attach-only one.
  TRemoteCursor* RemoteClient() const { return remote_.get(); }
  // A client whose server cursor is open: its state answers for the table.
  bool RemoteOpen() const;

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants(bool remoteDirectory) const;

 protected:
  // The client for a remote directory's cursor (not an attach-only one).
  void MakeClient(TDataDirectory& directory);

 private:
  // shared_ptr so this header needs no complete type.
  std::int32_t remoteHandle_ = 0;
  std::shared_ptr<TRemoteCursor> remote_;
};

}  // namespace korvel
