// The face of cached updates: the copy held (streams/cached_copy.h), its
// reload from this cursor's records, and the apply-error question of
// stream loads (the callbacks unit's).

#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/streams/cached_copy.h"
#include "cursor/streams/record_stream_format.h"
#include "storage/engine/engine_error.h"
#include "storage/session/data_session.h"

namespace korvel {

TCursorCachedCopy& TDataCursor::CachedUpdates() const {
  if (!cachedCopy_) cachedCopy_ = std::make_shared<TCursorCachedCopy>();
  return *cachedCopy_;
}

void TDataCursor::AttachCachedCopy(std::unique_ptr<TDataSession> session, TDataDirectory* directory,
                                   std::unique_ptr<TDataCursor> copy) {
  CachedUpdates().Attach(std::move(session), directory, std::move(copy));
}

TDataCursor* TDataCursor::CachedCopy() const {
  return cachedCopy_ ? cachedCopy_->Copy() : nullptr;
}

void TDataCursor::FreeCachedCopy() noexcept {
  if (cachedCopy_) cachedCopy_->Release();
}

void TDataCursor::RefreshCachedCopy() {
  TDataCursor* copy = CachedCopy();
  if (copy == nullptr) return;
  // The loading mark: while it is cleared the copy's writes are plain
  // records, not cached changes.
  copy->SetCachedCopyMode(false);
  struct TRestore {
    TDataCursor& Copy;
    ~TRestore() {
      Copy.SetCachedCopyMode(true);
      try {
        Copy.ForceRefresh();
      } catch (...) {
        // The reload's own failure, if any, is the one to report.
      }
    }
  } restore{*copy};
  std::vector<std::uint8_t> stream = SaveToStream(kStreamWithHeaders);
  copy->EmptyTable();
  copy->CachedUpdates().ClearSourceNumbers();
  copy->LoadFromStream(stream.data(), static_cast<std::int32_t>(stream.size()), kStreamWithHeaders);
}

void TDataCursor::SetApplyErrorCallback(void* userData, TApplyErrorRoutine routine) {
  callbacks_.SetApplyError(userData, routine);
}

void TDataCursor::AskApplyError(std::int32_t recordNumber, const std::uint8_t* currentRecord,
                                std::uint8_t& answer, std::uint8_t alreadyRead, std::uint8_t kind,
                                const EKORVELEngineError& error, std::uint8_t* record) {
  callbacks_.ApplyError(recordNumber, RecordSize(), answer, alreadyRead, kind, error, record,
                        currentRecord);
  // A retry applies the same record again, BLOB values included: its
  // buffers stay until then.
  if (answer != 2 && GetBlobFieldCount() > 0 && IsOpen()) FreeAllBlobs(true, true);
}

}  // namespace korvel
