// Writing BLOB buffers back when their record is posted: new BLOB ids,
// the chains written or freed, the stored references put back into the
// record, and the chain operations underneath.

#include "cursor/blobs/blob_slots.h"
#include "cursor/blobs/cursor_blobs.h"
#include "cursor/core/cursor_table_side.h"
#include "cursor/core/data_cursor.h"
#include "storage/engine/request_codes.h"

namespace korvel {

void TCursorBlobs::AssignNewBlobIds(std::uint8_t* record, bool byTableDef) {
  blob_slots::ForEachBlobField(
      cursor_, byTableDef, [&](std::int32_t, const FieldDescriptor& field) {
        TCursorBlobList::TEntry* entry = list_.FindSlot(blob_slots::ReadFirst(field, record));
        if (entry == nullptr) return;
        const TBlobBuffer& buffer = *entry->Buffer;
        if (!buffer.Modified() || buffer.Mode() == TDataCursor::kBlobModeAll) return;
        // Ids come from the table's counter: a remote cursor's server gives
        // them when it posts, and the buffers travel with the record.
        entry->PendingBlobID = TableSideOf(cursor_).ChainFiles(REQUEST_PUTBLOB).TakeNextBlobID();
        blob_slots::WriteId(field, record, entry->PendingBlobID);
      });
}

bool TCursorBlobs::SaveModifiedBlobs() {
  std::vector<TCursorBlobList::TEntry*> modified;
  for (std::size_t i = 0; i < list_.Count(); ++i) {
    TCursorBlobList::TEntry& entry = list_.At(i);
    if (entry.Buffer->Modified() && entry.Buffer->Mode() != TDataCursor::kBlobModeAll)
      modified.push_back(&entry);
  }
  if (modified.empty()) return false;
  // The modified buffers travel with the record write's request: only a
  // cursor with the table's files writes chains.
  (void)TableSideOf(cursor_).ChainFiles(REQUEST_PUTBLOB);
  // One post writes the BLOBs of one record.
  const std::int32_t record = modified.front()->Buffer->RecordNumber();
  for (const TCursorBlobList::TEntry* entry : modified)
    if (entry->Buffer->RecordNumber() != record) cursor_.RaiseTableError(KORVEL_MEMOCORRUPT);

  cursor_.BeginWriteLock();
  // The buffers written so far, with the reference each had: a failure at
  // a later buffer takes them back, so that the record's values are all
  // old or all new.
  std::vector<TWrittenBlob> written;
  try {
    for (TCursorBlobList::TEntry* entry : modified) {
      TBlobBuffer& buffer = *entry->Buffer;
      const std::int32_t id =
          entry->PendingBlobID != 0 ? entry->PendingBlobID : cursor_.TakeNextBlobID();
      const BlobReference before = buffer.Reference();
      if (buffer.Size() == 0) {
        FreeBlobChain(buffer);
        buffer.SetBlobID(id);
        buffer.SetModified(false);
      } else {
        WriteBlob(buffer, id);
      }
      written.push_back({&buffer, before, buffer.Original()});
      // The buffer keeps its plain value; what was posted is now the
      // value the next change is compared with.
      buffer.SaveOriginal();
    }
  } catch (...) {
    TakeBackWrittenBlobs(written);
    cursor_.EndWriteLock();
    throw;
  }
  for (TCursorBlobList::TEntry* entry : modified) entry->PendingBlobID = 0;
  cursor_.EndWriteLock();
  return true;
}

void TCursorBlobs::TakeBackWrittenBlobs(std::vector<TWrittenBlob>& written) noexcept {
  TBlobFile& file = cursor_.OpenTable().BlobFile();
  for (auto it = written.rbegin(); it != written.rend(); ++it) {
    TBlobBuffer& buffer = *it->Buffer;
    try {
      // The new chain is no one's; the old one is the record's again.
      if (buffer.FirstBlock() > 0) file.FreeBlocks(buffer.FirstBlock(), buffer.BlobID());
      if (it->Before.FirstBlock > 0)
        (void)file.WithdrawDeferredFree(it->Before.FirstBlock, it->Before.BlobID);
    } catch (...) {
      // Left for verify: the buffer gets its old reference all the same.
    }
    buffer.SetReference(it->Before);
    buffer.SetModified(true);
    buffer.SetOriginal(std::move(it->Original));
  }
}

void TCursorBlobs::RestoreBlobReferences(std::uint8_t* record, bool byTableDef) {
  // Only slots that name a buffer change: a buffer of another record must
  // never lend this record its chain.
  blob_slots::ForEachBlobField(
      cursor_, byTableDef, [&](std::int32_t, const FieldDescriptor& field) {
        const std::int32_t slot = blob_slots::ReadFirst(field, record);
        if (slot >= 0) return;
        // A handle must never reach the file.
        blob_slots::WriteReference(field, record, GetOpenBlob(slot).Reference());
      });
}

bool TCursorBlobs::PostRecordBlobs(std::uint8_t* record, bool byTableDef, bool freeTransient) {
  AssignNewBlobIds(record, byTableDef);
  const bool written = SaveModifiedBlobs();
  RestoreBlobReferences(record, byTableDef);
  if (freeTransient) FreeAllBlobs(false, true);
  return written;
}

TPostedBlobs TCursorBlobs::PostedStates() {
  // The buffers SaveModifiedBlobs writes; their previous values move here,
  // as the post replaces them anyway.
  TPostedBlobs states;
  for (std::size_t i = 0; i < list_.Count(); ++i) {
    TCursorBlobList::TEntry& entry = list_.At(i);
    TBlobBuffer& buffer = *entry.Buffer;
    if (!buffer.Modified() || buffer.Mode() == TDataCursor::kBlobModeAll) continue;
    states.push_back({buffer.Id(), buffer.Reference(), buffer.Modified(), buffer.TakeOriginal(),
                      entry.PendingBlobID});
  }
  return states;
}

void TCursorBlobs::RestorePostedStates(const TPostedBlobs& states) {
  for (const TPostedBlob& state : states) {
    TCursorBlobList::TEntry* entry = list_.Find(state.Id);
    if (entry == nullptr) continue;
    TBlobBuffer& buffer = *entry->Buffer;
    buffer.SetReference(state.Reference);
    buffer.SetModified(state.Modified);
    buffer.SetOriginal(state.Original);
    entry->PendingBlobID = state.PendingBlobID;
  }
}

void TCursorBlobs::WriteBlob(TBlobBuffer& buffer, std::int32_t newBlobId) {
  // Compresses into a separate area: the buffer keeps its plain value.
  cursor_.OpenTable().BlobFile().WriteBlobChain(buffer, newBlobId);
}

void TCursorBlobs::FreeBlobChain(TBlobBuffer& buffer) {
  cursor_.OpenTable().BlobFile().FreeBlobChain(buffer);
}

void TCursorBlobs::FreeBlocks(std::int32_t first, std::int32_t blobId) {
  cursor_.OpenTable().BlobFile().FreeBlocks(first, blobId);
}

}  // namespace korvel
