// Byte operations on an open BLOB buffer: GetBlob, PutBlob, TruncateBlob,
// GetBlobSize, and EmptyAllBlobs. Every offset and count is checked before
// it touches the value: they come from callers and, on a server, from the
// wire.

#include <algorithm>
#include <cstring>

#include "cursor/blobs/blob_slots.h"
#include "cursor/blobs/cursor_blobs.h"
#include "cursor/core/data_cursor.h"

namespace korvel {

namespace {

// Resolves the field, reads the reference slot from the record and lets GetOpenBlob turn that
// value into the buffer. The descriptor goes back through `field` because the writing methods need
// it again for MarkRecord.
TBlobBuffer& BufferOf(const TDataCursor& cursor, TCursorBlobs& blobs, std::int32_t fieldNumber,
                      const std::uint8_t* record, bool byTableDef, FieldDescriptor& field) {
  field = blob_slots::BlobField(cursor, fieldNumber, byTableDef);
  return blobs.GetOpenBlob(blob_slots::ReadFirst(field, record));
}

// Only a buffer opened for writing takes changes; a silent no-op would
// lose the caller's write.
void RequireBlobWriteMode(const TDataCursor& cursor, const TBlobBuffer& buffer) {
  if (buffer.Mode() != TDataCursor::kBlobModeWrite) cursor.RaiseTableError(KORVEL_INVALIDBLOBHANDLE);
}

// The slot names the buffer again and the null flag follows the size.
void MarkRecord(const FieldDescriptor& field, std::uint8_t* record, const TBlobBuffer& buffer) {
  // A buffer with handle id 7 puts -7 in the slot, which FindSlot maps back to 7.
  blob_slots::WriteFirst(field, record, TCursorBlobList::SlotOf(buffer));
  blob_slots::SetHasValue(field, record, buffer.Size() > 0);
}

}  // namespace

std::int32_t TCursorBlobs::GetBlob(std::int32_t fieldNumber, const std::uint8_t* record,
                                   bool byTableDef, std::int32_t count, void* destination,
                                   std::int32_t offset) {
  FieldDescriptor field;
  const TBlobBuffer& buffer = BufferOf(cursor_, *this, fieldNumber, record, byTableDef, field);
  if (offset < 0 || count < 0) cursor_.RaiseTableError(KORVEL_INVALIDBLOBLEN);
  // Held in 64 bits so that the subtraction and the minimum below work in one wide type.
  const std::int64_t size = buffer.Size();
  // Reading at or past the end is not an error; it yields 0 bytes and leaves the destination
  // untouched.
  if (offset >= size || count == 0) return 0;
  // With a 10-byte value, offset 8 and count 5, only 10 - 8 = 2 bytes are copied and 2 is
  // returned.
  const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(count, size - offset));
  std::memcpy(destination, buffer.Data() + offset, static_cast<std::size_t>(n));
  return n;
}

void TCursorBlobs::PutBlob(std::int32_t fieldNumber, std::uint8_t* record, bool byTableDef,
                           std::int32_t count, const void* source, std::int32_t offset) {
  FieldDescriptor field;
  TBlobBuffer& buffer = BufferOf(cursor_, *this, fieldNumber, record, byTableDef, field);
  RequireBlobWriteMode(cursor_, buffer);
  // Widened before adding, since two large 32-bit values could overflow and slip past the limit
  // check below.
  const std::int64_t end = static_cast<std::int64_t>(offset) + count;
  if (offset < 0 || count < 0 || end > kMaxBlobValueSize || (count > 0 && source == nullptr))
    cursor_.RaiseTableError(KORVEL_INVALIDBLOBLEN);
  // The value only grows here: writing 2 bytes at offset 1 of a 10-byte value keeps its size at
  // 10. A count of 0 still extends it when the offset lies past the end.
  if (end > buffer.Size()) buffer.SetSize(static_cast<std::int32_t>(end));
  // Data() is fetched after SetSize, so the copy goes to the storage of the resized value. The
  // count test also keeps a null source, allowed for 0 bytes, away from memcpy.
  if (count > 0) std::memcpy(buffer.Data() + offset, source, static_cast<std::size_t>(count));
  buffer.SetModified(true);
  MarkRecord(field, record, buffer);
}

void TCursorBlobs::TruncateBlob(std::int32_t fieldNumber, std::uint8_t* record, bool byTableDef,
                                std::int32_t newSize) {
  FieldDescriptor field;
  TBlobBuffer& buffer = BufferOf(cursor_, *this, fieldNumber, record, byTableDef, field);
  RequireBlobWriteMode(cursor_, buffer);
  if (newSize < 0) cursor_.RaiseTableError(KORVEL_INVALIDBLOBLEN);
  // Unlike PutBlob, this sets the size exactly, and a size of 0 makes MarkRecord clear the
  // has-value flag.
  buffer.SetSize(newSize);
  buffer.SetModified(true);
  MarkRecord(field, record, buffer);
}

std::int32_t TCursorBlobs::GetBlobSize(std::int32_t fieldNumber, const std::uint8_t* record,
                                       bool byTableDef) {
  FieldDescriptor field;
  return BufferOf(cursor_, *this, fieldNumber, record, byTableDef, field).Size();
}

void TCursorBlobs::EmptyAllBlobs(std::uint8_t* record) {
  // Each field is opened in write mode first, because TruncateBlob rejects a buffer in any other
  // mode. The buffers are not closed here, so their emptied values stay in the cursor's open
  // buffers, marked as modified.
  blob_slots::ForEachBlobField(cursor_, true, [&](std::int32_t n, const FieldDescriptor&) {
    (void)OpenBlob(n, record, false, false, true, TDataCursor::kBlobModeWrite);
    TruncateBlob(n, record, true, 0);
  });
}

}  // namespace korvel
