#include "cursor/locks/cursor_locks.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "storage/table/data_table.h"

namespace korvel {

namespace {

// Begins the table's read or write under its in-process lock, so that the
// cursors of two threads on one table take turns; the lock is left again
// when the begin fails.
template <class Begin>
bool EnterAndBegin(TDataTable& table, Begin begin) {
  table.EnterTableLock();
  try {
    return begin();
  } catch (...) {
    table.LeaveTableLock();
    throw;
  }
}

// Ends the table's read or write and leaves its in-process lock, also when
// the end fails.
template <class End>
void EndAndLeave(TDataTable& table, End end) {
  try {
    end();
  } catch (...) {
    table.LeaveTableLock();
    throw;
  }
  table.LeaveTableLock();
}

}  // namespace

bool TCursorLocks::BeginRead(TDataTable& table, bool locking) {
  if (!locking) {
    readBrackets_.push_back(false);
    return false;
  }
  const bool changed = EnterAndBegin(table, [&] { return table.BeginRead(); });
  readBrackets_.push_back(true);
  return changed;
}

bool TCursorLocks::BeginWrite(TDataTable& table, bool locking) {
  if (!locking) {
    writeBrackets_.push_back(false);
    return false;
  }
  const bool changed = EnterAndBegin(table, [&] { return table.BeginWrite(); });
  writeBrackets_.push_back(true);
  return changed;
}

void TCursorLocks::EndRead(TDataTable* table) {
  if (readBrackets_.empty()) return;
  const bool took = readBrackets_.back();
  readBrackets_.pop_back();
  if (table == nullptr) return;
  if (took) EndAndLeave(*table, [&] { table->EndRead(); });
  // The brackets cache misses opened inside the operation end with it.
  if (readBrackets_.empty()) EndCacheReads(*table);
}

void TCursorLocks::EndWrite(TDataTable* table) {
  if (writeBrackets_.empty()) return;
  const bool took = writeBrackets_.back();
  writeBrackets_.pop_back();
  if (table == nullptr) return;
  if (took) EndAndLeave(*table, [&] { table->EndWrite(); });
  // A miss under a write opens a bracket that holds nothing once the write
  // is over: it must not pass for a read lock in the next operation.
  if (readBrackets_.empty() && writeBrackets_.empty()) EndCacheReads(*table);
}

void TCursorLocks::EndCacheReads(TDataTable& table) {
  while (cacheReadBrackets_ > 0) {
    --cacheReadBrackets_;
    table.EndRead();
  }
}

void TCursorLocks::EndAll(TDataTable* table) noexcept {
  while (!readBrackets_.empty()) {
    try {
      EndRead(table);
    } catch (...) {
      readBrackets_.clear();
    }
  }
  while (!writeBrackets_.empty()) {
    try {
      EndWrite(table);
    } catch (...) {
      writeBrackets_.clear();
    }
  }
  try {
    if (table != nullptr) EndCacheReads(*table);
  } catch (...) {
    // The table's slot entry keeps its bit; the directory releases it.
  }
  cacheReadBrackets_ = 0;
}

bool TCursorLocks::BeginCacheRead(TDataTable& table) {
  // While a bracket of this operation keeps other writers out, a second
  // miss finds nothing new; one that no longer does is not trusted.
  if (cacheReadBrackets_ > 0 && table.WritersKeptOut()) return false;
  const bool changed = table.BeginRead();
  ++cacheReadBrackets_;
  return changed;
}

void TCursorLocks::SaveCounters(const TDataTable& table) {
  counters_.Data = table.GetDataUpdateCount();
  counters_.Index = table.GetIndexUpdateCount();
  counters_.Blob = table.GetBlobUpdateCount();
}

bool TCursorLocks::CountersChanged(const TDataTable& table) const {
  const TChangeCounters now{table.GetDataUpdateCount(), table.GetIndexUpdateCount(),
                            table.GetBlobUpdateCount()};
  return now != counters_;
}

void TCursorLocks::CheckInvariants(bool hasTable, bool locking) const {
  auto fail = [](const char* what) {
    throw std::logic_error(std::string("TCursorLocks: ") + what);
  };
  if (!hasTable && (!readBrackets_.empty() || !writeBrackets_.empty() || cacheReadBrackets_ > 0))
    fail("1: a bracket open without a table");
  auto took = [](const std::vector<bool>& brackets) {
    return std::find(brackets.begin(), brackets.end(), true) != brackets.end();
  };
  if (!locking && (took(readBrackets_) || took(writeBrackets_)))
    fail("2: a bracket holds the table's lock while locking is off");
}

}  // namespace korvel
