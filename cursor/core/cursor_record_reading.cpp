// Handing a caller the record at the cursor: the current record (with the
// lock read's change check), the next and prior records, the record
// another cursor stands on, and bookmarks.

#include <algorithm>
#include <cstring>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/remote/remote_cursor.h"
#include "cursor/fields/field_values.h"
#include "cursor/navigation/navigation_support.h"
#include "storage/engine/request_codes.h"
#include "storage/format/little_endian.h"
#include "storage/io/buffered_file.h"
#include "storage/session/data_session.h"

namespace korvel {

namespace {

// Lock protocols of the session.
constexpr std::uint8_t kPessimisticLocking = 0;

}  // namespace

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
      std::memcpy(buffer, CurrentRecord(), recordSize_);
    } else {
      std::memset(buffer, 0, recordSize_);
    }
  }
  return code;
}

ErrorCode TDataCursor::GetCurRecord(std::uint8_t* buffer, bool lock) {
  if (IsRemote()) {
    TRemoteCursor& remote = Remote(REQUEST_GETCURRECORD);
    // The caller's image travels for the server's change check under a lock.
    std::vector<std::uint8_t> image(recordSize_, 0);
    if (buffer != nullptr) std::memcpy(image.data(), buffer, recordSize_);
    bool held = false;
    const std::int32_t n = CurrentPhysicalRecord();
    const ErrorCode code = remote.GetCurRecord(image.data(), lock, &held);
    // A pessimistic session's server cursor locked the record it read.
    if (held) remoteRecordLocks_.insert(n);
    return TakeRemoteRecord(code, image, buffer);
  }
  return InLocalOperation(*this, [&] {
    if (!lock) {
      FetchCurrentRecord(kReadDirectionNone);
      SettleOnVisible(kReadDirectionForward);
      return PositionResult(buffer);
    }
    const std::int32_t physical = CurrentPhysicalRecord();
    if (physical == 0) return PositionResult(buffer);
    const bool pessimistic = GetSession().LockProtocol() == kPessimisticLocking;
    if (pessimistic) LockRecord(physical);
    // The saved copy is the record as it stands in the table now, read
    // again under the lock: the caller's image must still be that record.
    std::uint8_t* saved = WorkRecord(0);
    try {
      int attempt = 0;
      while (!FetchRecordInto(physical, kReadDirectionNone, saved)) {
        if (++attempt > kMaxNavigationRestarts)
          RaiseTableError(KORVEL_FILECORRUPT, "the record kept changing while read");
      }
      const bool check = !pessimistic || LockingActive();
      if (check && buffer != nullptr &&
          (GetRecordHash(buffer) != GetRecordHash(saved) ||
           GetRecordStatus(saved) == kRecordFree))
        RaiseTableError(KORVEL_KEYORRECDELETED);
    } catch (...) {
      if (pessimistic) {
        try {
          UnlockRecord(physical, true);
        } catch (...) {
          // The change is the error to report.
        }
      }
      throw;
    }
    std::memcpy(CurrentRecord(), saved, recordSize_);
    EvaluateComputedFields(CurrentRecord());
    return PositionResult(buffer);
  });
}

ErrorCode TDataCursor::CloneCurRecord(std::uint8_t* buffer) {
  if (IsRemote()) return RemoteCloneCurRecord(buffer);
  return InLocalOperation(*this, [&] {
    FetchCurrentRecord(kReadDirectionNone);
    SettleOnVisible(kReadDirectionForward);
    if (Position().Empty()) return KORVEL_NOCURRREC;
    if (buffer == nullptr) return KORVEL_NONE;
    ClearRecordBuffer(buffer);
    std::uint8_t* current = CurrentRecord();
    std::vector<std::uint8_t> value;
    // Every own field: a user list shows only some of the record.
    for (std::int32_t n = 1; n <= OwnFieldCount(); ++n) {
      const FieldDescriptor& field = OwnFieldDef(n).Descriptor;
      value.assign(TFieldValues::DataSize(field), 0);
      bool isNull = true;
      GetOwnFieldValue(n, current, isNull, value.data());
      if (isNull) continue;
      if (field.DataType == field_type::kBlob && !field.Computed) {
        CloneBlobField(n, current, buffer);
      } else if (field.DataType == field_type::kInteger && field.SubType == field_subtype::kAutoInc) {
        continue;  // the copy takes a new value when it is written
      } else {
        SetOwnFieldValue(n, buffer, true, value.data());
      }
    }
    return KORVEL_NONE;
  });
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
  if (IsRemote()) {
    const std::uint8_t* record = nullptr;
    const ErrorCode code = Remote(REQUEST_GETNEXTRECORD).TakeRecord(true, ReadBlockSize(), record);
    return TakeRemoteRecord(code, record, buffer);
  }
  return InLocalOperation(*this, [&] {
    // A re-seek that already landed after a vanished record is the step.
    if (Position().Bof) {
      if (StandsOnRangeFirst(*this)) {
        navigation_.MarkEnds(false, false);
      } else {
        GoFirst();
      }
    } else if (!navigation_.ConsumeLanding(1)) {
      SkipRecords(1);
    }
    if (!Position().Eof) {
      FetchCurrentRecord(kReadDirectionForward);
      SettleOnVisible(kReadDirectionForward);
    }
    if (Position().Eof) {
      if (buffer != nullptr) std::memset(buffer, 0, recordSize_);
      return KORVEL_EOF;
    }
    return PositionResult(buffer);
  });
}

