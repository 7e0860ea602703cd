// LoadFromStream: a binary record stream appended to (modes 0 and 1) or
// applied to (mode 2) the cursor's table. The bytes are walked by the
// bounded reader of record_stream_format.h; this unit only maps the
// stream's fields onto the cursor's by name and writes the records through
// the record write path.
//
// Mode 2 trusts no record number in the stream: a delete or modify goes
// ahead only when the number lies within the table's record slots and
// names a live record with the stream's RecordID. Anything else is error
// 8708 for that record, which the apply-error callback (AskApplyError)
// answers like any other failure of the record.

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/streams/cached_copy.h"
#include "cursor/streams/record_stream_format.h"
#include "cursor/streams/record_streams.h"
#include "cursor/streams/slot_image.h"
#include "cursor/writes/record_error_loop.h"
#include "foundation/convert.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/request_codes.h"
#include "storage/table/data_file.h"

namespace korvel {

namespace {

// Kinds of the apply-error question.
constexpr std::uint8_t kApplyAppend = 0;
constexpr std::uint8_t kApplyModify = 1;
constexpr std::uint8_t kApplyDelete = 2;

// Answers of the apply-error question.
constexpr std::uint8_t kAnswerRaise = 0;
constexpr std::uint8_t kAnswerEnd = 1;
constexpr std::uint8_t kAnswerRetry = 2;

}  // namespace

class TRecordStreamLoad {
 public:
  TRecordStreamLoad(TDataCursor& cursor, std::span<const std::uint8_t> data, std::uint8_t mode)
      : cursor_(cursor), reader_(data), mode_(mode), record_(cursor.RecordSize(), 0) {}

  void Run() {
    ReadHeader();
    if (mode_ == kStreamWithHeaders) {
      const bool keep = cursor_.KeepRecordIDs();
      cursor_.SetKeepRecordIDs(true);
      try {
        LoadRecords();
      } catch (...) {
        cursor_.SetKeepRecordIDs(keep);
        throw;
      }
      cursor_.SetKeepRecordIDs(keep);
    } else if (mode_ == kStreamChanges) {
      const std::uint8_t slot = cursor_.IndexSlot();
      cursor_.SetIndexNumber(kNaturalOrderSlot);
      try {
        LoadRecords();
      } catch (...) {
        RestoreOrder(slot);
        throw;
      }
      RestoreOrder(slot);
    } else {
      LoadRecords();
    }
    if (mode_ != kStreamWithHeaders) cursor_.ForceRefresh();
    cursor_.ReportProgress(100);
  }

 private:
  // The stream's format faults as engine error 11312.
  template <class Fn>
  auto Guarded(Fn&& fn) {
    try {
      return fn();
    } catch (const ERecordStreamFormat& error) {
      TErrorContext context;
      context.DatabaseName = cursor_.GetDatabaseName();
      context.TableName = cursor_.GetDisplayName();
      context.FieldName = error.FieldName();
      context.DetailText = error.what();
      cursor_.Engine().RaiseDataEngineError(KORVEL_LOADSTREAMERROR, context);
      throw;
    }
  }

  void ReadHeader() {
    Guarded([&] { reader_.ReadHeader(cursor_.Engine().SignatureDigest()); });
    // Each stream field to the cursor field of its name (9985 for none).
    targets_.reserve(reader_.Fields().size());
    for (const TStreamFieldDef& field : reader_.Fields()) {
      const TCursorFieldDef& def = cursor_.FieldDefByName(field.Name);
      targets_.push_back(static_cast<std::int32_t>(&def - cursor_.FieldDefs().data()) + 1);
      Progress();
    }
  }

  void RestoreOrder(std::uint8_t slot) noexcept {
    if (slot == kNaturalOrderSlot || slot > kFullTextSlot) return;
    try {
      cursor_.SetIndexNumber(slot);
    } catch (...) {
      // The load's own outcome is the one to report.
    }
  }

