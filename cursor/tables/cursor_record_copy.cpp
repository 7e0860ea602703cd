#include "cursor/tables/cursor_record_copy.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/indexes/cursor_index_keys.h"
#include "cursor/indexes/index_fill.h"
#include "cursor/tables/table_copy.h"
#include "cursor/writes/write_locks.h"
#include "storage/engine/data_engine.h"

namespace korvel {
namespace {

// Closes a work cursor on every way out; a failure while closing after an
// earlier one is not the one to report.
class TWorkCursor {
 public:
  TWorkCursor(TDataDirectory& directory, const std::string& tableName) : cursor_(directory) {
    cursor_.SetTableName(tableName);
    cursor_.SetExclusive(true);
    cursor_.SetNoLocking(true);
    cursor_.SetUserCursor(false);
    cursor_.SetTriggersOff(true);
  }
  ~TWorkCursor() {
    if (!cursor_.IsOpen()) return;
    try {
      cursor_.FreeAllBlobs(true, true);
      cursor_.CloseCursor(true);
    } catch (...) {
    }
  }
  TWorkCursor(const TWorkCursor&) = delete;
  TWorkCursor& operator=(const TWorkCursor&) = delete;
  TDataCursor& operator*() { return cursor_; }
  TDataCursor* operator->() { return &cursor_; }
  void Close() { cursor_.CloseCursor(true); }

 private:
  TDataCursor cursor_;
};

// The whole content of the source's BLOB field `n` in `record`, read
// through a buffer that is freed again (the record gets its reference
// back).
std::vector<std::uint8_t> ReadWholeBlob(TDataCursor& cursor, std::int32_t n,
                                        std::uint8_t* record) {
  const std::int32_t size =
      cursor.OpenBlob(n, record, false, true, false, TDataCursor::kBlobModeRead);
  std::vector<std::uint8_t> value(static_cast<std::size_t>(size));
  try {
    if (size > 0 && cursor.GetBlob(n, record, false, size, value.data(), 0) != size)
      cursor.RaiseTableError(KORVEL_MEMOCORRUPT, cursor.GetFieldDef(n).Descriptor.Name);
  } catch (...) {
    cursor.FreeBlob(n, record, false, false);
    throw;
  }
  cursor.FreeBlob(n, record, false, false);
  return value;
}

// A fetch or allocation that keeps finding the table changed: the work
// cursor has the new table to itself, so more than this is damage.
constexpr int kSlotAttempts = 4;

// Stores `image` into the slot n of the work cursor's table.
void StoreSlot(TDataCursor& writer, std::int32_t n, const std::uint8_t* image) {
  for (int attempt = 0;; ++attempt) {
    TRecord* record = nullptr;
    if (writer.FetchRecord(n, false, record)) {
      std::memcpy(record->Data(), image, static_cast<std::size_t>(writer.RecordSize()));
      record->SetDirty(true);
      writer.ReleaseRecordBuffer(record);
      return;
    }
    if (attempt + 1 >= kSlotAttempts)
      writer.RaiseTableError(KORVEL_FILECORRUPT, "the new table kept changing while written");
  }
}

// Appends `record` (RecordID, hash and auto-increment values as given) to
// the work cursor's new table with its full-text words and BLOB values but
// no index key: the indexes are built afterwards from all records at once.
// The record is left as stored, its link naming its slot; returns the slot.
std::int32_t AppendWithoutKeys(TDataCursor& writer, std::uint8_t* record) {
  const auto size = static_cast<std::size_t>(writer.RecordSize());
  TDataCursor::SetRecordStatus(record, kRecordInUse);
  TRecord* slot = nullptr;
  for (int attempt = 0; !writer.AllocRecord(slot); ++attempt) {
    if (attempt + 1 >= kSlotAttempts)
      writer.RaiseTableError(KORVEL_FILECORRUPT, "the new table kept changing while written");
  }
  const std::int32_t n = slot->Number();
  TDataCursor::SetRecordLink(record, n);
  const bool blobs = writer.GetBlobFieldCount() > 0 && writer.OpenBlobCount() > 0;
  std::vector<std::uint8_t> stored(record, record + size);
  if (blobs) writer.RestoreBlobReferences(stored.data(), false);
  std::memset(slot->Data(), 0, static_cast<std::size_t>(writer.Table()->GetRecordSize()));
  std::memcpy(slot->Data(), stored.data(),
              std::min<std::size_t>(size, static_cast<std::size_t>(writer.Table()->GetRecordSize())));
  slot->SetDirty(true);
  writer.ReleaseRecordBuffer(slot);
  writer.IncRecordCount();
  writer.AddRecordWords(record);
  if (blobs) {
    (void)writer.PostRecordBlobs(record, false);
    StoreSlot(writer, n, record);
  }
  return n;
}

// The keys of every index of the new table, made from each record as it is
// written (in slot order), so that the index build need not read the
// records again.
class TGatheredKeys {
 public:
  TGatheredKeys(TCursorIndexKeys& keys, std::int32_t lastSlot) : keys_(keys) {
    slots_.resize(static_cast<std::size_t>(lastSlot) + 1);
    for (std::size_t s = 0; s < slots_.size(); ++s)
      slots_[s].Length = keys_.KeyLength(static_cast<std::uint8_t>(s));
  }
  // Room for the keys of this many records, so that gathering never moves
  // what it gathered.
  void Reserve(std::int32_t records) {
    const auto count = static_cast<std::size_t>(std::max<std::int32_t>(records, 0));
    for (TSlot& slot : slots_) {
      slot.Bytes.reserve(slot.Length * count);
      slot.Records.reserve(count);
    }
  }
  // Every index's key can be gathered for this many records.
  bool Fit(std::int32_t records) const {
    return std::all_of(slots_.begin(), slots_.end(), [&](const TSlot& slot) {
      return TIndexFillPass::FitsBulkBudget(slot.Length, records);
    });
  }
  void Add(const std::uint8_t* record, std::int32_t n) {
    for (std::size_t s = 0; s < slots_.size(); ++s) {
      TSlot& slot = slots_[s];
      std::fill(key_.begin(), key_.begin() + static_cast<std::ptrdiff_t>(slot.Length),
                std::uint8_t{0});
      try {
        keys_.BuildKey(static_cast<std::uint8_t>(s), record, key_.data());
      } catch (const EKORVELEngineError&) {
        slot.Failed.push_back(n);
        continue;
      }
      slot.Bytes.insert(slot.Bytes.end(), key_.begin(),
                        key_.begin() + static_cast<std::ptrdiff_t>(slot.Length));
      slot.Records.push_back(n);
    }
  }
  TIndexFillResult Build(TIndexFillPass& pass, std::uint8_t s, bool unique,
                         const std::string& name) {
    TSlot& slot = slots_.at(s);
    const TIndexFillResult result =
        pass.RunGathered(s, unique, true, name, slot.Bytes, slot.Records, slot.Failed);
    slot = TSlot{};
    return result;
  }

