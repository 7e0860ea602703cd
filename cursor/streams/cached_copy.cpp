// The cached-update copy of a cursor and the apply-error question of
// stream loads.
//
// The copy is a cursor on a private table with a session and a directory
// of its own, all owned by the cursor that made the copy. It is reloaded
// with record headers (stream mode 1) so that its records keep the
// RecordIDs and hashes they have here and remember their record numbers
// here: a mode-2 save from the copy names them, and a mode-2 load back
// into this table finds them by those numbers.

#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/streams/record_stream_format.h"
#include "storage/engine/engine_error.h"
#include "storage/session/data_session.h"

namespace korvel {

struct TCachedCopy {
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Directory = nullptr;
  std::unique_ptr<TDataCursor> Cursor;

  TCachedCopy() = default;
  TCachedCopy(const TCachedCopy&) = delete;
  TCachedCopy& operator=(const TCachedCopy&) = delete;
  ~TCachedCopy() { Release(); }

  // Cursor, directory, session: in that order, each on every path.
  void Release() noexcept {
    if (Cursor) {
      try {
        Cursor->CloseCursor(true);
      } catch (...) {
      }
      Cursor.reset();
    }
    if (Session && Directory != nullptr) {
      try {
        Session->CloseDirectory(Directory, true);
      } catch (...) {
      }
    }
    Directory = nullptr;
    Session.reset();
  }
};

void TDataCursor::AttachCachedCopy(std::unique_ptr<TDataSession> session, TDataDirectory* directory,
                                   std::unique_ptr<TDataCursor> copy) {
  FreeCachedCopy();
  auto cached = std::make_shared<TCachedCopy>();
  cached->Session = std::move(session);
  cached->Directory = directory;
  cached->Cursor = std::move(copy);
  if (cached->Cursor) cached->Cursor->SetCachedCopyMode(true);
  cachedCopy_ = std::move(cached);
}

TDataCursor* TDataCursor::CachedCopy() const {
  return cachedCopy_ ? cachedCopy_->Cursor.get() : nullptr;
}

void TDataCursor::FreeCachedCopy() noexcept {
  if (!cachedCopy_) return;
  cachedCopy_->Release();
  cachedCopy_.reset();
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
  copy->sourceRecordNumbers_.clear();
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
