#pragma once

// The BLOB unit of a cursor: it owns the open BLOB buffers (the list,
// blob_buffer_list.h) and every operation on them: opening a field's value
// into a buffer and freeing it (blob_open.cpp), reading and changing its
// bytes (blob_bytes.cpp), and writing the modified values back when their
// record is posted (blob_post.cpp). A remote cursor's buffers stand for
// its server cursor's: opens and frees go through the remote client.
//
// It reaches the cursor through the cursor's public operations only: the
// field definitions, the shared table's BLOB file, the read and write
// brackets, the table's BLOB id counter and the remote client.
//
// Invariants (CheckInvariants): those of the buffer list.
//  1. At most TDataCursor::kMaxOpenBlobs buffers.
//  2. Every buffer is registered under its handle id, belongs to this
//     unit's cursor, and no two entries share an id.
//  3. Every buffer has a mode of 1, 2 or 3 and at least one reference.
//  4. A mode-3 buffer is never modified.
//  5. A pending BLOB id is never negative.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cursor/blobs/blob_buffer_list.h"
#include "cursor/blobs/posted_blobs.h"
#include "storage/table/blob_file.h"

namespace korvel {

class TDataCursor;
class TRemoteCursor;

class TCursorBlobs {
 public:
  TCursorBlobs(TDataCursor& cursor, std::size_t limit) : cursor_(cursor), list_(cursor, limit) {}
  TCursorBlobs(const TCursorBlobs&) = delete;
  TCursorBlobs& operator=(const TCursorBlobs&) = delete;

  TCursorBlobList& List() { return list_; }
  const TCursorBlobList& List() const { return list_; }

  // A BLOB field's 8 bytes in a record buffer hold the first block and the
  // BLOB id; while the field is open, the first-block slot holds the
  // negated handle id of the unit's TBlobBuffer (never a pointer, and
  // restored before the record is stored). `byTableDef` looks the field up
  // among the table's stored fields instead of the cursor's. Modes
  // (TDataCursor::kBlobMode*): 1 read, 2 read and write, 3 read (opened by
  // OpenAllBlobs). At most TDataCursor::kMaxOpenBlobs buffers (9494 beyond).

  // ---- Open and free (blob_open.cpp).
  // Opens the field's buffer, or attaches to the one its slot names (one
  // more reference; a mode-2 open makes it mode 2; a lasting open takes a
  // transient buffer over). The value's size. 9998 for a negative slot
  // naming no buffer, 9494 at the limit, 8708 when the record behind the
  // value changed or vanished, 8963 / 8711 for a damaged chain.
  std::int32_t OpenBlob(std::int32_t fieldNumber, std::uint8_t* record, bool noRequest,
                        bool transient, bool byTableDef, std::uint8_t mode);
  // One reference less; the last frees the buffer and puts the stored
  // reference back into the slot. 10030 when the slot names no buffer.
  void FreeBlob(std::int32_t fieldNumber, std::uint8_t* record, bool byTableDef);
  // The open buffer a negative slot value names; 10030 otherwise.
  TBlobBuffer& GetOpenBlob(std::int32_t slot);
  // The buffer the field's slot names, or null.
  TBlobBuffer* FindOpenBlob(std::int32_t fieldNumber, const std::uint8_t* record,
                            bool byTableDef);
  // Reads the buffer's chain into it (under the caller's read access).
  [[nodiscard]] TBlobReadResult LoadBlob(TBlobBuffer& buffer);
  // The whole value of the field's chain in `record` into the buffer, under
  // the table's read access; a chain of another value has the record read
  // again, once (its reference in `record` follows).
  void LoadWholeValue(TBlobBuffer& buffer, const FieldDescriptor& field, std::uint8_t* record);
  // Frees, for each BLOB field whose slot names an open buffer that is
  // unmodified or transient, that buffer (FreeBlob).
  void FreeUnmodifiedBlobs(std::uint8_t* record);
  // From the last buffer to the first: every buffer (all) or every
  // transient one is freed (a remote cursor's server's too, unless
  // noRequest).
  void FreeAllBlobs(bool all, bool noRequest);
  // Opens every BLOB field of the record in mode 3.
  void OpenAllBlobs(std::uint8_t* record, bool byTableDef);