ErrorCode TDataCursor::GetPriorRecord(std::uint8_t* buffer) {
  if (IsRemote()) {
    const std::uint8_t* record = nullptr;
    const ErrorCode code = Remote(REQUEST_GETPRIORRECORD).TakeRecord(false, ReadBlockSize(), record);
    return TakeRemoteRecord(code, record, buffer);
  }
  return InLocalOperation(*this, [&] {
    if (Position().Eof) {
      GoLast();
    } else if (!navigation_.ConsumeLanding(-1)) {
      SkipRecords(-1);
    }
    if (!Position().Bof) {
      FetchCurrentRecord(kReadDirectionBackward);
      SettleOnVisible(kReadDirectionBackward);
    }
    if (Position().Bof) {
      if (buffer != nullptr) std::memset(buffer, 0, recordSize_);
      return KORVEL_BOF;
    }
    return PositionResult(buffer);
  });
}

void TDataCursor::SetToCursor(TDataCursor& other) {
  if (IsRemote()) {
    Remote(REQUEST_SETTOCURSOR).SetToCursor(other.Remote(REQUEST_SETTOCURSOR));
    ApplyRemoteState();
    return;
  }
  InLocalOperation(*this, [&] {
    bool found = false;
    if (&other.OpenTable() == &OpenTable() && !(other.IsBOF() && other.IsEOF())) {
      if (IsNaturalOrder()) {
        // Natural order: the other cursor's physical record.
        const std::int32_t target = other.CurrentPhysicalRecord();
        if (target > 0) {
          GotoPhysicalRecord(target);
          NearestVisiblePhysical();
          found = Position().Physical == target && !Position().Empty();
        }
      } else {
        found = IndexSeekRecordOf(other.CurrentRecord());
      }
    }
    FetchCurrentRecord(kReadDirectionForward);
    SettleOnVisible(kReadDirectionForward);
    if (!found || (Position().Empty())) RaiseTableError(KORVEL_RECNOTFOUND);
  });
}

// ---- Bookmarks.

bool TDataCursor::SetToBookmark(const std::uint8_t* bookmark, bool exact, bool keepLock) {
  if (IsRemote()) {
    TRemoteCursor& remote = Remote(REQUEST_SETTOBOOKMARK);
    const bool found = remote.SetToBookmark(
        std::span<const std::uint8_t>(bookmark, static_cast<std::size_t>(GetBookmarkSize())), exact,
        keepLock);
    ApplyRemoteState();
    return found;
  }
  auto position = [&] {
    if (IsNaturalOrder()) {
      const std::int32_t target = le::LoadI32(bookmark);
      GotoPhysicalRecord(target);
      NearestVisiblePhysical();
    } else {
      IndexSeekBookmark(bookmark, !exact);
    }
    FetchCurrentRecord(kReadDirectionForward);
    SettleOnVisible(kReadDirectionForward);
    if (Position().Empty()) return false;
    std::vector<std::uint8_t> now(static_cast<std::size_t>(GetBookmarkSize()));
    GetBookmark(now.data());
    return CompareBookmarks(now.data(), bookmark) == 0;
  };
  // With keep-lock the caller already holds the table: this call takes no
  // bracket and so releases none of the caller's.
  if (keepLock) return position();
  return InLocalOperation(*this, position);
}

void TDataCursor::RestoreCursorPosition(const std::uint8_t* bookmark, bool bof, bool eof) {
  if (positionInSync_) return;
  struct InSyncOnExit {
    bool& flag;
    ~InSyncOnExit() { flag = true; }
  } inSync{positionInSync_};
  navigation_.MarkEnds(bof, eof);
  std::vector<std::uint8_t> own(static_cast<std::size_t>(GetBookmarkSize()));
  GetBookmark(own.data());
  if (CompareBookmarks(own.data(), bookmark) != 0) (void)SetToBookmark(bookmark, true, false);
  navigation_.MarkEnds(bof, eof);
}

}  // namespace korvel