 private:
  struct TSlot {
    std::size_t Length = 0;
    std::vector<std::uint8_t> Bytes;
    std::vector<std::int32_t> Records;
    std::vector<std::int32_t> Failed;
  };
  TCursorIndexKeys& keys_;
  std::vector<TSlot> slots_;
  std::vector<std::uint8_t> key_ = std::vector<std::uint8_t>(kKeyBufferSize, 0);
};

// The records of a copy whose new table keeps no BLOB chain and no word
// of them: each is made in a batch of whole images, and a full batch goes
// past the end of the new table in one write rather than one cached
// buffer per record. A table that takes images only through its cache
// (an encrypted one) gets each record appended as usual.
class TImageBatch {
 public:
  // Whether each target field is the source field of its position, stored
  // alike, and the fields follow the prefix without a gap up to `end` (the
  // record's padding behind): a record's values then are its image up to
  // there, NULL fields cleared.
  static bool SameImages(std::span<const std::int32_t> pairing,
                         std::span<const FieldDescriptor> from, std::span<const FieldDescriptor> to,
                         std::int32_t fromSize, std::int32_t toSize, std::size_t& end) {
    if (from.size() != to.size() || pairing.size() != to.size() || fromSize != toSize) return false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
    for (std::size_t t = 0; t < to.size(); ++t) {
      const FieldDescriptor& a = from[t];
      const FieldDescriptor& b = to[t];
      if (pairing[t] != static_cast<std::int32_t>(t) || a.Computed || b.Computed ||
          a.DataType != b.DataType || a.DataType == field_type::kBlob || a.Offset != b.Offset ||
          a.StoredSize != b.StoredSize)
        return false;
      spans.emplace_back(b.Offset, std::uint32_t{b.Offset} + b.StoredSize + 1);
    }
    std::sort(spans.begin(), spans.end());
    std::uint32_t reached = kRecordPrefixSize;
    for (const auto& [begin, stop] : spans) {
      if (begin != reached) return false;
      reached = stop;
    }
    end = reached;
    return reached <= static_cast<std::uint32_t>(toSize);
  }

