// Handing a caller the record at the cursor: the current record (with the
// lock read's change check), the next and prior records, the record
// another cursor stands on, and bookmarks.

#include <algorithm>
#include <cstring>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/core/cursor_table_side.h"
#include "cursor/fields/field_values.h"
#include "cursor/navigation/navigation_support.h"
#include "storage/format/little_endian.h"
#include "storage/io/buffered_file.h"
#include "storage/session/data_session.h"

namespace korvel {

ErrorCode TDataCursor::PositionResult(std::uint8_t* buffer) {
  ErrorCode code = KORVEL_NONE;
  if (Position().Empty()) {
    code = KORVEL_NOCURRREC;
  } else if (Position().Bof) {
    code = KORVEL_BOF;
  } else if (Position().Eof) {
    code = KORVEL_EOF;
  }
  if (buffer != nullptr) {
    if (code == KORVEL_NONE) {
      std::memcpy(buffer, CurrentRecord(), RecordSize());
    } else {
      std::memset(buffer, 0, RecordSize());
    }
  }
  return code;
}

ErrorCode TDataCursor::GetCurRecord(std::uint8_t* buffer, bool lock) {
  return side_->GetCurRecord(buffer, lock);
}

ErrorCode TDataCursor::CloneCurRecord(std::uint8_t* buffer) {
  return side_->CloneCurRecord(buffer);
}

void TDataCursor::CloneBlobField(std::int32_t fieldNumber, std::uint8_t* source,
                                 std::uint8_t* copy) {
  const std::int32_t size = OpenBlob(fieldNumber, source, false, false, false, kBlobModeRead);
  std::vector<std::uint8_t> bytes;
  try {
    bytes.resize(static_cast<std::size_t>(std::max(size, 0)));
    const std::int32_t got = GetBlob(fieldNumber, source, false, size, bytes.data(), 0);
    bytes.resize(static_cast<std::size_t>(std::max(got, 0)));
    (void)OpenBlob(fieldNumber, copy, false, false, false, kBlobModeWrite);
    if (!bytes.empty())
      PutBlob(fieldNumber, copy, false, static_cast<std::int32_t>(bytes.size()), bytes.data(), 0);
  } catch (...) {
    try {
      FreeBlob(fieldNumber, source, true, false);
    } catch (...) {
      // The failure that brought us here is the one to report.
    }
    throw;
  }
  FreeBlob(fieldNumber, source, true, false);
}

ErrorCode TDataCursor::GetNextRecord(std::uint8_t* buffer) {
  return side_->GetNextRecord(buffer);
}

ErrorCode TDataCursor::GetPriorRecord(std::uint8_t* buffer) {
  return side_->GetPriorRecord(buffer);
}

void TDataCursor::SetToCursor(TDataCursor& other) {
  side_->SetToCursor(other);
}

// ---- Bookmarks.

bool TDataCursor::SetToBookmark(const std::uint8_t* bookmark, bool exact, bool keepLock) {
  return side_->SetToBookmark(bookmark, exact, keepLock);
}

void TDataCursor::RestoreCursorPosition(const std::uint8_t* bookmark, bool bof, bool eof) {
  // A landing the last request's restore kept was for that request.
  navigation_.DropRequestLanding();
  if (positionInSync_) return;
  struct InSyncOnExit {
    bool& flag;
    ~InSyncOnExit() { flag = true; }
  } inSync{positionInSync_};
  navigation_.MarkEnds(bof, eof);
  std::vector<std::uint8_t> own(static_cast<std::size_t>(GetBookmarkSize()));
  GetBookmark(own.data());
  if (CompareBookmarks(own.data(), bookmark) == 0) return;
  if (IsNaturalOrder() || bof || eof) {
    (void)SetToBookmark(bookmark, true, false);
    navigation_.MarkEnds(bof, eof);
    return;
  }
  // The client's record may have left its key's place since the client's
  // view (its key changed, or it was deleted): the nearest entry is where
  // a local cursor's refresh puts it, beside the key, and the request's
  // operation steps from there as from that refresh's landing; or off the
  // end the key now lies beyond.
  if (SetToBookmark(bookmark, false, false)) return;
  if (Position().OnRecord() && Position().Tree.Valid()) {
    navigation_.KeepLandingForRequest(
        CompareIndexKeys(KeyLayout(), Position().Tree.Key.data(), bookmark, KeyLength()));
  }
}

}  // namespace korvel
