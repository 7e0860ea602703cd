// The lean write path of a new canned result table: rows gathered, sorted
// by their primary keys, stored in key order, the index built in one pass.

#include "sql/run/result_row_writer.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <span>
#include <stdexcept>

#include "cursor/btree/bulk_build.h"
#include "cursor/btree/cursor_page_store.h"
#include "cursor/core/data_cursor.h"
#include "cursor/keys/index_key_builder.h"
#include "storage/session/data_directory.h"
#include "storage/table/data_file.h"

namespace korvel {

namespace {

// Releases the write lock on every path.
class TWriteLockHold {
 public:
  explicit TWriteLockHold(TDataCursor& cursor) : cursor_(cursor) { cursor_.BeginWriteLock(); }
  ~TWriteLockHold() { cursor_.EndWriteLock(); }
  TWriteLockHold(const TWriteLockHold&) = delete;
  TWriteLockHold& operator=(const TWriteLockHold&) = delete;

 private:
  TDataCursor& cursor_;
};

}  // namespace

bool TResultRowWriter::Suits(TDataCursor& result, bool temporary) {
  if (!temporary || !result.IsOpen()) return false;
  if (result.IndexSlot() != 0 || result.GetSecondaryIndexCount() != 0) return false;
  if (result.GetBlobFieldCount() != 0 || result.HasAutoIncField() || result.HasComputedFields()) {
    return false;
  }
  if (result.GetEncrypted() || result.Directory().InTransaction()) return false;
  return result.GetRecordCount() == 0 && result.GetPhysicalRecordCount() == 0;
}

TResultRowWriter::TResultRowWriter(TDataCursor& result, std::size_t budgetBytes)
    : result_(result),
      recordSize_(static_cast<std::size_t>(result.RecordSize())),
      budgetBytes_(budgetBytes) {}

void TResultRowWriter::Add(const std::uint8_t* row) {
  if (direct_) {
    result_.AppendRecord(const_cast<std::uint8_t*>(row), false, false, false, true, true);
    return;
  }
  rows_.insert(rows_.end(), row, row + recordSize_);
  ++count_;
  if (rows_.size() >= budgetBytes_) {
    WriteGathered();
    direct_ = true;
  }
}

void TResultRowWriter::Finish() {
  if (!direct_) WriteGathered();
  direct_ = true;
}

namespace {

// Whether the index's keys compare as plain bytes (CompareIndexKeys then
// compares them as one run): no locale collation of a string, no
// descending field, no full-text word.
bool BytewiseKeys(const TIndexKeyLayout& layout) {
  if (layout.FullText) return false;
  return std::none_of(layout.Segments.begin(), layout.Segments.end(), [&](const TKeySegment& s) {
    return s.Descending || (layout.LocaleId != 0 && s.IsString);
  });
}

}  // namespace

void TResultRowWriter::WriteGathered() {
  if (count_ == 0) return;
  const TIndexKeyLayout& layout = result_.KeyLayout();
  const std::size_t keyLength = layout.KeyLength;
  TWriteLockHold lock(result_);
  // RecordIDs in arrival order: equal ORDER BY values keep it, as the
  // index's last key field is the RecordID.
  std::vector<std::uint8_t> keys(count_ * keyLength, 0);
  std::vector<std::uint8_t> key(kKeyBufferSize, 0);
  for (std::size_t i = 0; i < count_; ++i) {
    std::uint8_t* image = rows_.data() + i * recordSize_;
    TDataCursor::SetRecordID(image, result_.TakeNextRecordID());
    // The table check (and a saved copy) expects every record's hash.
    TDataCursor::SetRecordHash(image, result_.ComputeRecordHash(image));
    BuildIndexKey(layout, result_.FieldDefs(), std::span<const std::uint8_t>(image, recordSize_),
                  std::span<std::uint8_t>(key));
    std::memcpy(keys.data() + i * keyLength, key.data(), keyLength);
  }
  std::vector<std::uint32_t> order(count_);
  std::iota(order.begin(), order.end(), 0u);
  if (BytewiseKeys(layout)) {
    // The keys order as their bytes do: their first sixteen bytes, read as
    // two big-endian numbers, decide the comparisons of short keys (an
    // ORDER BY column and the RecordID) without a call, and most others.
    struct THead {
      std::uint64_t High;
      std::uint64_t Low;
    };
    std::vector<THead> heads(count_);
    const std::size_t headBytes = std::min<std::size_t>(keyLength, 16);
    for (std::size_t i = 0; i < count_; ++i) {
      std::uint64_t words[2] = {0, 0};
      const std::uint8_t* k = keys.data() + i * keyLength;
      for (std::size_t b = 0; b < 16; ++b) {
        words[b / 8] = (words[b / 8] << 8) | (b < headBytes ? k[b] : 0u);
      }
      heads[i] = {words[0], words[1]};
    }
    const std::size_t rest = keyLength - headBytes;
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      const THead& x = heads[a];
      const THead& y = heads[b];
      if (x.High != y.High) return x.High < y.High;
      if (x.Low != y.Low) return x.Low < y.Low;
      return rest != 0 && std::memcmp(keys.data() + a * keyLength + headBytes,
                                      keys.data() + b * keyLength + headBytes, rest) < 0;
    });
  } else {
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return CompareIndexKeys(layout, keys.data() + a * keyLength, keys.data() + b * keyLength,
                              static_cast<std::uint32_t>(keyLength)) < 0;
    });
  }
  {
    TCursorPageStore store(result_, 0);
    TIndexBulkBuild build(layout, store);
    for (const std::uint32_t i : order) {
      const std::uint8_t* image = rows_.data() + std::size_t{i} * recordSize_;
      TRecord* record = nullptr;
      if (!result_.AllocRecord(record)) throw std::runtime_error("result record slot");
      const std::int32_t n = record->Number();
      const auto stored = static_cast<std::size_t>(record->DataSize());
      std::memset(record->Data(), 0, stored);
      std::memcpy(record->Data(), image, std::min(stored, recordSize_));
      record->SetStatus(kRecordInUse);
      TDataCursor::SetRecordLink(record->Data(), n);
      record->SetDirty(true);
      result_.ReleaseRecordBuffer(record);
      build.Add(keys.data() + std::size_t{i} * keyLength, n);
      result_.IncRecordCount();
    }
    build.Finish();
  }
  result_.FlushBuffers({.IndexChanged = true, .DataChanged = true});
  rows_.clear();
  rows_.shrink_to_fit();
  count_ = 0;
}

void TResultRowWriter::CheckInvariants() const {
  if (rows_.size() != count_ * recordSize_) {
    throw std::logic_error("result row writer invariant 1 broken: rows and count differ");
  }
  if (direct_ && count_ != 0) {
    throw std::logic_error("result row writer invariant 2 broken: rows gathered after finish");
  }
}

}  // namespace korvel
