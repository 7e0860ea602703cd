// The shared table's transactions and the write-back of its caches.

#include <exception>

#include "storage/table/data_table.h"
#include "storage/table/table_journal.h"

namespace korvel {

// ---------------------------------------------------------------------------
// Transactions

void TDataTable::StartTransaction() {
  TTableLockGuard guard(*this);
  if (readOnly_ || inTransaction_) return;
  // An exclusive table's earlier changes are not part of the transaction.
  if (exclusive_) WriteBack(false, false, false, false, false);
  const bool named = !directory_.DirectoryHoldsAllTablesTransaction();
  if (slotLocks_ != nullptr) {
    if (named) {
      if (slotLocks_->TableTransLock()) {
        try {
          (void)RefreshIfChanged();
        } catch (...) {
          // A start that fails holds no lock.
          try {
            slotLocks_->TableTransUnlock();
          } catch (...) {
            // The refresh's failure is the one to report.
          }
          throw;
        }
      }
    } else {
      (void)RefreshIfChanged();
    }
  }
  namedTransaction_ = named;
  inTransaction_ = true;
}

// A commit that fails keeps the transaction: its changes stay in the
// caches (what could not be written stays dirty), its locks stay held, and
// the caller may commit again or roll back.
void TDataTable::CommitTransaction(bool flush, bool end) {
  TTableLockGuard guard(*this);
  if (!inTransaction_) return;
  // Still inside the transaction: the work's pages are written back below.
  if (deferredWork_ != nullptr) deferredWork_->Apply();
  const bool slotWrite = slotLocks_ != nullptr && namedTransaction_;
  // Cleared so that the write-back really writes.
  inTransaction_ = false;
  bool tookWrite = false;
  try {
    if (slotWrite && (slotLocks_->HeldFlags() & TDataTableLocks::kWriteBit) == 0) {
      // The transaction byte is ours already: only the region is taken. A
      // directory committing several tables may hold it before.
      (void)slotLocks_->TableWriteLock(false);
      tookWrite = true;
    }
    try {
      WriteBack(false, false, flush, false, false);
    } catch (const std::exception&) {
      // Once the data header published the changes the commit stands: what
      // failed was freeing the chains it let go of, which stay queued (and
      // their blocks dirty) for the next write-back or the close. Only a
      // failure of the engine or of memory is taken so; anything else that
      // unwinds through here goes on up.
      if (!lastWriteBackPublished_) throw;
    }
    if (end) DropBuffersAfterCommit();
  } catch (...) {
    if (tookWrite) {
      try {
        slotLocks_->TableWriteUnlock(false);
      } catch (...) {
        // The commit's failure is the one to report.
      }
    }
    inTransaction_ = true;
    throw;
  }
  if (tookWrite) slotLocks_->TableWriteUnlock(false);
  if (!end) {
    inTransaction_ = true;
    return;
  }
  namedTransaction_ = false;
  if (slotWrite) slotLocks_->TableTransUnlock();
  ReleaseRecordLocks(true);
}

// The clean records and index pages stay cached for the next transaction:
// the data header's update counter, which every commit of another process
// moves, is checked again whenever this process next takes the table's
// read, write or transaction lock, and a moved counter throws the cache
// away then (RefreshIfChanged). A cache a failed write-back passed through
// is thrown away now, and so is the BLOB cache, as before.
void TDataTable::DropBuffersAfterCommit() {
  const bool index = indexFile_->IsOpen();
  const bool trusted =
      dataFile_->CleanBuffersTrusted() && (!index || indexFile_->CleanBuffersTrusted());
  if (!trusted) {
    dataFile_->DiscardBuffers();
    if (index) indexFile_->DiscardBuffers();
  }
  // Blocks a failed free left dirty are kept for the next write-back.
  if (HasBlobFile() && blobFile_->IsOpen() && !blobFile_->HasDirtyBuffers() &&
      !blobFile_->HasDeferredFrees()) {
    blobFile_->DiscardBuffers();
  }
}

void TDataTable::RollbackTransaction() {
  TTableLockGuard guard(*this);
  if (!inTransaction_) return;
  if (deferredWork_ != nullptr) deferredWork_->Discard();
  inTransaction_ = false;
  const bool slotTrans = slotLocks_ != nullptr && namedTransaction_;
  namedTransaction_ = false;
  std::exception_ptr failure;
  try {
    // A commit that failed part-way may have written some of its pages:
    // they go back before the caches are read again.
    if (journal_->Armed()) (void)RollBackCutWriteBack(*this);
    DiscardBuffers(true, true, true);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    ReleaseRecordLocks(true);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (slotTrans) {
    try {
      slotLocks_->TableTransUnlock();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------
// Write-back

void TDataTable::FlushBuffers(bool freeAfter, bool forceDataHeader, bool osFlush,
                              bool forceBlobHeader, bool forceIndexHeader) {
  TTableLockGuard guard(*this);
  lastWriteBackPublished_ = false;
  if (readOnly_) return;
  if (inTransaction_) {
    // Nothing reaches the files before the commit.
    MarkHeadersChanged(forceDataHeader, forceIndexHeader, forceBlobHeader);
    return;
  }
  WriteBack(freeAfter, forceDataHeader, osFlush, forceBlobHeader, forceIndexHeader);
}

// The order is what keeps a crash harmless. BLOB blocks of new values
// first, then the BLOB header that counts them, so that no record that
// reaches the file refers to a block the file does not hold; then records,
// descriptors and index pages, the index header, and the data header last,
// since it publishes appended records and moves the update counter other
// processes look at. Only then are the BLOB chains the commit let go of
// freed (they were whole until now, so a crash leaves every value as it
// was or as it became), with the BLOB header and the data header written
// once more. Under forced flushing each step is on the disk before the
// next one starts.
void TDataTable::WriteBack(bool freeAfter, bool forceDataHeader, bool osFlush,
                           bool forceBlobHeader, bool forceIndexHeader) {
  if (!dataFile_->IsOpen()) return;
  try {
    WriteBackSteps(freeAfter, forceDataHeader, osFlush, forceBlobHeader, forceIndexHeader);
  } catch (...) {
    // What is left pending keeps the cache from being refreshed: another
    // process may change the records meanwhile.
    dataFile_->HoldCleanBuffersBack();
    throw;
  }
}

void TDataTable::WriteBackSteps(bool freeAfter, bool forceDataHeader, bool osFlush,
                                bool forceBlobHeader, bool forceIndexHeader) {
  const bool durable = osFlush || ForceBufferFlush();
  const bool index = indexFile_->IsOpen();
  const bool blob = HasBlobFile() && blobFile_->IsOpen();
  lastWriteBackPublished_ = false;

  // 0. The undo of everything below that overwrites what the files hold.
  const bool journaled = durable && !temporary_ &&
                         (forceDataHeader || forceIndexHeader || forceBlobHeader ||
                          HasPendingChanges());
  if (journaled) ArmTableJournal(*this);

  // 1. BLOB blocks and the BLOB header.
  bool blobHeader = false;
  if (blob) blobHeader = WriteBlobFile(durable, forceBlobHeader);

  // 2. Records, descriptors and index pages.
  bool dataPages = false;
  bool indexPages = false;
  if (dataFile_->HasDirtyBuffers()) dataPages = dataFile_->WriteDirtyBuffers(false);
  dataPages = dataFile_->WriteFieldDescriptors() || dataPages;
  if (index) {
    if (indexFile_->HasDirtyBuffers()) indexPages = indexFile_->WriteDirtyBuffers(false);
    indexPages = indexFile_->WriteIndexDescriptors(false) || indexPages;
  }
  if (durable) {
    // Pages an earlier, failed write-back wrote are neither surely on the
    // disk nor published yet: a retry flushes and publishes them too.
    dataPages = dataPages || dataFile_->WrittenSinceFlush();
    indexPages = indexPages || (index && indexFile_->WrittenSinceFlush());
    if (dataPages) dataFile_->Flush();
    if (indexPages) indexFile_->Flush();
  }

  // 3. The index header.
  bool indexHeader = false;
  if (index) {
    indexHeader = indexFile_->WriteHeader(forceIndexHeader || indexPages);
    if (indexHeader && durable) indexFile_->Flush();
  }

  // 4. The data header.
  if (forceDataHeader || dataPages || indexHeader || blobHeader || dataFile_->IsHeaderChanged()) {
    (void)dataFile_->WriteHeader(true);
    if (durable) dataFile_->Flush();
    lastWriteBackPublished_ = true;
  }
  // Published (or nothing was written): the undo is stale.
  journal_->Disarm();

  // 5. The BLOB chains no published record refers to any more.
  if (blob && blobFile_->HasDeferredFrees()) {
    (void)blobFile_->ApplyDeferredFrees();
    if (WriteBlobFile(durable, false)) {
      (void)dataFile_->WriteHeader(true);
      if (durable) dataFile_->Flush();
    }
  }

  if (freeAfter) {
    dataFile_->DiscardBuffers();
    if (index) indexFile_->DiscardBuffers();
    if (blob) blobFile_->DiscardBuffers();
  }
}

bool TDataTable::WriteBlobFile(bool durable, bool forceHeader) {
  bool pages = false;
  if (blobFile_->HasDirtyBuffers()) pages = blobFile_->WriteDirtyBuffers(false);
  if (durable) {
    pages = pages || blobFile_->WrittenSinceFlush();
    if (pages) blobFile_->Flush();
  }
  const bool header = blobFile_->WriteHeader(forceHeader || pages);
  if (header && durable) blobFile_->Flush();
  return header;
}

void TDataTable::MarkHeadersChanged(bool data, bool index, bool blob) {
  TTableLockGuard guard(*this);
  if (data && dataFile_->IsOpen()) dataFile_->MarkHeaderChanged();
  if (index && indexFile_->IsOpen()) indexFile_->MarkHeaderChanged();
  if (blob && HasBlobFile() && blobFile_->IsOpen()) blobFile_->MarkHeaderChanged();
}

void TDataTable::DiscardBuffers(bool drop, bool rereadHeaders, bool reloadIndexDescriptors) {
  TTableLockGuard guard(*this);
  // The cache frees what it discards, so dropping and discarding are one.
  (void)drop;
  const bool blob = HasBlobFile() && blobFile_->IsOpen();
  if (dataFile_->IsOpen()) dataFile_->DiscardBuffers();
  if (indexFile_->IsOpen()) indexFile_->DiscardBuffers();
  if (blob) {
    blobFile_->DiscardBuffers();
    // The records that let go of those chains are discarded too.
    blobFile_->DropDeferredFrees();
  }
  if (!rereadHeaders) return;
  if (dataFile_->IsOpen()) dataFile_->ReadHeader();
  if (indexFile_->IsOpen()) {
    indexFile_->ReadHeader();
    if (reloadIndexDescriptors) indexFile_->ReadIndexDescriptors();
  }
  if (blob) blobFile_->ReadHeader();
}

void TDataTable::FlushFilesToDisk() {
  TTableLockGuard guard(*this);
  if (readOnly_ || ForceBufferFlush()) return;
  if (dataFile_->IsOpen()) dataFile_->Flush();
  if (indexFile_->IsOpen()) indexFile_->Flush();
  if (blobFile_->IsOpen()) blobFile_->Flush();
}

void TDataTable::ResetHeadersAndBuffers() { DiscardBuffers(true, true, true); }

void TDataTable::ResetIndexHeader() {
  TTableLockGuard guard(*this);
  indexFile_->DiscardBuffers();
  indexFile_->ReadHeader();
  indexFile_->ReadIndexDescriptors();
}

void TDataTable::ReadHeaders() {
  TTableLockGuard guard(*this);
  dataFile_->ReadHeader();
  indexFile_->ReadHeader();
  if (HasBlobFile()) blobFile_->ReadHeader();
}

void TDataTable::VerifyFiles() {
  TTableLockGuard guard(*this);
  dataFile_->VerifyHeader();
  if (!indexRecreated_) indexFile_->VerifyHeader();
  if (HasBlobFile()) blobFile_->VerifyHeader();
}

void TDataTable::RepairFiles(ITableRepairLog* log, bool verifyOnly, bool& dataOk, bool& indexOk,
                             bool& blobOk) {
  TTableLockGuard guard(*this);
  dataOk = dataFile_->RepairFile(log, verifyOnly);
  indexOk = indexFile_->RepairFile(log, verifyOnly);
  blobOk = HasBlobFile() ? blobFile_->RepairFile(log, verifyOnly) : true;
}

}  // namespace korvel