  void Progress() {
    const std::int32_t step = std::max<std::int32_t>(cursor_.GetProgressStep(), 1);
    const auto percent = static_cast<std::int32_t>(std::min<std::size_t>(
        reader_.Position() * 100 / std::max<std::size_t>(reader_.Size(), 1), 100));
    if (percent - reported_ >= step) {
      reported_ = percent;
      cursor_.ReportProgress(percent);
    }
  }

  // The cursor's BLOB buffers let go after each record, on every path.
  struct TBlobRelease {
    TDataCursor& Cursor;
    ~TBlobRelease() {
      if (Cursor.GetBlobFieldCount() == 0) return;
      try {
        Cursor.FreeAllBlobs(true, true);
      } catch (...) {
      }
    }
  };

  void LoadRecords() {
    while (!reader_.AtEnd()) {
      TBlobRelease release{cursor_};
      switch (mode_) {
        case kStreamPlain:
          NewRecord();
          ReadValues(true);
          cursor_.AppendRecord(record_.data(), false, false, false, false, true);
          break;
        case kStreamWithHeaders:
          LoadWithHeader();
          break;
        default:
          if (!ApplyChange()) return;
          break;
      }
      Progress();
    }
  }

  void NewRecord() {
    cursor_.ClearRecordBuffer(record_.data());
    cursor_.InitRecordBuffer(record_.data());
  }

  void LoadWithHeader() {
    const TStreamRecordHeader header = Guarded([&] { return reader_.ReadRecordHeader(); });
    NewRecord();
    ReadValues(true);
    TDataCursor::SetRecordLink(record_.data(), header.RecordNumber);
    TDataCursor::SetRecordID(record_.data(), header.RecordID);
    if (header.HasHash) TDataCursor::SetRecordHash(record_.data(), header.RecordHash);
    cursor_.AppendRecord(record_.data(), false, true, true, false, !header.HasHash);
    // The slot it took, and the number it had where it came from: a mode-2
    // save from this table (a cached-update copy) names the source's record.
    const std::int32_t slot = TDataCursor::GetRecordLink(record_.data());
    cursor_.CachedUpdates().SetSourceNumber(slot, header.RecordNumber);
  }

  // False: the apply-error callback ended the load.
  bool ApplyChange() {
    const TStreamRecordHeader header = Guarded([&] { return reader_.ReadRecordHeader(); });
    const std::int32_t n = header.RecordNumber;
    const bool deleted = header.State == kStreamStateDeleted;
    NewRecord();
    ReadValues(!deleted);
    if (n == 0 && deleted) return true;  // added and deleted again: nothing
    const std::uint8_t kind = n == 0 ? kApplyAppend : deleted ? kApplyDelete : kApplyModify;
    for (int attempt = 1;; ++attempt) {
      try {
        switch (kind) {
          case kApplyAppend:
            // A new RecordID from this table: the copy's counter knows
            // nothing of records added here since it was made.
            cursor_.AppendRecord(record_.data(), false, false, false, false, true);
            break;
          case kApplyModify:
            Modify(n, header.RecordID);
            break;
          default:
            Delete(n, header.RecordID);
            break;
        }
        return true;
      } catch (const EKORVELEngineError& error) {
        std::uint8_t answer = kAnswerRaise;
        cursor_.AskApplyError(n, cursor_.CurrentRecord(), answer, 1, kind, error, record_.data());
        if (answer == kAnswerRaise) throw;
        if (answer == kAnswerEnd) return false;
        if (answer != kAnswerRetry) return true;
        // A callback that keeps answering retry ends with the error.
        if (attempt >= kMaxRecordWriteAttempts) throw;
      }
    }
  }

