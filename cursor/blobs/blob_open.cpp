// Opening and freeing the BLOB buffers of a cursor: OpenBlob (with the
// re-read of a record whose value another cursor replaced), LoadBlob,
// FreeBlob, GetOpenBlob and the whole-record forms.

#include <algorithm>
#include <cstring>

#include "cursor/blobs/blob_slots.h"
#include "cursor/blobs/cursor_blobs.h"
#include "cursor/core/cursor_table_side.h"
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

TRemoteCursor& TCursorBlobs::Remote(std::uint16_t requestCode) const {
  if (cursor_.RemoteClient() == nullptr) cursor_.RemoteRequest(requestCode);
  cursor_.CatchUpRemote();
  return *cursor_.RemoteClient();
}

TBlobBuffer& TCursorBlobs::GetOpenBlob(std::int32_t slot) {
  TCursorBlobList::TEntry* entry = list_.FindSlot(slot);
  if (entry == nullptr) cursor_.RaiseTableError(KORVEL_INVALIDBLOBHANDLE);
  return *entry->Buffer;
}

TBlobBuffer* TCursorBlobs::FindOpenBlob(std::int32_t fieldNumber, const std::uint8_t* record,
                                        bool byTableDef) {
  const FieldDescriptor field = blob_slots::BlobField(cursor_, fieldNumber, byTableDef);
  TCursorBlobList::TEntry* entry = list_.FindSlot(blob_slots::ReadFirst(field, record));
  return entry != nullptr ? entry->Buffer.get() : nullptr;
}

TBlobReadResult TCursorBlobs::LoadBlob(TBlobBuffer& buffer) {
  // A chain is read only where the table is: a remote cursor that got here
  // has no request for it.
  TDataTable& table = TableSideOf(cursor_).ChainFiles(REQUEST_OPENBLOB);
  const TBlobReadResult result = table.BlobFile().ReadBlobChain(&cursor_, buffer);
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
void LoadWholeBlob(TDataCursor& cursor, TCursorBlobs& blobs, TBlobBuffer& buffer,
                   const FieldDescriptor& field, std::uint8_t* record) {
  cursor.BeginReadLock();
  try {
    bool reread = false;
    int restarts = 0;
    for (;;) {
      const TBlobReadResult result = blobs.LoadBlob(buffer);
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

void TCursorBlobs::LoadWholeValue(TBlobBuffer& buffer, const FieldDescriptor& field,
                                  std::uint8_t* record) {
  LoadWholeBlob(cursor_, *this, buffer, field, record);
}

std::int32_t TCursorBlobs::OpenBlob(std::int32_t fieldNumber, std::uint8_t* record, bool noRequest,
                                    bool transient, bool byTableDef, std::uint8_t mode) {
  if (mode < TDataCursor::kBlobModeRead || mode > TDataCursor::kBlobModeAll)
    cursor_.RaiseTableError(KORVEL_INVALIDBLOBHANDLE);
  const FieldDescriptor field = blob_slots::BlobField(cursor_, fieldNumber, byTableDef);
  const std::int32_t slot = blob_slots::ReadFirst(field, record);
  TCursorBlobList& list = list_;
  if (slot < 0) {
    TCursorBlobList::TEntry* entry = list.FindSlot(slot);
    if (entry == nullptr) cursor_.RaiseTableError(KORVEL_INVALIDBLOBOFFSET);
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
    if (mode == TDataCursor::kBlobModeWrite) buffer.SetMode(TDataCursor::kBlobModeWrite);
    return buffer.Size();
  }
  if (list.Full()) cursor_.RaiseTableError(KORVEL_OPENBLOBLIMIT);

  TSafeObjectPtr<TBlobBuffer> buffer(new TBlobBuffer(&cursor_, cursor_.Engine()));
  buffer->SetField(field);
  buffer->SetReference({slot, blob_slots::ReadId(field, record)});
  buffer->SetRecordNumber(TDataCursor::GetRecordLink(record));
  buffer->SetMode(mode);
  buffer->SetTransient(transient);

  if (noRequest) {
    LoadWholeValue(*buffer, field, record);
  } else {
    // Where the value is read is the table side's: the chain here, or the
    // server's cursor.
    TableSideOf(cursor_).ReadBlobValue(*buffer, fieldNumber, field, record, mode, byTableDef);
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

void TCursorBlobs::FreeBlob(std::int32_t fieldNumber, std::uint8_t* record, bool byTableDef) {
  const FieldDescriptor field = blob_slots::BlobField(cursor_, fieldNumber, byTableDef);
  TCursorBlobList::TEntry* entry = list_.FindSlot(blob_slots::ReadFirst(field, record));
  if (entry == nullptr) cursor_.RaiseTableError(KORVEL_INVALIDBLOBHANDLE);
  TBlobBuffer& buffer = *entry->Buffer;
  if (buffer.RefCount() > 1) {
    buffer.ReleaseReference();
    return;
  }
  if (buffer.ServerHandle() > 0) {
    // A server's buffer stands behind this one and goes with it; the record
    // names it there.
    std::vector<std::uint8_t> image(record, record + cursor_.RecordSize());
    blob_slots::WriteFirst(field, image.data(), -buffer.ServerHandle());
    Remote(REQUEST_FREEBLOB).FreeBlob(static_cast<std::int16_t>(fieldNumber), image.data(),
                                      byTableDef);
  }
  const BlobReference reference = buffer.Reference();
  list_.Remove(buffer.Id());
  blob_slots::WriteReference(field, record, reference);
}

void TCursorBlobs::FreeAllBlobs(bool all, bool noRequest) {
  // A server cursor's buffers go with these; a closed one has none left.
  if (!noRequest && cursor_.RemoteOpen())
    Remote(REQUEST_FREEALLBLOBS).FreeAllBlobs(all);
  for (std::size_t i = list_.Count(); i-- > 0;) {
    const TBlobBuffer& buffer = *list_.At(i).Buffer;
    if (all || buffer.Transient()) list_.Remove(buffer.Id());
  }
}

void TCursorBlobs::FreeUnmodifiedBlobs(std::uint8_t* record) {
  blob_slots::ForEachBlobField(cursor_, false, [&](std::int32_t n, const FieldDescriptor& field) {
    const TCursorBlobList::TEntry* entry = list_.FindSlot(blob_slots::ReadFirst(field, record));
    if (entry != nullptr && (!entry->Buffer->Modified() || entry->Buffer->Transient()))
      FreeBlob(n, record, false);
  });
}

void TCursorBlobs::OpenAllBlobs(std::uint8_t* record, bool byTableDef) {
  blob_slots::ForEachBlobField(cursor_, byTableDef, [&](std::int32_t n, const FieldDescriptor&) {
    (void)OpenBlob(n, record, true, false, byTableDef, TDataCursor::kBlobModeAll);
  });
}

}  // namespace korvel
