#include "cursor/indexes/index_fill.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <stdexcept>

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

// The most bytes of keys a pass gathers to sort; a larger index is filled
// key by key.
constexpr std::uint64_t kBulkKeyBudget = std::uint64_t{512} << 20;

// A fetch that keeps finding the table changed: the cursor has exclusive
// use, so more than this is damage, not another writer.
constexpr int kFetchAttempts = 3;

bool IsChainDamage(const EKORVELEngineError& error) {
  return error.ErrorCode() == KORVEL_MEMOCORRUPT || error.ErrorCode() == KORVEL_ENDOFBLOB;
}

// The first eight bytes of a key (zero-padded) as a number that orders as
// the bytes do.
std::uint64_t KeyHead(const std::uint8_t* key, std::size_t length) {
  std::uint64_t head = 0;
  const std::size_t n = std::min<std::size_t>(length, 8);
  for (std::size_t i = 0; i < 8; ++i) head = (head << 8) | (i < n ? key[i] : 0u);
  return head;
}

// Byte positions at which some key differs from the first one, ascending.
std::vector<std::size_t> VaryingPositions(const std::uint8_t* keys, std::size_t keyLength,
                                          std::size_t count) {
  std::vector<std::uint8_t> differs(keyLength, 0);
  for (std::size_t i = 1; i < count; ++i) {
    const std::uint8_t* key = keys + i * keyLength;
    for (std::size_t p = 0; p < keyLength; ++p) differs[p] |= key[p] ^ keys[p];
  }
  std::vector<std::size_t> positions;
  for (std::size_t p = 0; p < keyLength; ++p) {
    if (differs[p] != 0) positions.push_back(p);
  }
  return positions;
}

// Keys that differ in at most this many byte positions are sorted by a
// byte at a time (each pass linear) rather than by comparisons.
constexpr std::size_t kMaxRadixPasses = 10;

// The positions 0..count-1 in byte order of their keys, ordered one byte
// at a time from the last varying position to the first; each pass keeps
// the order of equal bytes, so equal keys stay in position order.
std::vector<std::uint32_t> RadixOrder(const std::uint8_t* keys, std::size_t keyLength,
                                      std::size_t count, const std::vector<std::size_t>& positions) {
  std::vector<std::uint32_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<std::uint32_t>(i);
  std::vector<std::uint32_t> next(count);
  for (auto at = positions.rbegin(); at != positions.rend(); ++at) {
    const std::size_t p = *at;
    std::array<std::size_t, 257> starts{};
    for (std::size_t i = 0; i < count; ++i) ++starts[std::size_t{keys[i * keyLength + p]} + 1];
    for (std::size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
    for (const std::uint32_t i : order) next[starts[keys[std::size_t{i} * keyLength + p]]++] = i;
    order.swap(next);
  }
  return order;
}

}  // namespace

