#pragma once

// A run of consecutive records of one table, copied out of its data file in
// one read for a scan that walks records by number. Reading a record of the
// run costs no cache look-up, no recency update and no table mutex: the run
// is the scan's own copy, checked against the data file's content stamp
// (buffered_file.h) at each read.
//
// Records the cache holds dirty are never served from the run: the copy
// has what the file holds, and those differ. Which ones were dirty is noted
// when the run is read, and the records that turn dirty later are learnt
// from the file's dirtied log at the next read of the run: from then on
// they are the cache's, and the rest of the run stands. A write-back (an
// eviction writing other buffers back) changes nothing else of the file,
// so it leaves the run as it is. A discard (another process's change
// found, a rollback), a failed write-back, or more records turned dirty at
// once than the log keeps, moves the stamp or loses the trail, and the run
// is no longer used.
//
// A file whose clean images are not its records as cached (a ciphered
// table) gives no runs; callers then read through the cache.
//
// Invariants (CheckInvariants):
//  1. An empty run has First() 0, Count() 0 and no file; a filled one
//     First() >= 1, Count() >= 1 and its file.
//  2. The bytes hold at least Count() records of RecordSize() bytes, and
//     one cache flag per record.
//  3. Count() x RecordSize() never exceeds kMaxRecordRunBytes, unless the
//     run holds a single record larger than that.

#include <cstdint>
#include <vector>

namespace korvel {

class ICacheCursor;
class TDataFile;
class TDataTable;

// The most bytes one run holds.
inline constexpr std::int32_t kMaxRecordRunBytes = 256 * 1024;
// The widest step between two reads of one walk.
inline constexpr std::int32_t kRecordRunStepGap = 16;
// Records of the first run of a walk.
inline constexpr std::int32_t kFirstRecordRunWindow = 16;

class TRecordRun {
 public:
  // Reads records [first, first + count) of the table, cut at its record
  // count and at kMaxRecordRunBytes (`backward`: the run ends at `first`
  // instead and reaches back). False, as a cache read, when the cursor
  // found the table changed before the read (the caller starts again).
  // True otherwise, even when the file gives no run (Find then finds
  // nothing); records past the file's end (appended, held by the cache
  // alone) are covered as the cache's. Raises what a cache read of those
  // records raises.
  [[nodiscard]] bool Fill(TDataTable& table, ICacheCursor* cursor, std::int32_t first,
                          std::int32_t count, bool backward);
  // Record `n` as the cache would give it, or null when the run does not
  // hold it, the table's data changed since the run was read, or the cache
  // held it dirty then or has since. Raises the data file's corrupt error for a record
  // in use whose id is not above 0 (as a cache read does).
  const std::uint8_t* Find(TDataTable& table, std::int32_t n);
  // Whether the run read lately covers record `n` and still stands, even
  // if Find gives nothing for it because the cache holds it dirty: reading
  // the run again would not help.
  bool Covers(TDataTable& table, std::int32_t n);
  void Drop();
  // Notes a read of record `n`: whether it lies a little after
  // (`backward`: before) the read noted last, i.e. the reads walk the
  // table, passing over a few records at most.
  // The first read noted is no step. A read that is not such a step starts
  // the read window small again; the same record read again (a look-up reads the record it positions on
  // twice) is no step but leaves the window as it was.
  bool Stepping(std::int32_t n, bool backward) {
    const std::int32_t step = backward ? lastAsked_ - n : n - lastAsked_;
    // The first read of a cursor is no step: a cursor opened for one
    // look-up reads its first record and then seeks.
    const bool stepping = lastAsked_ != 0 && step >= 1 && step <= kRecordRunStepGap;
    lastAsked_ = n;
    if (!stepping && step != 0) window_ = kFirstRecordRunWindow;
    return stepping;
  }
  // Records for the next Fill of a walk: doubled at each run, so that a
  // short walk reads little and a long one few runs; Fill cuts it at
  // kMaxRecordRunBytes.
  std::int32_t NextWindow() {
    const std::int32_t window = window_;
    if (window_ < kMaxRecordRunBytes) window_ *= 2;
    return window;
  }

  std::int32_t First() const { return first_; }
  std::int32_t Count() const { return count_; }
  std::int32_t RecordSize() const { return recordSize_; }
  void CheckInvariants() const;

 private:
  // The file's stamp holds and the dirty flags are brought up to date;
  // false (the run dropped) when the run no longer stands.
  bool Stands(TDataTable& table);

  TDataFile* file_ = nullptr;
  std::uint64_t stamp_ = 0;
  // The file's DirtiedCount() up to which cached_ is current.
  std::uint64_t dirtied_ = 0;
  std::int32_t first_ = 0;
  std::int32_t count_ = 0;
  std::int32_t recordSize_ = 0;
  std::vector<std::uint8_t> bytes_;
  // 1: the cache held the record dirty when the run was read, or it
  // turned dirty since.
  std::vector<std::uint8_t> cached_;
  std::int32_t lastAsked_ = 0;
  std::int32_t window_ = kFirstRecordRunWindow;
};

}  // namespace korvel
