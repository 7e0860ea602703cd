// SaveToStream: the records of a cursor as a binary record stream. Modes 0
// and 1 read the cursor's records in its order (range and filters
// applying); mode 2 walks the record slots of the table and writes only
// the changed ones.

#include <algorithm>
#include <cstring>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/streams/cached_copy.h"
#include "cursor/streams/record_stream_format.h"
#include "cursor/streams/record_streams.h"
#include "cursor/streams/slot_image.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/request_codes.h"
#include "storage/table/data_file.h"

namespace korvel {

class TRecordStreamSave {
 public:
  TRecordStreamSave(TDataCursor& cursor, std::uint8_t mode)
      : cursor_(cursor),
        mode_(mode),
        writer_(cursor.Engine().SignatureDigest()),
        record_(cursor.RecordSize(), 0) {}

  std::vector<std::uint8_t> Run() {
    WriteDefinitions();
    if (mode_ == kStreamChanges) {
      SaveChangedSlots();
    } else {
      SaveInOrder();
    }
    cursor_.ReportProgress(100);
    return writer_.Take();
  }

 private:
  void WriteDefinitions() {
    std::vector<TStreamFieldDef> fields;
    fields.reserve(cursor_.FieldDefs().size());
    for (const TCursorFieldDef& def : cursor_.FieldDefs()) {
      const FieldDescriptor& d = def.Descriptor;
      fields.push_back({d.DataType, d.StoredSize, d.StoredDecimals, d.Name});
    }
    writer_.WriteFieldDefinitions(fields);
  }

  void Progress(std::int64_t done, std::int64_t total) {
    const std::int32_t step = std::max<std::int32_t>(cursor_.GetProgressStep(), 1);
    const auto percent = static_cast<std::int32_t>(
        std::min<std::int64_t>(done * 100 / std::max<std::int64_t>(total, 1), 100));
    if (percent - reported_ >= step) {
      reported_ = percent;
      cursor_.ReportProgress(percent);
    }
  }

  void SaveInOrder() {
    const std::int32_t visible = cursor_.VisibleRecordCount();
    std::int64_t done = 0;
    cursor_.SetToBegin();
    while (cursor_.GetNextRecord(record_.data()) == KORVEL_NONE) {
      const std::int32_t n = cursor_.CurrentPhysicalRecord();
      TDataCursor::SetRecordLink(record_.data(), n);
      if (mode_ == kStreamWithHeaders) {
        TStreamRecordHeader header;
        header.RecordNumber = n;
        header.RecordID = TDataCursor::GetRecordID(record_.data());
        header.RecordHash = TDataCursor::GetRecordHash(record_.data());
        header.State = TDataCursor::GetRecordStatus(record_.data());
        writer_.WriteRecordHeader(header);
      }
      WriteValues(n);
      Progress(++done, visible);
    }
  }

  // Slot n read as it stands (computed fields evaluated); false when free.
  bool ReadSlot(std::int32_t n) {
    ReadSlotImage(cursor_, n, record_);
    if (cursor_.HasComputedFields()) cursor_.EvaluateComputedFields(record_.data());
    return TDataCursor::GetRecordStatus(record_.data()) != kRecordFree;
  }

  void SaveChangedSlots() {
    const bool copy = cursor_.CachedCopyMode();
    const std::int32_t slots = cursor_.GetPhysicalRecordCount();
    for (std::int32_t n = 1; n <= slots; ++n) {
      const bool live = ReadSlot(n);
      const std::uint8_t state = TDataCursor::GetRecordStatus(record_.data());
      // A free slot is a deletion only in a cached-update copy, whose freed
      // records stay off the free chain; in any other table it is just free.
      if (state == kStreamStateUnchanged || (!live && !copy)) {
        Progress(n, slots);
        continue;
      }
      TStreamRecordHeader header;
      header.RecordNumber = copy ? SourceNumber(n) : n;
      header.RecordID = TDataCursor::GetRecordID(record_.data());
      header.RecordHash = TDataCursor::GetRecordHash(record_.data());
      header.State = state;
      writer_.WriteRecordHeader(header);
      if (live) {
        WriteValues(n);
      } else {
        // A deleted record's values are never applied: nulls keep the
        // stream short and read no BLOB of a record that is gone.
        for (std::size_t i = 0; i < cursor_.FieldDefs().size(); ++i) writer_.WriteNull();
      }
      Progress(n, slots);
    }
  }

  std::int32_t SourceNumber(std::int32_t slot) const {
    return cursor_.CachedUpdates().SourceNumber(slot);
  }

  // The values of record_, which stands in slot n of the table.
  void WriteValues(std::int32_t n) {
    const auto& defs = cursor_.FieldDefs();
    for (std::size_t i = 0; i < defs.size(); ++i) {
      const FieldDescriptor& d = defs[i].Descriptor;
      if (record_[d.Offset] == 0) {
        writer_.WriteNull();
        continue;
      }
      if (d.DataType != field_type::kBlob) {
        writer_.WriteValue(
            std::span<const std::uint8_t>(record_.data() + d.Offset + 1, d.StoredSize));
        continue;
      }
      if (d.Computed) {
        writer_.WriteNull();
        continue;
      }
      writer_.WriteBlob(ReadBlob(static_cast<std::int32_t>(i) + 1, n));
    }
  }

  // The whole content of BLOB field `field` of record_, read through a
  // buffer that is freed on every way out. The BLOB access finds the
  // record by the record-number field, which a copy's slot may hold for
  // its source table: a scratch image names the slot itself.
  std::vector<std::uint8_t> ReadBlob(std::int32_t field, std::int32_t n) {
    std::vector<std::uint8_t> image = record_;
    TDataCursor::SetRecordLink(image.data(), n);
    const std::int32_t size =
        cursor_.OpenBlob(field, image.data(), false, true, false, TDataCursor::kBlobModeRead);
    std::vector<std::uint8_t> value(static_cast<std::size_t>(std::max(size, 0)));
    try {
      if (size > 0 && cursor_.GetBlob(field, image.data(), false, size, value.data(), 0) != size)
        cursor_.RaiseTableError(KORVEL_MEMOCORRUPT, cursor_.GetFieldDef(field).Descriptor.Name);
    } catch (...) {
      cursor_.FreeBlob(field, image.data(), false, false);
      throw;
    }
    cursor_.FreeBlob(field, image.data(), false, false);
    return value;
  }

  TDataCursor& cursor_;
  std::uint8_t mode_;
  TRecordStreamWriter writer_;
  std::vector<std::uint8_t> record_;
  std::int32_t reported_ = 0;
};

std::vector<std::uint8_t> SaveRecordStream(TDataCursor& cursor, std::uint8_t mode) {
  TRecordStreamSave save(cursor, mode);
  return save.Run();
}

}  // namespace korvel
