#pragma once

// TCursorLocks: the table brackets a cursor holds and what it last saw of
// the table. It owns the stack of open read brackets and the stack of open
// write brackets (each entry: whether that bracket took the table's lock, a
// cursor that does not lock takes none), the read bracket a cache miss
// opened inside an operation, the snapshot of the table's three update
// counters, and how often the cursor's view was refreshed.
//
// The unit does the bracket work on the table it is given; what a changed
// table means for the view (the refresh) is the cursor's. Record, table and
// semaphore locks are the table's, kept per owner there; this unit holds
// none of them.
//
// Invariants (CheckInvariants):
//  1. Without a table (closed cursor): no bracket is open, the cache's
//     included.
//  2. A bracket that took the table's lock is open only while locking is
//     active.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvel {

class TDataTable;

// The three update counters of the table's headers as a cursor last saw
// them.
struct TChangeCounters {
  std::int32_t Data = 0;
  std::int32_t Index = 0;
  std::int32_t Blob = 0;
  bool operator==(const TChangeCounters&) const = default;
};

class TCursorLocks {
 public:
  // Opens a read (write) bracket. With locking, the table's in-process lock
  // is entered for the bracket and the table's read (write) begun; true
  // when that re-read the headers. Without locking the bracket is empty.
  // A failure leaves no bracket open.
  bool BeginRead(TDataTable& table, bool locking);
  bool BeginWrite(TDataTable& table, bool locking);
  // An empty read bracket (an operation that takes no lock).
  void BeginEmptyRead() { readBrackets_.push_back(false); }
  // Closes the innermost read (write) bracket; nothing when none is open.
  // Table null: the bracket is only dropped. The last read or write bracket
  // to close also closes the cache's: none outlives the operation.
  void EndRead(TDataTable* table);
  void EndWrite(TDataTable* table);
  // Every bracket closed, errors swallowed (closing a cursor).
  void EndAll(TDataTable* table) noexcept;
  // The cache's read bracket before a miss reads the file; true when the
  // headers were re-read. One per operation while the table keeps other
  // writers out (TDataTable::WritersKeptOut); a bracket that no longer does
  // (it was opened under a write that has ended, or gave its byte up to a
  // write and could not take it back) is followed by one that does, so a
  // miss never reads a page another process may be writing.
  bool BeginCacheRead(TDataTable& table);

  std::size_t ReadDepth() const { return readBrackets_.size(); }
  std::size_t WriteDepth() const { return writeBrackets_.size(); }
  bool CacheReadOpen() const { return cacheReadBrackets_ > 0; }

  // ---- Change detection.
  void SaveCounters(const TDataTable& table);
  // Any of the table's counters differs from the snapshot.
  bool CountersChanged(const TDataTable& table) const;
  const TChangeCounters& Counters() const { return counters_; }
  void CountRefresh() { ++refreshCount_; }
  std::uint32_t RefreshCount() const { return refreshCount_; }

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants(bool hasTable, bool locking) const;

 private:
  std::vector<bool> readBrackets_;
  std::vector<bool> writeBrackets_;
  // The table read brackets the cache's misses opened in this operation.
  std::uint32_t cacheReadBrackets_ = 0;

  void EndCacheReads(TDataTable& table);
  TChangeCounters counters_;
  std::uint32_t refreshCount_ = 0;
};

}  // namespace korvel
