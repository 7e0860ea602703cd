// The full copy of a structure change: every live record of the old table
// goes, field by field, into a new table built under a temporary name in
// the table's own directory. The old files are only read; the caller swaps
// the new table in once the cursor is closed (storage/session/table_swap.h),
// so that a failure anywhere before the swap leaves the old table whole.
//
// The new table is built beside the old one, not in a private directory:
// the swap then renames within one directory and never copies across
// devices, where a failed move would leave neither table complete.

#include <algorithm>
#include <cstring>
#include <vector>

#include "cursor/alter/alter_loss.h"
#include "cursor/alter/alter_table.h"
#include "cursor/core/data_cursor.h"
#include "foundation/convert.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/format/little_endian.h"
#include "storage/table/data_file.h"

namespace korvel {
namespace {

// The new table's cursor: exclusive, no locks, no triggers, RecordIDs kept.
// Closed on every way out; a failure while closing after another one is
// not the one to report.
class TAlterWriter {
 public:
  TAlterWriter(TDataDirectory& directory, const std::string& tableName) : cursor_(directory) {
    cursor_.SetTableName(tableName);
    cursor_.SetExclusive(true);
    cursor_.SetNoLocking(true);
    cursor_.SetUserCursor(false);
    cursor_.SetTriggersOff(true);
    cursor_.SetKeepRecordIDs(true);
  }
  ~TAlterWriter() {
    if (!cursor_.IsOpen()) return;
    try {
      cursor_.FreeAllBlobs(true, true);
      cursor_.CloseCursor(true);
    } catch (...) {
    }
  }
  TAlterWriter(const TAlterWriter&) = delete;
  TAlterWriter& operator=(const TAlterWriter&) = delete;
  TDataCursor* operator->() { return &cursor_; }
  TDataCursor& operator*() { return cursor_; }

 private:
  TDataCursor cursor_;
};

void DropTable(TDataDirectory& directory, const std::string& name) noexcept {
  try {
    if (directory.TableExists(name, false, false)) directory.DeleteTable(name);
  } catch (...) {
    // A leftover under a temporary name is not a loss.
  }
}

// Record n of the reader's table into `image` (its link set to n); false
// for a free slot.
bool ReadSlot(TDataCursor& reader, std::int32_t n, std::vector<std::uint8_t>& image) {
  TRecord* record = nullptr;
  bool fetched = false;
  for (int attempt = 0; attempt < 3 && !fetched; ++attempt) {
    fetched = reader.FetchRecord(n, false, record);
  }
  if (!fetched) reader.RaiseTableError(KORVEL_NOCURRREC, "record " + std::to_string(n));
  const bool live = record->GetStatus() != kRecordFree;
  std::fill(image.begin(), image.end(), std::uint8_t{0});
  if (live) {
    std::memcpy(image.data(), record->Data(),
                std::min<std::size_t>(image.size(), static_cast<std::size_t>(record->DataSize())));
  }
  reader.ReleaseRecordBuffer(record);
  if (live) TDataCursor::SetRecordLink(image.data(), n);
  return live;
}

// The whole BLOB value of the reader's field, read through a transient
// buffer that is let go again.
std::vector<std::uint8_t> ReadBlobValue(TDataCursor& reader, std::int32_t n,
                                        std::uint8_t* record) {
  const std::int32_t size =
      reader.OpenBlob(n, record, false, true, false, TDataCursor::kBlobModeRead);
  std::vector<std::uint8_t> value(static_cast<std::size_t>(std::max(size, 0)));
  try {
    if (size > 0 && reader.GetBlob(n, record, false, size, value.data(), 0) != size) {
      reader.RaiseTableError(KORVEL_MEMOCORRUPT, reader.GetFieldDef(n).Descriptor.Name);
    }
  } catch (...) {
    reader.FreeBlob(n, record, false, false);
    throw;
  }
  reader.FreeBlob(n, record, false, false);
  return value;
}

// The loss cause and text of an error raised by an append.
std::pair<std::int32_t, std::string> CauseOfAppendError(const EKORVELEngineError& error) {
  switch (error.ErrorCode()) {
    case KORVEL_KEYVIOL:
      return {kLossKeyViolation,
              error.ErrorIndexName().empty() ? std::string("Primary") : error.ErrorIndexName()};
    case KORVEL_MINVALERR:
    case KORVEL_MAXVALERR:
    case KORVEL_REQDERR:
      return {kLossValueCheck, error.ErrorFieldName()};
    default:
      return {kLossOther, {}};
  }
}

// The copy of one record. False when a question was answered with stop.
class TRecordTransfer {
 public:
  TRecordTransfer(TDataCursor& reader, TDataCursor& writer, const TAlterShape& after,
                  TDataLossAsker& asker)
      : reader_(reader), writer_(writer), after_(after), asker_(asker) {
    const std::span<const FieldDescriptor> old = reader_.Table()->GetTableFields();
    oldFields_.assign(old.begin(), old.end());
    // New position of each old field (by continuation number), or -1.
    target_.assign(oldFields_.size(), -1);
    for (std::size_t j = 0; j < after_.Fields.size(); ++j) {
      const std::int16_t number = after_.Fields[j].Number;
      if (number >= 1 && static_cast<std::size_t>(number) <= oldFields_.size()) {
        target_[static_cast<std::size_t>(number - 1)] = static_cast<std::int32_t>(j);
      }
    }
    std::size_t room = kValueBufferSize;
    for (const FieldDescriptor& f : oldFields_) room = std::max<std::size_t>(room, f.StoredSize + 1u);
    for (const FieldDescriptor& f : after_.Fields) room = std::max<std::size_t>(room, f.StoredSize + 1u);
    value_.assign(room, 0);
  }

