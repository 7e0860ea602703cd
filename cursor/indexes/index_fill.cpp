#include "cursor/indexes/index_fill.h"

#include <algorithm>
#include <cstring>

#include "cursor/core/data_cursor.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/format/little_endian.h"
#include "storage/format/table_format.h"
#include "storage/table/data_file.h"
#include "storage/table/data_table.h"

namespace korvel {
namespace {

// Data-loss causes of the callback.
constexpr std::int32_t kCauseOther = 0;
constexpr std::int32_t kCauseKeyViolation = 1;

// A fetch that keeps finding the table changed: the cursor has exclusive
// use, so more than this is damage, not another writer.
constexpr int kFetchAttempts = 3;

bool IsChainDamage(const EKORVELEngineError& error) {
  return error.ErrorCode() == KORVEL_MEMOCORRUPT || error.ErrorCode() == KORVEL_ENDOFBLOB;
}

}  // namespace

bool TIndexFillPass::ReadRecord(std::int32_t n) {
  TRecord* record = nullptr;
  bool fetched = false;
  for (int attempt = 0; attempt < kFetchAttempts && !fetched; ++attempt) {
    fetched = cursor_.FetchRecord(n, false, record);
  }
  if (!fetched) cursor_.RaiseTableError(KORVEL_NOCURRREC, "record " + std::to_string(n));
  const bool live = record->GetStatus() != kRecordFree;
  if (live) {
    const std::size_t size = std::min<std::size_t>(record_.size(),
                                                   static_cast<std::size_t>(record->DataSize()));
    std::memcpy(record_.data(), record->Data(), size);
  }
  cursor_.ReleaseRecordBuffer(record);
  return live;
}

TIndexFillResult TIndexFillPass::Run(std::uint8_t slot, bool unique, bool purgeDuplicates,
                                     const std::string& indexName) {
  TIndexFillResult result;
  record_.assign(std::max<std::size_t>(cursor_.RecordSize(), 1), 0);
  std::vector<std::uint8_t> key(kKeyBufferSize, 0);
  const std::int32_t physical = cursor_.GetPhysicalRecordCount();
  const std::int32_t step = std::max<std::int32_t>(cursor_.GetProgressStep(), 1);
  std::int32_t reported = 0;
  bool stopAsking = false;

  for (std::int32_t n = 1; n <= physical; ++n) {
    bool takeOut = false;
    try {
      if (ReadRecord(n)) {
        std::fill(key.begin(), key.end(), std::uint8_t{0});
        keys_.BuildKey(slot, record_.data(), key.data());
        if (unique && keys_.KeyExists(slot, key.data())) {
          if (purgeDuplicates || stopAsking) {
            takeOut = true;
          } else {
            TErrorContext context;
            context.DatabaseName = cursor_.GetDatabaseName();
            context.TableName = cursor_.GetDisplayName();
            context.IndexName = indexName;
            const EKORVELEngineError violation(KORVEL_KEYVIOL, context);
            if (!cursor_.ReportDataLoss(kCauseKeyViolation, violation.what(), stopAsking)) {
              return result;
            }
            takeOut = true;
          }
        } else {
          keys_.InsertKey(slot, key.data(), n);
          ++result.KeysInserted;
        }
      }
    } catch (const EKORVELEngineError&) {
      bool ignored = false;
      if (!cursor_.ReportDataLoss(kCauseOther, {}, ignored)) return result;
      takeOut = true;
    }
    if (takeOut) result.ToPurge.push_back(n);
    const std::int32_t percent =
        static_cast<std::int32_t>(static_cast<std::int64_t>(n) * 100 / physical);
    if (percent - reported >= step) {
      reported = percent;
      cursor_.ReportProgress(percent);
    }
  }
  cursor_.ReportProgress(100);
  result.Completed = true;
  return result;
}

void TIndexFillPass::Purge(const std::vector<std::int32_t>& records,
                           std::span<const std::uint8_t> otherSlots) {
  if (records.empty()) return;
  record_.assign(std::max<std::size_t>(cursor_.RecordSize(), 1), 0);
  std::vector<std::uint8_t> key(kKeyBufferSize, 0);
  for (const std::int32_t n : records) {
    if (!ReadRecord(n)) continue;
    for (const std::uint8_t other : otherSlots) {
      std::fill(key.begin(), key.end(), std::uint8_t{0});
      keys_.BuildKey(other, record_.data(), key.data());
      // A record the old index never held (damage) has nothing to remove.
      if (keys_.KeyExists(other, key.data())) keys_.DeleteKey(other, key.data());
    }
  }
  for (const std::int32_t n : records) {
    TRecord* record = nullptr;
    bool fetched = false;
    for (int attempt = 0; attempt < kFetchAttempts && !fetched; ++attempt) {
      fetched = cursor_.FetchRecord(n, false, record);
    }
    if (!fetched) cursor_.RaiseTableError(KORVEL_NOCURRREC, "record " + std::to_string(n));
    if (record->GetStatus() == kRecordFree) {
      cursor_.ReleaseRecordBuffer(record);
      continue;
    }
    try {
      PurgeRecordExtras(cursor_, n, record->Data());
      cursor_.FreeRecordSlot(*record);
    } catch (...) {
      cursor_.ReleaseRecordBuffer(record);
      throw;
    }
    cursor_.ReleaseRecordBuffer(record);
    cursor_.DecRecordCount();
  }
}

std::int32_t TIndexFillPass::FillAll(std::uint8_t slot, const std::function<void()>& onRecord) {
  record_.assign(std::max<std::size_t>(cursor_.RecordSize(), 1), 0);
  std::vector<std::uint8_t> key(kKeyBufferSize, 0);
  const std::int32_t physical = cursor_.GetPhysicalRecordCount();
  std::int32_t taken = 0;
  for (std::int32_t n = 1; n <= physical; ++n) {
    if (!ReadRecord(n)) continue;
    std::fill(key.begin(), key.end(), std::uint8_t{0});
    keys_.BuildKey(slot, record_.data(), key.data());
    keys_.InsertKey(slot, key.data(), n);
    if (onRecord) onRecord();
    ++taken;
  }
  return taken;
}

void PurgeRecordExtras(TDataCursor& cursor, std::int32_t physicalRecord,
                       const std::uint8_t* record) {
  // The stored record as a record buffer of the cursor, numbered with its
  // slot, so that the word and BLOB units read it as any record.
  std::vector<std::uint8_t> image(std::max<std::size_t>(cursor.RecordSize(), 1), 0);
  const std::size_t stored = std::min<std::size_t>(
      image.size(), static_cast<std::size_t>(cursor.Table()->GetRecordSize()));
  std::memcpy(image.data(), record, stored);
  TDataCursor::SetRecordLink(image.data(), physicalRecord);

  std::vector<FieldDescriptor> blobs;
  const std::int32_t fields = cursor.GetTableFieldCount();
  for (std::int32_t n = 1; n <= fields; ++n) {
    const FieldDescriptor field = cursor.TableFieldDefByNumber(n);
    if (field.DataType != field_type::kBlob || field.Computed) continue;
    if (std::size_t{field.Offset} + 1 + kBlobReferenceSize > stored) continue;
    blobs.push_back(field);
  }

  // Words first, while the chains still hold the memos.
  cursor.DeleteStoredRecordWords(image.data());

  for (const FieldDescriptor& field : blobs) {
    const std::uint8_t* reference = image.data() + field.Offset + 1;
    const std::int32_t first = le::LoadI32(reference + blob_reference_offset::kFirstBlock);
    const std::int32_t blobId = le::LoadI32(reference + blob_reference_offset::kBlobID);
    // No chain, or (damage) a handle value that never belongs in a file.
    if (first <= 0) continue;
    // A damaged chain is left where it lies (FreeBlocks frees nothing of
    // it): stopping here would leave the purge half done, with keys of
    // the other indexes already gone for records still in place.
    try {
      cursor.FreeBlocks(first, blobId);
    } catch (const EKORVELEngineError& error) {
      if (!IsChainDamage(error)) throw;
    }
  }
}

}  // namespace korvel