std::vector<std::uint32_t> TIndexFillPass::SortedOrder(std::uint8_t slot,
                                                       const std::vector<std::uint8_t>& keyBytes,
                                                       std::size_t keyLength, std::size_t count) {
  std::vector<std::uint32_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<std::uint32_t>(i);
  if (count < 2) return order;
  auto keyOf = [&](std::size_t i) { return keyBytes.data() + i * keyLength; };
  const bool bytewise = keys_.ComparesBytewise(slot);
  auto compare = [&](std::size_t a, std::size_t b) {
    return bytewise ? std::memcmp(keyOf(a), keyOf(b), keyLength)
                    : keys_.CompareKeys(slot, keyOf(a), keyOf(b));
  };
  // Keys that come in order already (an index whose order the records were
  // written in) need no sort.
  bool ordered = true;
  for (std::size_t i = 1; i < count && ordered; ++i) ordered = compare(i - 1, i) <= 0;
  if (ordered) return order;
  if (!bytewise) {
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      const int c = compare(a, b);
      return c != 0 ? c < 0 : a < b;
    });
    return order;
  }
  // Byte order over few varying bytes: a pass per byte.
  if (const std::vector<std::size_t> positions = VaryingPositions(keyBytes.data(), keyLength, count);
      positions.size() <= kMaxRadixPasses) {
    return RadixOrder(keyBytes.data(), keyLength, count, positions);
  }
  // Byte order: the leading bytes compare as one number, the rest (if
  // any) by memcmp; equal keys stay in physical order.
  struct THeaded {
    std::uint64_t Head;
    std::uint32_t Index;
  };
  std::vector<THeaded> headed(count);
  for (std::size_t i = 0; i < count; ++i)
    headed[i] = {KeyHead(keyOf(i), keyLength), static_cast<std::uint32_t>(i)};
  const std::size_t tail = keyLength > 8 ? keyLength - 8 : 0;
  std::sort(headed.begin(), headed.end(), [&](const THeaded& a, const THeaded& b) {
    if (a.Head != b.Head) return a.Head < b.Head;
    if (tail != 0) {
      const int c = std::memcmp(keyOf(a.Index) + 8, keyOf(b.Index) + 8, tail);
      if (c != 0) return c < 0;
    }
    return a.Index < b.Index;
  });
  for (std::size_t i = 0; i < count; ++i) order[i] = headed[i].Index;
  return order;
}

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

std::size_t IIndexKeyAccess::KeyLength(std::uint8_t /*slot*/) {
  throw std::logic_error("this index access builds no index in bulk");
}

int IIndexKeyAccess::CompareKeys(std::uint8_t /*slot*/, const std::uint8_t* /*a*/,
                                 const std::uint8_t* /*b*/) {
  throw std::logic_error("this index access builds no index in bulk");
}

void IIndexKeyAccess::BuildInBulk(std::uint8_t /*slot*/,
                                  std::span<const std::uint8_t* const> /*keys*/,
                                  std::span<const std::int32_t> /*records*/) {
  throw std::logic_error("this index access builds no index in bulk");
}

TIndexFillResult TIndexFillPass::Run(std::uint8_t slot, bool unique, bool purgeDuplicates,
                                     const std::string& indexName) {
  if (keys_.CanBuildInBulk(slot) &&
      FitsBulkBudget(keys_.KeyLength(slot), cursor_.GetPhysicalRecordCount())) {
    return RunInBulk(slot, unique, purgeDuplicates, indexName);
  }
  return RunKeyByKey(slot, unique, purgeDuplicates, indexName);
}

bool TIndexFillPass::FitsBulkBudget(std::size_t keyLength, std::int32_t records) {
  const std::uint64_t bytes = std::uint64_t{keyLength + sizeof(std::int32_t)} *
                              static_cast<std::uint64_t>(std::max<std::int32_t>(records, 0));
  return bytes <= kBulkKeyBudget;
}

TIndexFillResult TIndexFillPass::RunInBulk(std::uint8_t slot, bool unique, bool purgeDuplicates,
                                           const std::string& indexName) {
  record_.assign(std::max<std::size_t>(cursor_.RecordSize(), 1), 0);
  std::vector<std::uint8_t> key(kKeyBufferSize, 0);
  const std::size_t keyLength = keys_.KeyLength(slot);
  const std::int32_t physical = cursor_.GetPhysicalRecordCount();
  const std::int32_t step = std::max<std::int32_t>(cursor_.GetProgressStep(), 1);
  std::int32_t reported = 0;

  // Every live record's key, in physical order; the records whose key could
  // not be made.
  std::vector<std::uint8_t> keyBytes;
  std::vector<std::int32_t> records;
  std::vector<std::int32_t> failed;
  for (std::int32_t n = 1; n <= physical; ++n) {
    try {
      if (ReadRecord(n)) {
        std::fill(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(keyLength),
                  std::uint8_t{0});
        keys_.BuildKey(slot, record_.data(), key.data());
        keyBytes.insert(keyBytes.end(), key.begin(),
                        key.begin() + static_cast<std::ptrdiff_t>(keyLength));
        records.push_back(n);
      }
    } catch (const EKORVELEngineError&) {
      failed.push_back(n);
    }
    const std::int32_t percent =
        static_cast<std::int32_t>(static_cast<std::int64_t>(n) * 100 / physical);
    if (percent - reported >= step) {
      reported = percent;
      cursor_.ReportProgress(percent);
    }
  }

  return RunGathered(slot, unique, purgeDuplicates, indexName, keyBytes, records, failed);
}