  // Stands on record n after checking that slot n holds the live record
  // with RecordID id; 8708 otherwise. The image read, for the delete.
  std::vector<std::uint8_t> StandOnTarget(std::int32_t n, std::int32_t id) {
    if (n < 1 || n > cursor_.GetPhysicalRecordCount())
      cursor_.RaiseTableError(KORVEL_KEYORRECDELETED);
    std::vector<std::uint8_t> image;
    ReadSlotImage(cursor_, n, image);
    if (TDataCursor::GetRecordStatus(image.data()) == kRecordFree ||
        TDataCursor::GetRecordID(image.data()) != id) {
      cursor_.RaiseTableError(KORVEL_KEYORRECDELETED);
    }
    TDataCursor::SetRecordLink(image.data(), n);
    cursor_.GotoPhysicalRecord(n);
    if (cursor_.CurrentPhysicalRecord() != n) cursor_.RaiseTableError(KORVEL_KEYORRECDELETED);
    cursor_.FetchCurrentRecord(kReadDirectionNone);
    return image;
  }

  void Modify(std::int32_t n, std::int32_t id) {
    std::vector<std::uint8_t> image = StandOnTarget(n, id);
    if (cursor_.HasComputedFields()) cursor_.EvaluateComputedFields(image.data());
    const ErrorCode code = cursor_.GetCurRecord(image.data(), true);
    if (code != KORVEL_NONE) cursor_.RaiseTableError(code);
    TDataCursor::SetRecordID(record_.data(), id);
    cursor_.ModifyRecord(record_.data(), true, false, false);
  }

  void Delete(std::int32_t n, std::int32_t id) {
    const std::vector<std::uint8_t> image = StandOnTarget(n, id);
    cursor_.DeleteRecord(image.data(), false);
  }

  // The values of one record into record_ (store), or only read past.
  void ReadValues(bool store) {
    const auto& fields = reader_.Fields();
    for (std::size_t j = 0; j < fields.size(); ++j) {
      const std::int32_t target = targets_[j];
      const FieldDescriptor& to =
          cursor_.FieldDefs()[static_cast<std::size_t>(target) - 1].Descriptor;
      const bool hasValue = Guarded([&] { return reader_.ReadHasValue(j); });
      if (!hasValue) {
        if (store) cursor_.SetFieldValue(target, record_.data(), false, true, nullptr);
        continue;
      }
      if (to.DataType == field_type::kBlob) {
        const auto content = Guarded([&] { return reader_.ReadBlob(j); });
        if (!store) continue;
        (void)cursor_.OpenBlob(target, record_.data(), false, false, false,
                               TDataCursor::kBlobModeWrite);
        if (!content.empty()) {
          cursor_.PutBlob(target, record_.data(), false, static_cast<std::int32_t>(content.size()),
                          content.data(), 0);
        }
        continue;
      }
      const auto bytes = Guarded([&] { return reader_.ReadValue(j); });
      if (store) Guarded([&] { StoreValue(target, to, fields[j], bytes); });
    }
  }

  void StoreValue(std::int32_t target, const FieldDescriptor& to, const TStreamFieldDef& from,
                  std::span<const std::uint8_t> bytes) {
    // Room for any value of either side plus a terminating zero.
    std::array<std::uint8_t, kValueBufferSize + 2> value{};
    std::memcpy(value.data(), bytes.data(), bytes.size());
    if (from.DataType != to.DataType || from.StoredSize != to.StoredSize) {
      if (!ConvertValue(from.DataType, from.StoredSize, value, to.StoredDecimals, to.StoredSize,
                        to.DataType)) {
        throw ERecordStreamFormat(stream_error::kDataValue, to.Name);
      }
    }
    if (to.DataType == field_type::kString && to.StoredSize > 0) value[to.StoredSize - 1] = 0;
    if (to.DataType == field_type::kBcd && !IsValidBcd(LoadBcd(value.data())))
      throw ERecordStreamFormat(stream_error::kDataValue, to.Name);
    cursor_.SetFieldValue(target, record_.data(), false, true, value.data());
  }

  TDataCursor& cursor_;
  TRecordStreamReader reader_;
  std::uint8_t mode_;
  std::vector<std::uint8_t> record_;
  std::vector<std::int32_t> targets_;
  std::int32_t reported_ = 0;
};

void LoadRecordStream(TDataCursor& cursor, std::span<const std::uint8_t> data, std::uint8_t mode) {
  TRecordStreamLoad load(cursor, data, mode);
  load.Run();
}

}  // namespace korvel