  // What CopyRecordValues makes of `in` for such fields, into a cleared
  // `out`.
  static void CopyImage(std::span<const FieldDescriptor> fields, const std::uint8_t* in,
                        std::uint8_t* out, std::size_t end) {
    std::memcpy(out + kRecordIdOffset, in + kRecordIdOffset, end - kRecordIdOffset);
    for (const FieldDescriptor& field : fields) {
      std::uint8_t* value = out + field.Offset;
      if (value[0] == 0) {
        std::memset(value, 0, std::size_t{field.StoredSize} + 1);
      } else {
        value[0] = 1;
      }
    }
  }

  // Whether records of the work cursor's new table may go in batches.
  static bool Fits(TDataCursor& writer) {
    return writer.GetBlobFieldCount() == 0 && !writer.HasTextIndex() &&
           writer.RecordSize() == writer.Table()->GetRecordSize() && writer.RecordSize() > 0;
  }
  TImageBatch(TDataCursor& writer, TGatheredKeys* gathered)
      : writer_(writer),
        gathered_(gathered),
        size_(static_cast<std::size_t>(writer.RecordSize())),
        capacity_(std::max<std::size_t>(kBatchBytes / size_, 1)),
        images_(capacity_ * size_) {}

  // The cleared image of the next record.
  std::uint8_t* Next() {
    if (count_ == capacity_) Flush();
    std::uint8_t* image = images_.data() + count_ * size_;
    writer_.ClearRecordBuffer(image);
    ++count_;
    return image;
  }

  // Appends the batch and hands each record's keys on.
  void Flush() {
    if (count_ == 0) return;
    TDataTable& table = *writer_.Table();
    const std::int32_t first = table.GetPhysicalRecordCount() + 1;
    const auto count = static_cast<std::int32_t>(count_);
    for (std::int32_t i = 0; i < count; ++i) {
      std::uint8_t* image = Image(i);
      TDataCursor::SetRecordStatus(image, kRecordInUse);
      TDataCursor::SetRecordLink(image, first + i);
    }
    if (table.AppendRecordImages(images_.data(), count)) {
      if (gathered_ != nullptr) {
        for (std::int32_t i = 0; i < count; ++i) gathered_->Add(Image(i), first + i);
      }
    } else {
      for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t n = AppendWithoutKeys(writer_, Image(i));
        if (gathered_ != nullptr) gathered_->Add(Image(i), n);
      }
    }
    count_ = 0;
  }

 private:
  static constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
  std::uint8_t* Image(std::int32_t i) { return images_.data() + static_cast<std::size_t>(i) * size_; }

  TDataCursor& writer_;
  TGatheredKeys* gathered_;
  std::size_t size_;
  std::size_t capacity_;
  std::vector<std::uint8_t> images_;
  std::size_t count_ = 0;
};

std::int32_t LastIndexSlot(TDataCursor& writer) {
  return std::clamp(writer.Table()->GetIndexCount(), 0, 30);
}

// Builds every index of the new table (primary and secondary) from its
// records, as adding an index does. The records come from a table whose
// unique indexes held them, so a repeated key means damage there: the copy
// fails (9729) and the old table stays.
// With `gathered`, from the keys made while the records were written.
void BuildIndexes(TDataCursor& writer, TGatheredKeys* gathered) {
  TCursorIndexKeys keys(writer);
  TIndexFillPass pass(writer, keys);
  const std::int32_t count = LastIndexSlot(writer);
  for (std::int32_t s = 0; s <= count; ++s) {
    const auto slot = static_cast<std::uint8_t>(s);
    const IndexDescriptor& index = writer.Table()->GetIndexDescriptor(slot);
    const std::string name = index.Name.empty() ? std::string("Primary") : index.Name;
    const TIndexFillResult result = gathered != nullptr
                                        ? gathered->Build(pass, slot, index.Unique, name)
                                        : pass.Run(slot, index.Unique, true, name);
    if (!result.Completed || !result.ToPurge.empty()) {
      TErrorContext context;
      context.DatabaseName = writer.GetDatabaseName();
      context.TableName = writer.GetDisplayName();
      context.IndexName = name;
      writer.Engine().RaiseDataEngineError(KORVEL_KEYVIOL, context);
    }
  }
}

}  // namespace

void TCursorRecordCopy::ReportStep(TDataCursor& reader, std::int32_t visible, std::int32_t step,
                                   std::int32_t& reported) const {
  const std::int32_t percent =
      static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{copied_} * 100 / visible, 100));
  if (percent - reported >= step) {
    reported = percent;
    reader.ReportProgress(percent);
  }
}

