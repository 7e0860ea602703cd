// The cursor's remote seam: the client made and the check.

#include "cursor/core/cursor_remote_seam.h"

#include <stdexcept>
#include <string>

#include "cursor/remote/remote_cursor.h"

namespace korvel {

bool TCursorRemoteSeam::RemoteOpen() const { return remote_ && remote_->IsOpen(); }

void TCursorRemoteSeam::MakeClient(TDataDirectory& directory) {
  remote_ = std::make_shared<TRemoteCursor>(directory);
}

void TCursorRemoteSeam::CheckInvariants(bool remoteDirectory) const {
  if (remote_ && !remoteDirectory)
    throw std::logic_error("TCursorRemoteSeam: 1: a client on a local directory");
  if (remote_) remote_->CheckInvariants();
}

}  // namespace korvel
