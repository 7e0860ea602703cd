// Opening and freeing the BLOB buffers of a cursor: OpenBlob (with the
// re-read of a record whose value another cursor replaced), LoadBlob,
// FreeBlob, GetOpenBlob and the whole-record forms.

#include <algorithm>
#include <cstring>

#include "cursor/blobs/blob_buffer_list.h"
#include "cursor/blobs/blob_slots.h"
#include "cursor/core/data_cursor.h"
#include "cursor/remote/remote_cursor.h"
#include "storage/engine/request_codes.h"
#include "storage/table/data_file.h"

namespace korvel {

namespace {

// A chain read that keeps finding the table changed under it gives up
// rather than loop: the read access should have stopped other writers.
constexpr int kMaxBlobReadRestarts = 8;

}  // namespace

TCursorBlobList& TDataCursor::BlobList() const {
  if (!blobList_) blobList_ = std::make_shared<TCursorBlobList>(const_cast<TDataCursor&>(*this),
                                                                kMaxOpenBlobs);
  return *blobList_;
}

std::size_t TDataCursor::OpenBlobCount() const { return blobList_ ? blobList_->Count() : 0; }

void TDataCursor::CheckBlobInvariants() const {
  if (blobList_) blobList_->CheckInvariants();
}

TBlobBuffer& TDataCursor::GetOpenBlob(std::int32_t slot) const {
  TCursorBlobList::TEntry* entry = blobList_ ? blobList_->FindSlot(slot) : nullptr;
  if (entry == nullptr) RaiseTableError(KORVEL_INVALIDBLOBHANDLE);
  return *entry->Buffer;
}

TBlobBuffer* TDataCursor::FindOpenBlob(std::int32_t fieldNumber, const std::uint8_t* record,
                                       bool byTableDef) const {
  const FieldDescriptor field = blob_slots::BlobField(*this, fieldNumber, byTableDef);
  TCursorBlobList::TEntry* entry =
      blobList_ ? blobList_->FindSlot(blob_slots::ReadFirst(field, record)) : nullptr;
  return entry != nullptr ? entry->Buffer.get() : nullptr;
}

TBlobReadResult TDataCursor::LoadBlob(TBlobBuffer& buffer) {
  if (IsRemote()) RemoteRequest(REQUEST_OPENBLOB);
  const TBlobReadResult result = OpenTable().BlobFile().ReadBlobChain(this, buffer);
  // A stored value is never empty (an empty one has no chain), so a chain
  // whose first block reads empty was freed since the record was read:
  // the record must be read again, as for a replaced chain.
  if (result == TBlobReadResult::Done && buffer.FirstBlock() != 0 && buffer.Size() == 0)
    return TBlobReadResult::BlobChanged;
  return result;
}

namespace {

// The field's stored reference in the record as it now stands in the data
// file. 8708 when the record was deleted or its slot holds another record.
BlobReference ReadCurrentReference(TDataCursor& cursor, const FieldDescriptor& field,
                                   const std::uint8_t* record) {
  TDataTable& table = *cursor.Table();
  const std::int32_t physical = TDataCursor::GetRecordLink(record);
  if (physical < 1 || physical > table.GetPhysicalRecordCount())
    cursor.RaiseTableError(KORVEL_KEYORRECDELETED);
  TRecord* fresh = nullptr;
  for (int attempt = 0; !cursor.FetchRecord(physical, false, fresh); ++attempt) {
    if (attempt >= kMaxBlobReadRestarts) cursor.RaiseTableError(KORVEL_MEMOCORRUPT);
    cursor.ForceRefresh();
  }
  BlobReference reference;
  const bool gone = !IsLiveRecordStatus(fresh->GetStatus()) ||
                    fresh->GetRecordID() != TDataCursor::GetRecordID(record) ||
                    fresh->DataSize() < static_cast<std::int32_t>(field.Offset + 1 +
                                                                  kBlobReferenceSize);
  if (!gone) {
    reference.FirstBlock = blob_slots::ReadFirst(field, fresh->Data());
    reference.BlobID = blob_slots::ReadId(field, fresh->Data());
  }
  cursor.ReleaseRecordBuffer(fresh);
  if (gone) cursor.RaiseTableError(KORVEL_KEYORRECDELETED);
  // A stored record never holds a handle.
  if (reference.FirstBlock < 0) cursor.RaiseTableError(KORVEL_MEMOCORRUPT);
  return reference;
}

// A buffer's value from its chain, under the table's read access; a chain
// of another value has the record read again, once.
void LoadWholeBlob(TDataCursor& cursor, TBlobBuffer& buffer, const FieldDescriptor& field,
                   std::uint8_t* record) {
  cursor.BeginReadLock();
  try {
    bool reread = false;
    int restarts = 0;
    for (;;) {
      const TBlobReadResult result = cursor.LoadBlob(buffer);
      if (result == TBlobReadResult::Done) break;
      if (result == TBlobReadResult::TableChanged) {
        if (++restarts > kMaxBlobReadRestarts) cursor.RaiseTableError(KORVEL_MEMOCORRUPT);
        cursor.ForceRefresh();
        continue;
      }
      // The chain carries another value: the record was changed (or
      // deleted) since the caller read it. Once only.
      if (reread) cursor.RaiseTableError(KORVEL_MEMOCORRUPT);
      reread = true;
      const BlobReference fresh = ReadCurrentReference(cursor, field, record);
      blob_slots::WriteReference(field, record, fresh);
      buffer.SetReference(fresh);
    }
  } catch (...) {
    cursor.EndReadLock();
    throw;
  }
  cursor.EndReadLock();
}

}  // namespace

std::int32_t TDataCursor::OpenBlob(std::int32_t fieldNumber, std::uint8_t* record, bool noRequest,
                                   bool transient, bool byTableDef, std::uint8_t mode) {
  if (mode < kBlobModeRead || mode > kBlobModeAll) RaiseTableError(KORVEL_INVALIDBLOBHANDLE);
  const FieldDescriptor field = blob_slots::BlobField(*this, fieldNumber, byTableDef);
  const std::int32_t slot = blob_slots::ReadFirst(field, record);
  TCursorBlobList& list = BlobList();
  if (slot < 0) {
    TCursorBlobList::TEntry* entry = list.FindSlot(slot);
    if (entry == nullptr) RaiseTableError(KORVEL_INVALIDBLOBOFFSET);
    TBlobBuffer& buffer = *entry->Buffer;
    // A lasting open takes a transient buffer over (the transient opener
    // never frees it), so that freeing the transient buffers at the next
    // record change cannot pull it from under this opener.
    if (buffer.Transient() && !transient) {
      buffer.SetTransient(false);
    } else {
      buffer.AddReference();
    }
    // A write after an earlier read-mode open must not be lost.
    if (mode == kBlobModeWrite) buffer.SetMode(kBlobModeWrite);
    return buffer.Size();
  }
  if (list.Full()) RaiseTableError(KORVEL_OPENBLOBLIMIT);

  TSafeObjectPtr<TBlobBuffer> buffer(new TBlobBuffer(this, Engine()));
  buffer->SetField(field);
  buffer->SetReference({slot, blob_slots::ReadId(field, record)});
  buffer->SetRecordNumber(GetRecordLink(record));
  buffer->SetMode(mode);
  buffer->SetTransient(transient);

  if (IsRemote() && !noRequest) {
    // The server's cursor opens its own buffer and sends the whole value;
    // its reply record names that buffer, which this one stands for. The
    // caller's record keeps the stored reference until this buffer is in.
    std::vector<std::uint8_t> image(record, record + recordSize_);
    const std::vector<std::uint8_t> value = Remote(REQUEST_OPENBLOB)
        .OpenBlob(static_cast<std::int16_t>(fieldNumber), image.data(), mode, byTableDef);
    const std::int32_t serverSlot = blob_slots::ReadFirst(field, image.data());
    if (serverSlot >= 0) RaiseTableError(KORVEL_INVALIDBLOBHANDLE);
    buffer->SetServerHandle(-serverSlot);
    buffer->SetValue(value);
  } else {
    LoadWholeBlob(*this, *buffer, field, record);
  }

  buffer->SetModified(false);
  buffer->AddReference();
  // The value as read is the previous value (cancel and the full-text
  // index compare against it).
  buffer->SaveOriginal();
  TBlobBuffer& added = *list.Add(std::move(buffer)).Buffer;
  blob_slots::WriteFirst(field, record, TCursorBlobList::SlotOf(added));
  blob_slots::SetHasValue(field, record, added.Size() > 0);
  return added.Size();
}

void TDataCursor::FreeBlob(std::int32_t fieldNumber, std::uint8_t* record, bool request,
                           bool byTableDef) {
  (void)request;  // travels with the remote request
  const FieldDescriptor field = blob_slots::BlobField(*this, fieldNumber, byTableDef);
  TCursorBlobList::TEntry* entry =
      blobList_ ? blobList_->FindSlot(blob_slots::ReadFirst(field, record)) : nullptr;
  if (entry == nullptr) RaiseTableError(KORVEL_INVALIDBLOBHANDLE);
  TBlobBuffer& buffer = *entry->Buffer;
  if (buffer.RefCount() > 1) {
    buffer.ReleaseReference();
    return;
  }
  if (IsRemote() && buffer.ServerHandle() > 0) {
    // The server's buffer goes with this one; the record names it there.
    std::vector<std::uint8_t> image(record, record + recordSize_);
    blob_slots::WriteFirst(field, image.data(), -buffer.ServerHandle());
    Remote(REQUEST_FREEBLOB).FreeBlob(static_cast<std::int16_t>(fieldNumber), image.data(),
                                      byTableDef);
  }
  const BlobReference reference = buffer.Reference();
  blobList_->Remove(buffer.Id());
  blob_slots::WriteReference(field, record, reference);
}

void TDataCursor::FreeAllBlobs(bool all, bool noRequest) {
  // A closed server cursor has no buffers left to free.
  if (IsRemote() && !noRequest && RemoteOpen()) Remote(REQUEST_FREEALLBLOBS).FreeAllBlobs(all);
  if (!blobList_) return;
  for (std::size_t i = blobList_->Count(); i-- > 0;) {
    const TBlobBuffer& buffer = *blobList_->At(i).Buffer;
    if (all || buffer.Transient()) blobList_->Remove(buffer.Id());
  }
}

void TDataCursor::FreeUnmodifiedBlobs(std::uint8_t* record) {
  if (!blobList_) return;
  blob_slots::ForEachBlobField(*this, false, [&](std::int32_t n, const FieldDescriptor& field) {
    const TCursorBlobList::TEntry* entry = blobList_->FindSlot(blob_slots::ReadFirst(field, record));
    if (entry != nullptr && (!entry->Buffer->Modified() || entry->Buffer->Transient()))
      FreeBlob(n, record, true, false);
  });
}

void TDataCursor::OpenAllBlobs(std::uint8_t* record, bool byTableDef) {
  blob_slots::ForEachBlobField(*this, byTableDef, [&](std::int32_t n, const FieldDescriptor&) {
    (void)OpenBlob(n, record, true, false, byTableDef, kBlobModeAll);
  });
}

}  // namespace korvel