  // Fills `out` (a fresh record of the writer) from `in`; false: stop.
  bool Fill(std::uint8_t* in, std::uint8_t* out) {
    writer_.InitRecordBuffer(out);
    for (std::size_t i = 0; i < oldFields_.size(); ++i) {
      const FieldDescriptor& from = oldFields_[i];
      const std::int32_t j = target_[i];
      if (j < 0) {
        if (!asker_.Ask(kLossFieldDropped, from.Name)) return false;
        continue;
      }
      const FieldDescriptor& to = after_.Fields[static_cast<std::size_t>(j)];
      const std::int32_t oldNumber = static_cast<std::int32_t>(i + 1);
      const std::int32_t newNumber = j + 1;
      if (!CopyValue(from, oldNumber, in, to, newNumber, out)) {
        if (!asker_.Ask(kLossConversion, from.Name)) return false;
      }
    }
    TDataCursor::SetRecordID(out, TDataCursor::GetRecordID(in));
    return true;
  }

 private:
  // False when the value cannot take the new type.
  bool CopyValue(const FieldDescriptor& from, std::int32_t oldNumber, std::uint8_t* in,
                 const FieldDescriptor& to, std::int32_t newNumber, std::uint8_t* out) {
    if (in[from.Offset] == 0) {
      writer_.SetFieldValue(newNumber, out, false, true, nullptr);
      return true;
    }
    const bool fromBlob = from.DataType == field_type::kBlob;
    const bool toBlob = to.DataType == field_type::kBlob;
    if (fromBlob != toBlob) return false;
    if (fromBlob) {
      const std::vector<std::uint8_t> value = ReadBlobValue(reader_, oldNumber, in);
      (void)writer_.OpenBlob(newNumber, out, false, true, false, TDataCursor::kBlobModeWrite);
      if (!value.empty()) {
        writer_.PutBlob(newNumber, out, false, static_cast<std::int32_t>(value.size()),
                        value.data(), 0);
      }
      return true;
    }
    std::fill(value_.begin(), value_.end(), std::uint8_t{0});
    bool isNull = false;
    reader_.GetFieldValue(oldNumber, in, isNull, value_.data());
    if (isNull) {
      writer_.SetFieldValue(newNumber, out, false, true, nullptr);
      return true;
    }
    if (!ConvertValue(static_cast<TDataType>(from.DataType), from.StoredSize, value_,
                      to.StoredDecimals, to.StoredSize, static_cast<TDataType>(to.DataType))) {
      return false;
    }
    try {
      writer_.SetFieldValue(newNumber, out, false, true, value_.data());
    } catch (const EKORVELEngineError&) {
      return false;
    }
    return true;
  }

