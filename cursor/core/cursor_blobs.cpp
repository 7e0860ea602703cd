// The cursor's BLOB operations: forwards to the BLOB unit
// (cursor/blobs/cursor_blobs.h), built on first use.

#include "cursor/blobs/cursor_blobs.h"

#include "cursor/core/data_cursor.h"

namespace korvel {

// Builds the unit on the first call that needs it and keeps it in blobs_ for later calls. It is
// const so that lookups such as FindOpenBlob can trigger the build too; the unit takes a writable
// cursor, hence the const_cast, which holds only while no TDataCursor object is itself declared
// const.
TCursorBlobs& TDataCursor::Blobs() const {
  if (!blobs_)
    blobs_ = std::make_shared<TCursorBlobs>(const_cast<TDataCursor&>(*this), kMaxOpenBlobs);
  return *blobs_;
}

TCursorBlobList& TDataCursor::BlobList() const {
  return Blobs().List();
}

// Asks without building the unit: a cursor that has used no BLOB yet reports 0 and stays without
// one.
std::size_t TDataCursor::OpenBlobCount() const {
  return blobs_ ? blobs_->List().Count() : 0;
}

// With no unit there are no buffers to check, so the call does nothing.
void TDataCursor::CheckBlobInvariants() const {
  if (blobs_) blobs_->CheckInvariants();
}

std::int32_t TDataCursor::OpenBlob(std::int32_t fieldNumber, std::uint8_t* record, bool noRequest,
                                   bool transient, bool byTableDef, std::uint8_t mode) {
  return Blobs().OpenBlob(fieldNumber, record, noRequest, transient, byTableDef, mode);
}

void TDataCursor::FreeBlob(std::int32_t fieldNumber, std::uint8_t* record, bool request,
                           bool byTableDef) {
  (void)request;  // travels with the remote request
  Blobs().FreeBlob(fieldNumber, record, byTableDef);
}

// Count and offset are both 32-bit integers on either side of the pointer, here and in PutBlob, so
// swapped arguments still compile.
std::int32_t TDataCursor::GetBlob(std::int32_t fieldNumber, const std::uint8_t* record,
                                  bool byTableDef, std::int32_t count, void* destination,
                                  std::int32_t offset) {
  return Blobs().GetBlob(fieldNumber, record, byTableDef, count, destination, offset);
}

void TDataCursor::PutBlob(std::int32_t fieldNumber, std::uint8_t* record, bool byTableDef,
                          std::int32_t count, const void* source, std::int32_t offset) {
  Blobs().PutBlob(fieldNumber, record, byTableDef, count, source, offset);
}

void TDataCursor::TruncateBlob(std::int32_t fieldNumber, std::uint8_t* record, bool byTableDef,
                               std::int32_t newSize) {
  Blobs().TruncateBlob(fieldNumber, record, byTableDef, newSize);
}

std::int32_t TDataCursor::GetBlobSize(std::int32_t fieldNumber, const std::uint8_t* record,
                                      bool byTableDef) {
  return Blobs().GetBlobSize(fieldNumber, record, byTableDef);
}

TBlobBuffer& TDataCursor::GetOpenBlob(std::int32_t slot) const {
  return Blobs().GetOpenBlob(slot);
}

TBlobBuffer* TDataCursor::FindOpenBlob(std::int32_t fieldNumber, const std::uint8_t* record,
                                       bool byTableDef) const {
  return Blobs().FindOpenBlob(fieldNumber, record, byTableDef);
}

void TDataCursor::EmptyAllBlobs(std::uint8_t* record) {
  Blobs().EmptyAllBlobs(record);
}

void TDataCursor::RestoreBlobReferences(std::uint8_t* record, bool byTableDef) {
  Blobs().RestoreBlobReferences(record, byTableDef);
}

void TDataCursor::AssignNewBlobIds(std::uint8_t* record, bool byTableDef) {
  Blobs().AssignNewBlobIds(record, byTableDef);
}

// False without a unit: nothing was opened through it, so no buffer can hold a change to save.
bool TDataCursor::SaveModifiedBlobs() {
  return blobs_ ? blobs_->SaveModifiedBlobs() : false;
}

bool TDataCursor::PostRecordBlobs(std::uint8_t* record, bool byTableDef, bool freeTransient) {
  return Blobs().PostRecordBlobs(record, byTableDef, freeTransient);
}

// The states come back by value for the caller to hold, and RestorePostedBlobStates takes them to
// put the buffers back.
TPostedBlobs TDataCursor::PostedBlobStates() { return Blobs().PostedStates(); }

void TDataCursor::RestorePostedBlobStates(const TPostedBlobs& states) {
  Blobs().RestorePostedStates(states);
}

TBlobReadResult TDataCursor::LoadBlob(TBlobBuffer& buffer) {
  return Blobs().LoadBlob(buffer);
}

void TDataCursor::WriteBlob(TBlobBuffer& buffer, std::int32_t newBlobId) {
  Blobs().WriteBlob(buffer, newBlobId);
}

void TDataCursor::FreeBlobChain(TBlobBuffer& buffer) {
  Blobs().FreeBlobChain(buffer);
}

// Takes the chain by its first block and BLOB id, for callers that have no buffer to give
// FreeBlobChain.
void TDataCursor::FreeBlocks(std::int32_t first, std::int32_t blobId) {
  Blobs().FreeBlocks(first, blobId);
}

// Skips the work when no unit exists, unlike FreeAllBlobs, which builds one for the sake of a
// remote cursor.
void TDataCursor::FreeUnmodifiedBlobs(std::uint8_t* record) {
  if (blobs_) blobs_->FreeUnmodifiedBlobs(record);
}

void TDataCursor::FreeAllBlobs(bool all, bool noRequest) {
  // A remote cursor frees its server's buffers even with none here.
  Blobs().FreeAllBlobs(all, noRequest);
}

void TDataCursor::OpenAllBlobs(std::uint8_t* record, bool byTableDef) {
  Blobs().OpenAllBlobs(record, byTableDef);
}

}  // namespace korvel