void TCursorRecordCopy::CopyRecords(TDataTable& /*source*/, TDataDirectory& directory,
                                    const std::string& newTable,
                                    std::span<const std::int32_t> /*pairing*/) {
  copied_ = 0;
  CopyThrough(source_, directory, newTable);
}

void TCursorRecordCopy::CopyThrough(TDataCursor& reader, TDataDirectory& directory,
                                    const std::string& newTable) {
  TWorkCursor writer(directory, newTable);
  writer->SetKeepRecordIDs(true);
  writer->OpenCursor();
  if (params_) {
    TLocaleStringList words;
    for (const std::string& word : params_->StopWords) words.Add(word);
    writer->SetTextIndexParams(&words, params_->SpaceChars, params_->IncludeChars);
  }

  // The reader's fields (computed ones included) and the new table's.
  std::vector<FieldDescriptor> from;
  from.reserve(reader.FieldDefs().size());
  for (const TCursorFieldDef& def : reader.FieldDefs()) from.push_back(def.Descriptor);
  std::vector<FieldDescriptor> to;
  to.reserve(writer->FieldDefs().size());
  for (const TCursorFieldDef& def : writer->FieldDefs()) to.push_back(def.Descriptor);
  const std::vector<std::int32_t> pairing = PairFieldsByName(from, to);

  std::vector<std::uint8_t> in(reader.RecordSize(), 0);
  std::vector<std::uint8_t> out(writer->RecordSize(), 0);
  const std::int32_t visible = std::max<std::int32_t>(reader.VisibleRecordCount(), 1);
  const std::int32_t step = std::max<std::int32_t>(reader.GetProgressStep(), 1);
  std::int32_t reported = 0;

  // One write bracket for the whole copy; the indexes are built once every
  // record is in (far cheaper than a key insert per record).
  TWriteLockScope bracket(*writer);
  TCursorIndexKeys keys(*writer);
  std::optional<TGatheredKeys> gathered(std::in_place, keys, LastIndexSlot(*writer));
  if (gathered->Fit(reader.VisibleRecordCount())) {
    gathered->Reserve(reader.VisibleRecordCount());
  } else {
    gathered.reset();
  }
  std::optional<TImageBatch> batch;
  if (TImageBatch::Fits(*writer)) batch.emplace(*writer, gathered ? &*gathered : nullptr);
  std::size_t imageEnd = 0;
  const bool sameImages = batch && TImageBatch::SameImages(pairing, from, to, reader.RecordSize(),
                                                           writer->RecordSize(), imageEnd);
  reader.SetToBegin();
  while (reader.GetNextRecord(in.data()) == KORVEL_NONE) {
    if (batch) {
      if (sameImages) {
        TImageBatch::CopyImage(to, in.data(), batch->Next(), imageEnd);
      } else {
        CopyRecordValues(pairing, from, in.data(), to, batch->Next());
      }
      ++copied_;
      ReportStep(reader, visible, step, reported);
      continue;
    }
    writer->ClearRecordBuffer(out.data());
    CopyRecordValues(pairing, from, in.data(), to, out.data());
    for (std::size_t t = 0; t < to.size(); ++t) {
      const std::int32_t s = pairing[t];
      if (to[t].DataType != field_type::kBlob || s < 0 ||
          from[static_cast<std::size_t>(s)].DataType != field_type::kBlob ||
          from[static_cast<std::size_t>(s)].Computed) {
        continue;
      }
      const std::vector<std::uint8_t> value = ReadWholeBlob(reader, s + 1, in.data());
      if (value.empty()) continue;
      const auto n = static_cast<std::int32_t>(t) + 1;
      (void)writer->OpenBlob(n, out.data(), false, true, false, TDataCursor::kBlobModeWrite);
      writer->PutBlob(n, out.data(), false, static_cast<std::int32_t>(value.size()), value.data(),
                      0);
    }
    const std::int32_t n = AppendWithoutKeys(*writer, out.data());
    if (gathered) gathered->Add(out.data(), n);
    writer->FreeAllBlobs(false);
    ++copied_;
    ReportStep(reader, visible, step, reported);
  }
  if (batch) batch->Flush();
  BuildIndexes(*writer, gathered ? &*gathered : nullptr);
  writer->FlushBuffers({.BlobsChanged = true, .IndexChanged = true, .DataChanged = true});
  bracket.Release();
  reader.ReportProgress(100);
  writer.Close();
}

}  // namespace korvel
