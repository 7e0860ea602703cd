// The BLOB buffers of a remote cursor around a record write. Each buffer of
// this cursor stands for one buffer of the server's cursor (its server
// handle) and holds the whole value, so reads and writes of bytes stay
// here; a write of the record carries the modified values to the server's
// buffers, which the server's cursor then posts as a local one does.

#include <cstring>

#include "cursor/blobs/blob_buffer_list.h"
#include "cursor/blobs/blob_slots.h"
#include "cursor/core/data_cursor.h"
#include "cursor/remote/remote_cursor.h"
#include "storage/engine/engine_error.h"
#include "storage/engine/request_codes.h"

namespace korvel {

std::vector<std::uint8_t> TDataCursor::OpenRemoteBlob(std::int32_t fieldNumber, std::uint8_t* image,
                                                      std::uint8_t mode, bool byTableDef,
                                                      std::optional<BlobReference>& stored) {
  TRemoteCursor& remote = Remote(REQUEST_OPENBLOB);
  TRemoteCursor::TBlobOpened opened;
  std::vector<std::uint8_t> value;
  try {
    value = remote.OpenBlob(static_cast<std::int16_t>(fieldNumber), image, mode, byTableDef,
                            &opened);
  } catch (const EKORVELEngineError&) {
    // An error reply carries no state, but the server's cursor refreshed
    // its view before the open failed (the record it reads gone, say):
    // that view is taken over, as a local failed open leaves it.
    try {
      remote.Refresh();
      ApplyRemoteState();
    } catch (...) {
      // The open's own failure is the one to report.
    }
    throw;
  }
  if (opened.StateCame) ApplyRemoteState();
  stored.reset();
  if (opened.ReferenceCame) stored = BlobReference{opened.FirstBlock, opened.BlobID};
  return value;
}

std::vector<std::uint8_t> TDataCursor::RemoteWriteImage(
    const std::uint8_t* record, std::vector<TRemoteBlobValue>& values) const {
  std::vector<std::uint8_t> image(record, record + RecordSize());
  values.clear();
  if (OpenBlobCount() == 0) return image;
  blob_slots::ForEachBlobField(*this, false, [&](std::int32_t, const FieldDescriptor& field) {
    TCursorBlobList::TEntry* entry = BlobList().FindSlot(blob_slots::ReadFirst(field, record));
    if (entry == nullptr) return;
    const TBlobBuffer& buffer = *entry->Buffer;
    // A buffer the server never opened cannot be named to it: the stored
    // reference goes instead, as a local post puts it back.
    if (buffer.ServerHandle() <= 0) {
      blob_slots::WriteReference(field, image.data(), buffer.Reference());
      return;
    }
    blob_slots::WriteFirst(field, image.data(), -buffer.ServerHandle());
    if (!buffer.Modified() || buffer.Mode() == kBlobModeAll) return;
    values.push_back(
        {buffer.ServerHandle(), buffer.Transient(),
         std::span<const std::uint8_t>(buffer.Data(), static_cast<std::size_t>(buffer.Size()))});
  });
  return image;
}

void TDataCursor::RemoteBlobsPosted(const std::vector<TRemoteBlobValue>& values) {
  if (OpenBlobCount() == 0) return;
  TCursorBlobList& list = BlobList();
  for (std::size_t i = list.Count(); i-- > 0;) {
    TBlobBuffer& buffer = *list.At(i).Buffer;
    bool sent = false;
    for (const TRemoteBlobValue& value : values)
      sent = sent || value.Handle == buffer.ServerHandle();
    if (sent) {
      // What was posted is the value the next change is compared with.
      buffer.SetModified(false);
      buffer.SaveOriginal();
    }
    if (!buffer.Transient()) continue;
    // The server let go of the transient buffers it was sent; any other
    // transient buffer's twin is freed by name.
    if (!sent && buffer.ServerHandle() > 0 && RemoteOpen()) {
      const FieldDescriptor& field = buffer.Field();
      std::vector<std::uint8_t> image(RecordSize(), 0);
      blob_slots::WriteFirst(field, image.data(), -buffer.ServerHandle());
      RemoteClient()->FreeBlob(static_cast<std::int16_t>(field.Number), image.data(), true);
    }
    list.Remove(buffer.Id());
  }
}

ErrorCode TDataCursor::RemoteCloneCurRecord(std::uint8_t* buffer) {
  TRemoteCursor::TClone clone = Remote(REQUEST_CLONECURRECORD).CloneCurRecord();
  ApplyRemoteState();
  if (clone.Result != KORVEL_NONE || clone.Record.size() != RecordSize()) return clone.Result;
  // A caller that gives no buffer wants the position only: the copy's
  // buffers go again at once.
  std::vector<std::uint8_t> scratch;
  std::uint8_t* copy = buffer;
  if (copy == nullptr) {
    scratch.assign(RecordSize(), 0);
    copy = scratch.data();
  }
  std::memcpy(copy, clone.Record.data(), RecordSize());
  std::vector<std::int32_t> opened;
  std::size_t next = 0;
  bool fits = true;
  TCursorBlobList& list = BlobList();
  blob_slots::ForEachBlobField(*this, false, [&](std::int32_t n, const FieldDescriptor& field) {
    if (next >= clone.Blobs.size()) {
      fits = false;
      return;
    }
    const std::vector<std::uint8_t>& value = clone.Blobs[next++];
    const std::int32_t serverSlot = blob_slots::ReadFirst(field, copy);
    // A null value has no buffer on either side.
    if (serverSlot >= 0) {
      fits = fits && value.empty() && serverSlot == 0;
      return;
    }
    if (list.Full()) RaiseTableError(KORVEL_OPENBLOBLIMIT);
    // As a local copy's: a new value opened for writing, written whole.
    TSafeObjectPtr<TBlobBuffer> blob(new TBlobBuffer(this, Engine()));
    blob->SetField(field);
    blob->SetReference({0, 0});
    blob->SetRecordNumber(GetRecordLink(copy));
    blob->SetMode(kBlobModeWrite);
    blob->SetServerHandle(-serverSlot);
    blob->SaveOriginal();
    blob->SetValue(value);
    blob->SetModified(!value.empty());
    blob->AddReference();
    TBlobBuffer& added = *list.Add(std::move(blob)).Buffer;
    blob_slots::WriteFirst(field, copy, TCursorBlobList::SlotOf(added));
    blob_slots::WriteId(field, copy, 0);
    blob_slots::SetHasValue(field, copy, added.Size() > 0);
    opened.push_back(n);
  });
  if (!fits || next != clone.Blobs.size()) {
    RaiseTableError(KORVEL_UNCOMPRESS, "the copy's BLOB values do not match its record");
  }
  if (buffer == nullptr) {
    for (const std::int32_t n : opened) FreeBlob(n, copy, true, false);
  }
  return KORVEL_NONE;
}

}  // namespace korvel
