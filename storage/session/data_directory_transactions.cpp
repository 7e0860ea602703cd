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

namespace korvel {

namespace {

// At a transaction's end the tables nobody uses go: closed, or kept idle
// for the next statement when they can be (counted open once more, so that
// the close ends their last open and keeps them). The kept ones stay.
void SettleUnusedTables(TDataDirectory& directory) {
  for (std::size_t i = directory.TableCount(); i-- > 0;) {
    if (i >= directory.TableCount()) continue;  // closing may have freed more than one
    TDataTable& table = directory.TableAt(i);
    if (table.OpenCount() > 0) continue;
    if (directory.KeptTables() != nullptr && directory.KeepTablesOpen() == 0 && table.CanIdle()) {
      table.Open(false, false);
    }
    directory.CloseTable(&table, false, false, false, false);
  }
}

}  // namespace
namespace {

// Slot order, tables without a slot first: every process takes the
// transaction bytes and write locks of a named set in this one order.
std::int32_t SlotOf(const TDataTable* table) {
  const TDataTableLocks* slot = table->SlotLocks();
  return slot != nullptr ? slot->Slot() : 0;
}

// A name of a named transaction as it is compared: the file name without
// the data extension, cut to 60 characters.
std::string TransactionName(std::string_view name, const std::string& dataExtension) {
  std::string base = RemoveExtension(name, dataExtension);
  if (base.size() > kMaxDirectoryName) base.resize(kMaxDirectoryName);
  return base;
}

}  // namespace

void TDataDirectory::CommitPendingTransaction() {
  if (inTransaction_) CommitTransaction(true, true, false);
}

void TDataDirectory::StartTransaction(bool noRequest, const std::vector<std::string>& names) {
  if (readOnly_ || inTransaction_) return;
  if (IsRemote() && !noRequest) {
    TRemoteRequest request;
    request.Code = REQUEST_STARTTRANS;
    request.AddInt32(remoteHandle_);
    if (GetRemoteEngineVersion() >= kNamedTransactionServerVersion) {
      request.AddInt32(static_cast<std::int32_t>(names.size()));
      for (const std::string& name : names) request.AddText(name);
    }
    static_cast<void>(SendRemoteRequest(request));
  }
  if (names.empty()) {
    StartAllTablesTransaction();
  } else if (IsRemote()) {
    // The server holds the tables and their transaction bytes.
    namedTables_ = true;
    allTables_ = false;
    transactionTables_.clear();
  } else {
    StartNamedTransaction(names);
  }
  transactionNames_ = names;
  inTransaction_ = true;
}

void TDataDirectory::StartNamedTransaction(const std::vector<std::string>& names) {
  namedTables_ = true;
  allTables_ = false;
  const std::string& dataExtension = Engine().TableDataExtension();
  try {
    // Tables not open yet are opened without counting a cursor.
    for (const std::string& name : names) {
      if (ListedTable(name) == nullptr) {
        static_cast<void>(OpenTable(name, {}, false, true, false, false, false, false));
      }
    }
    transactionTables_.clear();
    for (const auto& table : tables_) {
      const std::string listed = TransactionName(table->Name(), dataExtension);
      const bool named = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
        return CompareNames(TransactionName(name, dataExtension), listed) == 0;
      });
      if (named) transactionTables_.push_back(table.get());
    }
    std::stable_sort(transactionTables_.begin(), transactionTables_.end(),
                     [](const TDataTable* a, const TDataTable* b) { return SlotOf(a) < SlotOf(b); });
    for (TDataTable* table : transactionTables_) table->StartTransaction();
  } catch (...) {
    RollbackTables();
    transactionTables_.clear();
    namedTables_ = false;
    // Tables opened for it and not used otherwise go again.
    try {
      SettleUnusedTables(*this);
    } catch (...) {
      // The start's own failure is the one to report.
    }
    throw;
  }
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
  if (IsRemote() && !noRequest) {
    TRemoteRequest request;
    request.Code = REQUEST_COMMITTRANS;
    request.AddInt32(remoteHandle_);
    request.AddByte(end ? 1 : 0);
    request.AddByte(flush ? 1 : 0);
    static_cast<void>(SendRemoteRequest(request));
  }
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
  SettleUnusedTables(*this);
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
  if (IsRemote() && !noRequest) {
    TRemoteRequest request;
    request.Code = REQUEST_ROLLBACKTRANS;
    request.AddInt32(remoteHandle_);
    static_cast<void>(SendRemoteRequest(request));
  }
  RollbackTables();
  if (!namedTables_) ReleaseDatabaseTransLock();
  inTransaction_ = false;
  namedTables_ = false;
  allTables_ = false;
  transactionTables_.clear();
  transactionNames_.clear();
  SettleUnusedTables(*this);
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