TIndexFillResult TIndexFillPass::RunGathered(std::uint8_t slot, bool unique, bool purgeDuplicates,
                                             const std::string& indexName,
                                             const std::vector<std::uint8_t>& keyBytes,
                                             const std::vector<std::int32_t>& records,
                                             const std::vector<std::int32_t>& failed) {
  TIndexFillResult result;
  const std::size_t keyLength = keys_.KeyLength(slot);
  if (keyBytes.size() != records.size() * keyLength)
    throw std::logic_error("gathered keys and records differ in number");
  if (std::adjacent_find(records.begin(), records.end(), std::greater_equal<>()) != records.end())
    throw std::logic_error("gathered records not in ascending physical order");
  // Index order; among equal keys physical order, so the first record of a
  // unique key keeps it, as when inserting key by key.
  const std::vector<std::uint32_t> order = SortedOrder(slot, keyBytes, keyLength, records.size());
  auto keyOf = [&](std::uint32_t i) { return keyBytes.data() + std::size_t{i} * keyLength; };
  std::vector<std::int32_t> duplicates;
  std::vector<bool> dropped(records.size(), false);
  if (unique) {
    const bool bytewise = keys_.ComparesBytewise(slot);
    for (std::size_t i = 1; i < order.size(); ++i) {
      const std::uint8_t* prior = keyOf(order[i - 1]);
      const std::uint8_t* key = keyOf(order[i]);
      if ((bytewise ? std::memcmp(prior, key, keyLength)
                    : keys_.CompareKeys(slot, prior, key)) != 0)
        continue;
      // order[i - 1] may itself be a dropped duplicate: the group's first stays.
      duplicates.push_back(records[order[i]]);
      dropped[order[i]] = true;
    }
    std::sort(duplicates.begin(), duplicates.end());
  }

  // The callback is asked in physical order, as the records were met.
  bool stopAsking = false;
  std::size_t f = 0;
  std::size_t d = 0;
  while (f < failed.size() || d < duplicates.size()) {
    const bool failure = d == duplicates.size() ||
                         (f < failed.size() && failed[f] < duplicates[d]);
    const std::int32_t n = failure ? failed[f++] : duplicates[d++];
    if (failure) {
      bool ignored = false;
      if (!cursor_.ReportDataLoss(kCauseOther, {}, ignored)) return result;
    } else if (!purgeDuplicates && !stopAsking) {
      TErrorContext context;
      context.DatabaseName = cursor_.GetDatabaseName();
      context.TableName = cursor_.GetDisplayName();
      context.IndexName = indexName;
      const EKORVELEngineError violation(KORVEL_KEYVIOL, context);
      if (!cursor_.ReportDataLoss(kCauseKeyViolation, violation.what(), stopAsking)) return result;
    }
    result.ToPurge.push_back(n);
  }

  std::vector<const std::uint8_t*> sortedKeys;
  std::vector<std::int32_t> sortedRecords;
  sortedKeys.reserve(order.size());
  sortedRecords.reserve(order.size());
  for (const std::uint32_t i : order) {
    if (dropped[i]) continue;
    sortedKeys.push_back(keyOf(i));
    sortedRecords.push_back(records[i]);
  }
  keys_.BuildInBulk(slot, sortedKeys, sortedRecords);
  result.KeysInserted = static_cast<std::int32_t>(sortedKeys.size());
  cursor_.ReportProgress(100);
  result.Completed = true;
  return result;
}

TIndexFillResult TIndexFillPass::RunKeyByKey(std::uint8_t slot, bool unique,
                                             bool purgeDuplicates, const std::string& indexName) {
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
