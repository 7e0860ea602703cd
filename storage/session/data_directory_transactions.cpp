// Transactions of a directory, over all its tables or over named ones.
//
// Changes made in a transaction stay in the tables' caches; commit writes
// them, rollback drops them. A commit writes in two steps: every table
// writes back and stays in the transaction; only when all have written do
// they end it. So a commit that fails keeps the whole transaction (the
// caller can retry or roll back) rather than leaving some tables ended.

#include <algorithm>
#include <stdexcept>

#include "foundation/locale_collation.h"
#include "foundation/paths.h"
#include "storage/engine/data_engine.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "storage/session/directory_locks.h"
#include "storage/session/directory_store.h"

namespace korvel {

// Counted open once more, a table that can idle is kept by the close that
// ends its last open. The kept ones stay.
void TDataDirectory::SettleUnusedTables() {
  for (std::size_t i = TableCount(); i-- > 0;) {
    if (i >= TableCount()) continue;  // closing may have freed more than one
    TDataTable& table = TableAt(i);
    if (table.OpenCount() > 0) continue;
    if (KeptTables() != nullptr && KeepTablesOpen() == 0 && table.CanIdle()) {
      table.Open(false, false);
    }
    CloseTable(&table, false, false, false, false);
  }
}

void TDataDirectory::CommitPendingTransaction() {
  if (inTransaction_) CommitTransaction(true, true, false);
}

void TDataDirectory::StartTransaction(bool noRequest, const std::vector<std::string>& names) {
  if (readOnly_ || inTransaction_) return;
  if (!noRequest) store_->AnnounceStart(names);
  if (names.empty()) {
    StartAllTablesTransaction();
  } else {
    store_->StartNamedTables(names);
  }
  transactionNames_ = names;
  inTransaction_ = true;
}

void TDataDirectory::StartAllTablesTransaction() {
  namedTables_ = false;
  transactionTables_.clear();
  if (locks_) locks_->DatabaseTransLock();
  allTables_ = true;
  try {
    for (const auto& table : tables_) table->StartTransaction();
  } catch (...) {
    RollbackTables();
    allTables_ = false;
    ReleaseDatabaseTransLock();
    throw;
  }
}

void TDataDirectory::CommitTransaction(bool flush, bool end, bool noRequest) {
  if (readOnly_ || !inTransaction_) return;
  if (!noRequest) store_->AnnounceCommit(flush, end);
  if (namedTables_) {
    CommitNamedTables(flush, end);
  } else {
    CommitAllTables(flush, end);
  }
  if (!end) return;
  inTransaction_ = false;
  namedTables_ = false;
  allTables_ = false;
  transactionTables_.clear();
  transactionNames_.clear();
  SettleUnusedTables();
}

void TDataDirectory::CommitNamedTables(bool flush, bool end) {
  // Every write lock first, in slot order: a conflict then leaves every
  // table unwritten and in the transaction. Tables whose lock was held
  // before (by a write bracket of this process) are left as they were.
  std::vector<TDataTableLocks*> taken;
  auto releaseTaken = [&taken]() noexcept {
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
      if (((*it)->HeldFlags() & TDataTableLocks::kWriteBit) == 0) continue;
      try {
        (*it)->TableWriteUnlock(false);
      } catch (...) {
        // Released with the lock file at the latest.
      }
    }
    taken.clear();
  };
  try {
    for (TDataTable* table : transactionTables_) {
      TDataTableLocks* slot = table->SlotLocks();
      if (slot == nullptr || (slot->HeldFlags() & TDataTableLocks::kWriteBit) != 0) continue;
      static_cast<void>(slot->TableWriteLock(false));
      taken.push_back(slot);
    }
    for (auto it = transactionTables_.rbegin(); it != transactionTables_.rend(); ++it) {
      (*it)->CommitTransaction(flush, false);
    }
    if (end) {
      for (auto it = transactionTables_.rbegin(); it != transactionTables_.rend(); ++it) {
        (*it)->CommitTransaction(flush, true);
      }
    }
  } catch (...) {
    releaseTaken();
    throw;
  }
  releaseTaken();
}

void TDataDirectory::CommitAllTables(bool flush, bool end) {
  if (locks_) locks_->DatabaseWriteLock();
  try {
    for (std::size_t i = tables_.size(); i-- > 0;) tables_[i]->CommitTransaction(flush, false);
    if (end) {
      for (std::size_t i = tables_.size(); i-- > 0;) tables_[i]->CommitTransaction(flush, true);
    }
  } catch (...) {
    if (locks_) {
      try {
        locks_->DatabaseWriteUnlock();
      } catch (...) {
        // The commit's own failure is the one to report.
      }
    }
    throw;
  }
  if (locks_) locks_->DatabaseWriteUnlock();
  if (end) {
    allTables_ = false;
    if (locks_) locks_->DatabaseTransUnlock();
  }
}

void TDataDirectory::RollbackTransaction(bool noRequest) {
  if (readOnly_ || !inTransaction_) return;
  // Counted before the request: a rollback the server did and whose reply
  // was lost changed the tables all the same.
  ++changes_;
  if (!noRequest) store_->AnnounceRollback();
  RollbackTables();
  if (!namedTables_) ReleaseDatabaseTransLock();
  inTransaction_ = false;
  namedTables_ = false;
  allTables_ = false;
  transactionTables_.clear();
  transactionNames_.clear();
  SettleUnusedTables();
}

void TDataDirectory::RollbackTables() noexcept {
  auto rollback = [](TDataTable& table) noexcept {
    try {
      table.RollbackTransaction();
    } catch (...) {
      // Rolling back drops changes; a table that cannot re-read its
      // headers does so at its next bracket.
    }
  };
  if (namedTables_) {
    for (auto it = transactionTables_.rbegin(); it != transactionTables_.rend(); ++it) {
      rollback(**it);
    }
    return;
  }
  for (std::size_t i = tables_.size(); i-- > 0;) rollback(*tables_[i]);
}

void TDataDirectory::ReleaseDatabaseTransLock() noexcept {
  allTables_ = false;
  if (!locks_ || !locks_->DatabaseTransHeld()) return;
  try {
    locks_->DatabaseTransUnlock();
  } catch (...) {
    // Released with the lock file at the latest.
  }
}

}  // namespace korvel