  TDataCursor& reader_;
  TDataCursor& writer_;
  const TAlterShape& after_;
  TDataLossAsker& asker_;
  std::vector<FieldDescriptor> oldFields_;
  std::vector<std::int32_t> target_;
  std::vector<std::uint8_t> value_;
};

// The highest auto-increment value the record holds.
std::int32_t HighestAutoInc(TDataCursor& writer, const TAlterShape& after,
                            const std::uint8_t* record) {
  std::int32_t highest = 0;
  for (std::size_t j = 0; j < after.Fields.size(); ++j) {
    const FieldDescriptor& field = after.Fields[j];
    if (field.DataType != field_type::kInteger || field.SubType != field_subtype::kAutoInc) {
      continue;
    }
    bool isNull = true;
    std::int32_t value = 0;
    writer.GetFieldValue(static_cast<std::int32_t>(j + 1), record, isNull, &value);
    if (!isNull) highest = std::max(highest, value);
  }
  return highest;
}

}  // namespace

std::string AlterFullCopy(TDataCursor& cursor, const TAlterTableInput& input,
                          const TAlterShape& after, TDataLossAsker& asker) {
  TDataDirectory& directory = cursor.Directory();
  TDataTable& oldTable = *cursor.Table();
  const std::string scratch = directory.TempResultTableName();
  TCreateTableInput settings = input.Table;
  settings.LastAutoInc = 0;
  try {
    TDataTable& created = CreateTableFiles(directory, scratch, settings, true);
    directory.CloseTable(&created, false, false, false, false);
  } catch (...) {
    // Also when the data file could not be made: the name's reservation
    // is an empty data file, listed as a table until it goes.
    DropTable(directory, scratch);
    throw;
  }
  bool stopped = false;
  try {
    TAlterWriter writer(directory, scratch);
    writer->OpenCursor();
    {
      TLocaleStringList words;
      for (const std::string& word : input.StopWords) words.Add(word);
      writer->SetTextIndexParams(&words, input.SpaceChars, input.IncludeChars);
      writer->WriteTextIndexParams();
    }
    TRecordTransfer transfer(cursor, *writer, after, asker);
    std::vector<std::uint8_t> in(std::max<std::size_t>(cursor.RecordSize(), 1), 0);
    std::vector<std::uint8_t> out(std::max<std::size_t>(writer->RecordSize(), 1), 0);
    std::int32_t highestKept = 0;
    const std::int32_t physical = cursor.GetPhysicalRecordCount();
    const std::int32_t step = std::max<std::int32_t>(cursor.GetProgressStep(), 1);
    std::int32_t reported = 0;
    for (std::int32_t n = 1; n <= physical && !stopped; ++n) {
      if (ReadSlot(cursor, n, in)) {
        bool filled = false;
        try {
          filled = transfer.Fill(in.data(), out.data());
        } catch (const EKORVELEngineError&) {
          writer->FreeAllBlobs(true, true);
          stopped = !asker.Ask(kLossOther, {});
          filled = false;
          if (stopped) break;
          continue;
        }
        if (!filled) {
          writer->FreeAllBlobs(true, true);
          stopped = true;
          break;
        }
        const std::int32_t highest = HighestAutoInc(*writer, after, out.data());
        try {
          writer->AppendRecord(out.data(), false, false, true, false, true);
          highestKept = std::max(highestKept, highest);
        } catch (const EKORVELEngineError& error) {
          writer->FreeAllBlobs(true, true);
          const auto [cause, text] = CauseOfAppendError(error);
          stopped = !asker.Ask(cause, text);
        }
      }
      const std::int32_t percent =
          static_cast<std::int32_t>(static_cast<std::int64_t>(n) * 100 / physical);
      if (percent - reported >= step) {
        reported = percent;
        cursor.ReportProgress(percent);
      }
    }
    if (!stopped) {
      TDataTable& table = *writer->Table();
      table.SetNextAutoInc(
          AlterAutoIncCounter(oldTable.GetNextAutoInc(), highestKept, input.Table.LastAutoInc));
      table.SetNextRecordID(std::max(oldTable.GetNextRecordID(), table.GetNextRecordID()));
      writer->FlushBuffers({.Force = true, .OsFlush = true, .BlobsChanged = true,
                            .IndexChanged = true, .DataChanged = true});
      writer->CloseCursor(true);
    }
  } catch (...) {
    DropTable(directory, scratch);
    throw;
  }
  if (stopped) {
    DropTable(directory, scratch);
    return {};
  }
  return scratch;
}

}  // namespace korvel
