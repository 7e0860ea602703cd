// The face of the record writes: a remote cursor's write goes to its
// server's cursor with the modified BLOB values, and the server's state is
// taken over; a local one runs the write unit (writes/record_writes.h).
// Cancel lets go of the edit's record lock.

#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/remote/remote_cursor.h"
#include "cursor/writes/record_writes.h"
#include "cursor/writes/write_locks.h"
#include "storage/engine/request_codes.h"
#include "storage/session/data_session.h"

namespace korvel {

void TDataCursor::AppendRecord(std::uint8_t* buffer, bool resync, bool keepRecordNumber,
                               bool keepAutoInc, bool skipUniqueChecks, bool computeHash) {
  TRecordWrites::RequireWritable(*this);
  if (IsRemote()) {
    // The server's cursor runs the write with its checks and handlers.
    // The new record becomes the current one, as a local append leaves it.
    // The modified BLOB values travel with it; the caller's record comes
    // back as the append left it, its open slots naming this cursor's
    // buffers as before.
    std::vector<TRemoteBlobValue> blobs;
    std::vector<std::uint8_t> image = RemoteWriteImage(buffer, blobs);
    Remote(REQUEST_APPENDRECORD).AppendRecord(image.data(), resync, CurrentRecord(), blobs);
    TDataCursor::SetRecordLink(buffer, GetRecordLink(image.data()));
    RemoteBlobsPosted(blobs);
    ApplyRemoteState();
    return;
  }
  OpenTable();
  TRecordWrites(*this).Append(buffer, resync, keepRecordNumber, keepAutoInc, skipUniqueChecks,
                              computeHash);
}

void TDataCursor::ModifyRecord(std::uint8_t* buffer, bool releaseLock, bool skipUniqueChecks,
                               bool resync) {
  TRecordWrites::RequireWritable(*this);
  if (IsRemote()) {
    const std::int32_t n = CurrentPhysicalRecord();
    std::vector<TRemoteBlobValue> blobs;
    std::vector<std::uint8_t> image = RemoteWriteImage(buffer, blobs);
    Remote(REQUEST_MODIFYRECORD).ModifyRecord(image.data(), releaseLock, resync, blobs);
    RemoteBlobsPosted(blobs);
    if (releaseLock && GetSession().LockProtocol() == kPessimisticLocking)
      remoteRecordLocks_.erase(n);
    ApplyRemoteState();
    return;
  }
  OpenTable();
  TRecordWrites(*this).Modify(buffer, releaseLock, skipUniqueChecks, resync);
}

void TDataCursor::DeleteRecord(const std::uint8_t* record, bool resync) {
  TRecordWrites::RequireWritable(*this);
  if (IsRemote()) {
    const std::int32_t n = CurrentPhysicalRecord();
    Remote(REQUEST_DELETERECORD).DeleteRecord(record, resync);
    remoteRecordLocks_.erase(n);  // the record's lock went with it
    // The server's cursor let go of its buffers, as a local delete does.
    if (OpenBlobCount() > 0) FreeAllBlobs(true, true);
    ApplyRemoteState();
    return;
  }
  OpenTable();
  TRecordWrites(*this).Delete(record, resync);
}

void TDataCursor::CancelRecord() {
  if (IsRemote()) {
    const std::int32_t n = CurrentPhysicalRecord();
    Remote(REQUEST_CANCELRECORD).CancelRecord();
    if (GetSession().LockProtocol() == kPessimisticLocking) remoteRecordLocks_.erase(n);
    ApplyRemoteState();
    return;
  }
  if (table_ == nullptr) return;
  const std::int32_t n = CurrentPhysicalRecord();
  if (GetSession().LockProtocol() == kPessimisticLocking && n > 0 && CursorLocks(*this) &&
      HoldsRecordLock(n)) {
    UnlockRecord(n, true);
  }
  ClearRecordBuffer(WorkRecord(0));
}

}  // namespace korvel