  // ---- Bytes of an open buffer (blob_bytes.cpp).
  // Copies up to `count` bytes from `offset`: the bytes copied (0 at or
  // past the end). 10029 for a negative offset or count.
  std::int32_t GetBlob(std::int32_t fieldNumber, const std::uint8_t* record, bool byTableDef,
                       std::int32_t count, void* destination, std::int32_t offset);
  // Mode 2 only (10030 otherwise): writes `count` bytes at `offset`,
  // growing the value. 10029 for a negative offset or count, or an end
  // beyond the largest value.
  void PutBlob(std::int32_t fieldNumber, std::uint8_t* record, bool byTableDef,
               std::int32_t count, const void* source, std::int32_t offset);
  // Mode 2 only (10030 otherwise); 10029 for a negative size.
  void TruncateBlob(std::int32_t fieldNumber, std::uint8_t* record, bool byTableDef,
                    std::int32_t newSize);
  std::int32_t GetBlobSize(std::int32_t fieldNumber, const std::uint8_t* record,
                           bool byTableDef);
  // Every stored BLOB field opened in mode 2 and truncated to 0.
  void EmptyAllBlobs(std::uint8_t* record);

  // ---- Posting (blob_post.cpp).
  // Every modified buffer the record's slots name (not mode 3) gets a new
  // BLOB id from the table, written into the record's BLOB id slot.
  void AssignNewBlobIds(std::uint8_t* record, bool byTableDef);
  // Writes every modified buffer (not mode 3) to the BLOB file: true when
  // any was written. All must belong to one physical record (8963). A
  // written buffer keeps its plain value, unmodified, and that value as its
  // previous value. Runs under the table's write access.
  // A failure at any buffer takes the buffers written before it back (their
  // new chains queued to be freed, their old ones kept): all or nothing.
  bool SaveModifiedBlobs();
  // Every slot of the record that names an open buffer gets that buffer's
  // stored reference (first block and BLOB id) back.
  void RestoreBlobReferences(std::uint8_t* record, bool byTableDef);
  // The steps of posting a record that concern its BLOBs, in order:
  // AssignNewBlobIds, SaveModifiedBlobs, RestoreBlobReferences and
  // FreeAllBlobs(false). The record then holds only stored references.
  // The record write path calls this after the full-text words, keeping
  // the transient buffers (`freeTransient` false) until nothing can take
  // the write back.
  bool PostRecordBlobs(std::uint8_t* record, bool byTableDef, bool freeTransient = true);
  // The state posting changes in each buffer it writes (the previous value
  // moved out: the post replaces it), and the same given back to the
  // buffers still open (a write taken back). Call right before the post.
  [[nodiscard]] TPostedBlobs PostedStates();
  void RestorePostedStates(const TPostedBlobs& states);
  // Writes the buffer's value as its chain with the given new BLOB id.
  void WriteBlob(TBlobBuffer& buffer, std::int32_t newBlobId);
  // Frees the buffer's chain; its reference becomes 0.
  void FreeBlobChain(TBlobBuffer& buffer);
  // Frees the chain from `first` whose blocks carry `blobId` (checked whole
  // first: 8963 and nothing freed for a damaged chain).
  void FreeBlocks(std::int32_t first, std::int32_t blobId);

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const { list_.CheckInvariants(); }

 private:
  // A buffer a post wrote, with what it held before.
  struct TWrittenBlob {
    TBlobBuffer* Buffer;
    BlobReference Before;
    std::vector<std::uint8_t> Original;
  };
  // Takes the buffers of a post that failed part-way back, last first.
  void TakeBackWrittenBlobs(std::vector<TWrittenBlob>& written) noexcept;

  // The remote client, or 11280 naming the request when there is none.
  TRemoteCursor& Remote(std::uint16_t requestCode) const;

  TDataCursor& cursor_;
  TCursorBlobList list_;
};

}  // namespace korvel
