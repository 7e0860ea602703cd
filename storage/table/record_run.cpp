#include "storage/table/record_run.h"

#include <algorithm>
#include <stdexcept>

#include "storage/format/little_endian.h"
#include "storage/format/table_format.h"
#include "storage/table/data_file.h"
#include "storage/table/data_table.h"

namespace korvel {

void TRecordRun::Drop() {
  file_ = nullptr;
  stamp_ = 0;
  dirtied_ = 0;
  first_ = 0;
  count_ = 0;
}

bool TRecordRun::Fill(TDataTable& table, ICacheCursor* cursor, std::int32_t first,
                      std::int32_t count, bool backward) {
  Drop();
  TTableLockGuard guard(table);
  TDataFile& file = table.DataFile();
  const std::int32_t size = file.GetBufferSize();
  const std::int32_t records = file.GetPhysicalRecordCount();
  if (size <= 0 || first < 1 || first > records || !file.CopiesFileImages()) return true;
  count = std::min(count, std::max(kMaxRecordRunBytes / size, 1));
  if (backward) {
    const std::int32_t from = std::max(first - count + 1, 1);
    count = first - from + 1;
    first = from;
  } else {
    count = std::min(count, records - first + 1);
  }
  if (count < 1) return true;
  const auto bytes = static_cast<std::size_t>(count) * static_cast<std::size_t>(size);
  if (bytes_.size() < bytes) bytes_.resize(bytes);
  // The stamps before the read: a change during it moves them, and the run
  // is then never used, or those records are the cache's.
  const std::uint64_t stamp = file.ContentStamp();
  const std::uint64_t dirtied = file.DirtiedCount();
  std::int32_t got = 0;
  if (!file.ReadImagesInto(cursor, first, count, bytes_.data(), got)) return false;
  // Records past the file's end are appended ones only the cache holds:
  // the run covers them as the cache's, so a walk over them does not read
  // the file again for each.
  cached_.assign(static_cast<std::size_t>(count), 0);
  std::fill(cached_.begin() + std::max(got, 0), cached_.end(), std::uint8_t{1});
  if (file.HasDirtyBuffers()) file.MarkDirty(first, std::max(got, 0), cached_.data());
  file_ = &file;
  stamp_ = stamp;
  dirtied_ = dirtied;
  first_ = first;
  count_ = count;
  recordSize_ = size;
  return true;
}

bool TRecordRun::Stands(TDataTable& table) {
  TDataFile& file = table.DataFile();
  if (&file != file_ || file.ContentStamp() != stamp_) {
    Drop();
    return false;
  }
  if (file.DirtiedCount() == dirtied_) return true;
  // Buffers turned dirty since: those of the run are the cache's from now
  // on; the rest of the run stands.
  TTableLockGuard guard(table);
  const std::uint64_t now = file.DirtiedCount();
  if (file.ContentStamp() != stamp_ ||
      !file.MarkDirtiedSince(dirtied_, first_, count_, cached_.data())) {
    Drop();
    return false;
  }
  dirtied_ = now;
  return true;
}

const std::uint8_t* TRecordRun::Find(TDataTable& table, std::int32_t n) {
  if (n < first_ || n - first_ >= count_) return nullptr;
  if (!Stands(table)) return nullptr;
  TDataFile& file = table.DataFile();
  const auto i = static_cast<std::size_t>(n - first_);
  if (cached_[i] != 0) return nullptr;
  const std::uint8_t* image = bytes_.data() + i * static_cast<std::size_t>(recordSize_);
  // As a cache read: a slot in use carries an id above 0.
  if (!table.MaintenanceOpen() && image[kRecordStatusOffset] == kRecordInUse &&
      le::LoadI32(image + kRecordIdOffset) <= 0)
    file.RaiseBuffersCorrupt();
  return image;
}

bool TRecordRun::Covers(TDataTable& table, std::int32_t n) {
  if (n < first_ || n - first_ >= count_) return false;
  return Stands(table);
}

void TRecordRun::CheckInvariants() const {
  auto fail = [](const char* what) { throw std::logic_error(std::string("TRecordRun: ") + what); };
  if (count_ == 0) {
    if (first_ != 0 || file_ != nullptr) fail("invariant 1: an empty run names records or a file");
    return;
  }
  if (first_ < 1 || count_ < 1 || file_ == nullptr) fail("invariant 1: a filled run without records");
  if (bytes_.size() < static_cast<std::size_t>(count_) * static_cast<std::size_t>(recordSize_) ||
      cached_.size() < static_cast<std::size_t>(count_))
    fail("invariant 2: fewer bytes or flags than records");
  if (static_cast<std::int64_t>(count_) * recordSize_ > kMaxRecordRunBytes && count_ > 1)
    fail("invariant 3: the run is larger than its limit");
}

}  // namespace korvel
