// A table kept open while nobody uses it: its files' openers go idle, and
// come back in use checked as an open would check them.

#include "storage/table/data_table.h"
#include "storage/table/table_journal.h"

namespace korvel {

bool TDataTable::CanIdle() const {
  return open_ && !idle_ && openCount_ == 0 && !inTransaction_ && !exclusive_ &&
         !temporary_ && !maintenanceOpen_ && !tableLocked_ && !tableLockKept_ &&
         readDepth_ == 0 && writeDepth_ == 0 && deferredWork_ == nullptr &&
         recordLocks_.CountSetBits() == 0 && keptRecordLocks_.CountSetBits() == 0 &&
         semaphores_.CountSetBits() == 0 && !HasPendingChanges() && dataFile_->IsOpen() &&
         indexFile_->IsOpen() && !dataFile_->Header().Encrypted;
}

bool TDataTable::UsesFile(const TBaseFile* file) const {
  if (file == nullptr) return false;
  return (dataFile_->IsOpen() && dataFile_->SharedFile() == file) ||
         (indexFile_->IsOpen() && indexFile_->SharedFile() == file) ||
         (blobFile_->IsOpen() && blobFile_->SharedFile() == file);
}

bool TDataTable::EndLastOpen() {
  TTableLockGuard guard(*this);
  if (openCount_ != 1) return false;
  openCount_ = 0;
  if (CanIdle()) return true;
  openCount_ = 1;
  return false;
}

bool TDataTable::Suspend() {
  TTableLockGuard guard(*this);
  if (!CanIdle()) return false;
  bool lapsed = false;
  (void)dataFile_->SetIdle(true, lapsed);
  (void)indexFile_->SetIdle(true, lapsed);
  if (blobFile_->IsOpen()) (void)blobFile_->SetIdle(true, lapsed);
  idle_ = true;
  return true;
}

bool TDataTable::Resume() {
  TTableLockGuard guard(*this);
  if (!open_ || !idle_) return false;
  idle_ = false;
  bool usable = true;
  bool lapsed = false;
  TEngineFile* files[] = {dataFile_.get(), indexFile_.get(),
                          blobFile_->IsOpen() ? blobFile_.get() : nullptr};
  for (TEngineFile* file : files) {
    if (file == nullptr) continue;
    bool fileLapsed = false;
    if (!file->SetIdle(false, fileLapsed)) usable = false;
    lapsed = lapsed || fileLapsed;
  }
  if (!usable) return false;
  if (lapsed) {
    // Another process may have held the files alone meanwhile: the table
    // is used as it is only when no header moved, read under the slot's
    // read lock as an open reads them. A change of any kind (or an undo a
    // killed writer left) is left to a fresh open.
    bool took = false;
    try {
      took = slotLocks_ != nullptr && slotLocks_->TableReadLock();
      bool changed = journal_->HoldsUndo();
      if (!changed) changed = dataFile_->HeaderChanged();
      if (!changed) changed = indexFile_->HeaderChanged();
      if (!changed && blobFile_->IsOpen()) changed = blobFile_->HeaderChanged();
      if (took) slotLocks_->TableReadUnlock();
      took = false;
      if (changed) return false;
    } catch (...) {
      if (took) {
        try {
          slotLocks_->TableReadUnlock();
        } catch (...) {
          // The table is closed and opened afresh anyway.
        }
      }
      return false;
    }
  }
  ++openCount_;
  return true;
}

}  // namespace korvel
