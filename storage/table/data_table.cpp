// The shared table's life: making and freeing it, opening and closing its
// files, creating, deleting and renaming them, the index backup, the
// password, the remote seam and the invariants. Locks are in
// data_table_locks.cpp, transactions and write-back in
// data_table_transactions.cpp.

#include "storage/table/data_table.h"
#include "storage/table/table_journal.h"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "foundation/paths.h"
#include "platform/file.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/table/lock_regions.h"

namespace korvel {

namespace {

// Closes a file without writing anything back: its cache is dropped and
// the opener handed back, so no header can publish what was thrown away.
void AbandonFile(TBufferedFile& file) noexcept {
  try {
    file.DiscardBuffers();
    file.TEngineFile::Close();
    file.Close();
  } catch (...) {
    // Closed files have nothing left to write; a failure here leaves
    // nothing behind either.
  }
}

// Whether a file of that name exists in the given registry.
bool NamedFileExists(TDataEngine& engine, const std::string& name, bool inMemory) {
  TEngineFile probe(engine);
  probe.SetInMemory(inMemory);
  probe.SetFileName(name);
  return probe.FileExists();
}

void DeleteNamedFile(TDataEngine& engine, const std::string& name, bool inMemory) {
  TEngineFile file(engine);
  file.SetInMemory(inMemory);
  file.SetFileName(name);
  file.DeleteFile();
}

}  // namespace

TDataTable::TDataTable(ITableDirectory& directory, std::string name, std::string filePathName)
    : directory_(directory),
      engine_(directory.DirectoryEngine()),
      name_(std::move(name)),
      filePathName_(std::move(filePathName)),
      readOnly_(directory.DirectoryReadOnly()) {
  // The one place that asks: a server's tables are worked on through the
  // cursor's remote client, never through files of this process.
  if (directory.DirectoryRemote()) RaiseRemoteUnavailable();
  password_ = std::make_unique<TTablePassword>(engine_);
  recordLocks_.SetSize(kInitialRecordLockSetSize);
  keptRecordLocks_.SetSize(kInitialRecordLockSetSize);
  semaphores_.SetSize(TLockRegions::kMaxSemaphores);
  dataFile_ = std::make_unique<TDataFile>(engine_, *this);
  indexFile_ = std::make_unique<TIndexFile>(engine_, *this, *this);
  blobFile_ = std::make_unique<TBlobFile>(engine_, *this, *this);
  journal_ = std::make_unique<TCommitJournal>(engine_);
}

TDataTable::~TDataTable() {
  if (open_) {
    try {
      openCount_ = 0;
      CloseLocal(true);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "korvel: closing table %s failed, changes not written: %s\n",
                   FilePathName().c_str(), error.what());
    } catch (...) {
      std::fprintf(stderr, "korvel: closing table %s failed, changes not written\n",
                   FilePathName().c_str());
    }
  }
  if (open_) {
    // The close failed: nothing may be written over the last sound state.
    ReleaseEveryLock();
    AbandonFile(*blobFile_);
    AbandonFile(*indexFile_);
    AbandonFile(*dataFile_);
    open_ = false;
  }
}

// ---------------------------------------------------------------------------
// Names

std::string TDataTable::DataFileName() const { return dataFile_->FileName(); }
std::string TDataTable::IndexFileName() const { return indexFile_->FileName(); }
std::string TDataTable::BlobFileName() const { return blobFile_->FileName(); }

void TDataTable::SetFileNames() {
  const std::string base = directory_.DirectoryPath() + name_;
  const std::string& data = engine_.TableDataExtension();
  dataFile_->SetFileName(
      ForceExtension(base, data, temporary_ ? engine_.TableDataTempExtension() : data));
  indexFile_->SetFileName(ForceExtension(
      base, data,
      temporary_ ? engine_.TableIndexTempExtension() : engine_.TableIndexExtension()));
  blobFile_->SetFileName(ForceExtension(
      base, data, temporary_ ? engine_.TableBlobTempExtension() : engine_.TableBlobExtension()));
  PrepareFile(*dataFile_);
  PrepareFile(*indexFile_);
  PrepareFile(*blobFile_);
  journal_->SetFileName(dataFile_->FileName(), directory_.DirectoryInMemory());
}

void TDataTable::NameJournalAsOnDisk() {
  // Every process names the journal after the data file's spelling on disk
  // (one file, whatever letter case each opened it in), so that a read looks
  // for it with one exact look-up instead of a letter-case search of the
  // folder (TCommitJournal::HoldsUndo).
  if (directory_.DirectoryInMemory()) return;
  std::string onDisk;
  if (platform::GetPathOnDisk(dataFile_->FileName(), &onDisk)) journal_->SetFileName(onDisk, false);
}

void TDataTable::PrepareFile(TEngineFile& file) const {
  file.SetInMemory(directory_.DirectoryInMemory());
  file.SetExclusive(exclusive_);
  file.SetTemporary(temporary_);
  file.SetReadOnly(directory_.DirectoryReadOnly());
}

// ---------------------------------------------------------------------------
// Errors and the remote seam

void TDataTable::Raise(ErrorCode code) const {
  TErrorContext context;
  context.TableName = FilePathName();
  context.DatabaseName = directory_.DirectoryLocation();
  engine_.RaiseDataEngineError(code, context);
}

void TDataTable::RaiseRemoteUnavailable() const {
  TErrorContext context;
  context.TableName = FilePathName();
  context.DatabaseName = directory_.DirectoryLocation();
  context.DetailText = "remote tables are not available";
  engine_.RaiseDataEngineError(KORVEL_REMOTECONNECT, context);
}

void TDataTable::ReadRemoteInfo(IRemoteReply&) { RaiseRemoteUnavailable(); }
void TDataTable::ReadRemoteCounters(IRemoteReply&) { RaiseRemoteUnavailable(); }
void TDataTable::ReadCursorCounters(IRemoteReply&) { RaiseRemoteUnavailable(); }

// ---------------------------------------------------------------------------
// Open and close

void TDataTable::Open(bool filesOnly, bool verify) {
  TTableLockGuard guard(*this);
  if (open_) {
    if (!filesOnly) ++openCount_;
    return;
  }
  if (!filesOnly) ++openCount_;
  try {
    indexRecreated_ = false;
    open_ = true;
    written_ = false;
    SetFileNames();
    OpenFiles(verify);
  } catch (...) {
    if (!filesOnly && openCount_ > 0) --openCount_;
    ReleaseEveryLock();
    AbandonFile(*blobFile_);
    AbandonFile(*indexFile_);
    AbandonFile(*dataFile_);
    slotLocks_ = nullptr;
    open_ = false;
    throw;
  }
}

void TDataTable::OpenFiles(bool verify) {
  dataFile_->SetMaintenanceOpen(maintenanceOpen_);
  dataFile_->Open();
  NameJournalAsOnDisk();
  OpenIndexOrRecreate();
  if (HasBlobFile()) {
    if (maintenanceOpen_) {
      blobFile_->OpenForRepair();
    } else {
      blobFile_->Open();
    }
  }
  if (maintenanceOpen_) verify = false;
  const bool blob = HasBlobFile();
  readOnly_ = directory_.DirectoryReadOnly() || dataFile_->ReadOnly() || indexFile_->ReadOnly() ||
              (blob && blobFile_->ReadOnly());
  noLocking_ = dataFile_->ReadOnlyOnDisk() || indexFile_->ReadOnlyOnDisk() ||
               (blob && blobFile_->ReadOnlyOnDisk());
  if (noLocking_) readOnly_ = true;
  slotLocks_ = nullptr;
  if (!exclusive_ && !noLocking_) {
    slotLocks_ =
        directory_.GetTableLocks(RemoveExtension(name_, engine_.TableDataExtension()));
  }
  // The headers as they stand under the slot's read lock, so that no
  // writer of another process is half-way through them.
  const bool took = slotLocks_ != nullptr && slotLocks_->TableReadLock();
  try {
    // A writer killed part-way left its undo: the table goes back to what
    // its data header publishes before anything is read.
    if (!readOnly_ && !temporary_) (void)RollBackCutWriteBack(*this);
    ReadHeaders();
    if (verify) VerifyFiles();
  } catch (...) {
    if (took) {
      try {
        slotLocks_->TableReadUnlock();
      } catch (...) {
        // The open's own failure is the one to report.
      }
    }
    throw;
  }
  if (took) slotLocks_->TableReadUnlock();
}

// Only a missing index file is made again: a file that is there but cannot
// be read still holds the index definitions, and truncating it would lose
// them; that error passes on and the file is left as it is.
void TDataTable::OpenIndexFile() {
  if (maintenanceOpen_) {
    indexFile_->OpenForRepair();
  } else {
    indexFile_->Open();
  }
}

void TDataTable::OpenIndexOrRecreate() {
  try {
    OpenIndexFile();
    return;
  } catch (const EKORVELEngineError& error) {
    if (error.ErrorCode() != KORVEL_OSENOENT || indexFile_->FileExists()) throw;
  }
  indexFile_->CreateFile();
  (void)indexFile_->WriteHeader(true);
  indexFile_->Close();
  OpenIndexFile();
  indexRecreated_ = true;
}

void TDataTable::Close(bool discard, bool filesOnly) {
  TTableLockGuard guard(*this);
  if (!open_) return;
  const std::uint16_t countBefore = openCount_;
  if (!filesOnly && openCount_ > 0) --openCount_;
  if (inTransaction_ || openCount_ > 0) return;
  if (!filesOnly && !exclusive_ && directory_.DirectoryKeepsTablesOpen()) return;
  try {
    CloseLocal(discard);
  } catch (...) {
    openCount_ = countBefore;
    throw;
  }
}

void TDataTable::CloseLocal(bool discard) {
  if (inTransaction_) {
    try {
      RollbackTransaction();
    } catch (...) {
      // A close drops the transaction whatever the rollback met.
      inTransaction_ = false;
      namedTransaction_ = false;
    }
  }
  WriteBackBeforeClose(discard);
  ReleaseEveryLock();
  CloseFiles();
  slotLocks_ = nullptr;
  open_ = false;
  idle_ = false;
  tableLocked_ = false;
  tableLockKept_ = false;
  indexRecreated_ = false;
}

// A shared table's buffers are normally written by the cursor under the
// slot write lock; what is still dirty (a write-back that failed) must not
// reach the files outside that lock, so it is written here under it, or
// the close raises and the table keeps its changes.
void TDataTable::WriteBackBeforeClose(bool discard) {
  if (readOnly_) return;
  if (discard && temporary_) {
    DiscardBuffers(true, false, false);
    return;
  }
  if (exclusive_ || slotLocks_ == nullptr) {
    WriteBack(true, false, false, false, false);
    return;
  }
  if (!HasPendingChanges()) return;
  (void)BeginWrite();
  try {
    WriteBack(true, false, false, false, false);
  } catch (...) {
    EndWrite();
    throw;
  }
  EndWrite();
}

bool TDataTable::HasPendingChanges() const {
  const bool blob = HasBlobFile() && blobFile_->IsOpen();
  return (dataFile_->IsOpen() &&
          (dataFile_->HasDirtyBuffers() || dataFile_->IsHeaderChanged() ||
           dataFile_->DescriptorsChanged())) ||
         (indexFile_->IsOpen() &&
          (indexFile_->HasDirtyBuffers() || indexFile_->HeaderIsChanged() ||
           indexFile_->DescriptorsChanged())) ||
         (blob && (blobFile_->HasDirtyBuffers() || blobFile_->HeaderIsChanged() ||
                   blobFile_->HasDeferredFrees()));
}

void TDataTable::CloseFiles() {
  // Everything was written before (or dropped on purpose): the files'
  // own close finds nothing left to write.
  indexFile_->Close();
  if (blobFile_->IsOpen()) blobFile_->Close();
  dataFile_->Close();
  journal_->Close();
}

void TDataTable::ReleaseEveryLock() noexcept {
  try {
    if (UsesOsLocks() && dataFile_->IsOpen()) {
      std::vector<std::int32_t> records;
      recordLocks_.ForEachSetRecord([&](std::int32_t n) { records.push_back(n); });
      keptRecordLocks_.ForEachSetRecord([&](std::int32_t n) { records.push_back(n); });
      if (recordLocksWidened_) {
        (void)dataFile_->UnlockAllRecordBytes();
      } else {
        for (const std::int32_t n : records) (void)dataFile_->UnlockRecordByte(n);
      }
      if (tableLocked_ || tableLockKept_) (void)dataFile_->UnlockAllRecordBytes();
      std::vector<std::int32_t> held;
      semaphores_.ForEachSetRecord([&](std::int32_t n) { held.push_back(n); });
      for (const std::int32_t n : held) (void)dataFile_->UnlockSemaphoreByte(n);
    }
  } catch (...) {
    // Closing the handle releases whatever is left.
  }
  recordLocks_.ClearAll();
  keptRecordLocks_.ClearAll();
  recordLockOwners_.clear();
  semaphores_.ClearAll();
  tableLocked_ = false;
  tableLockKept_ = false;
  recordLocksWidened_ = false;
  transactionRecordLocks_ = 0;
  widenRecordLocksAt_ = kWidenRecordLocksAt;
  if (slotLocks_ != nullptr) {
    const std::uint8_t held = slotLocks_->HeldFlags();
    try {
      if (readTakenAt_ != 0 && (held & TDataTableLocks::kReadBit) != 0) {
        slotLocks_->TableReadUnlock();
      }
      if (writeTakenAt_ != 0 && (held & TDataTableLocks::kWriteBit) != 0) {
        slotLocks_->TableWriteUnlock(writeTookTransByte_);
      }
    } catch (...) {
      // The directory releases what its lock object still holds.
    }
  }
  readDepth_ = readTakenAt_ = 0;
  writeDepth_ = writeTakenAt_ = 0;
  writeTookTransByte_ = false;
  readGivenUp_ = false;
}

// ---------------------------------------------------------------------------
// Creating, deleting and renaming the files

// A lasting table's data file is written under a name of its own and takes
// the table's name only once the three files are whole on disk: a crash
// part-way leaves either no table (with files a new create overwrites) or
// the whole new one, never a table without its indexes or BLOB file, or one
// whose header is missing. A table made again is gone first. Temporary
// tables and scratch creates (TTableDefinition::Scratch), which no one
// reads after a crash, are written in place.
void TDataTable::CreateFiles(const TTableDefinition& definition) {
  TTableLockGuard guard(*this);
  ++openCount_;
  open_ = true;
  written_ = false;
  bool madeData = false;
  bool madeIndex = false;
  bool madeBlob = false;
  const bool memory = directory_.DirectoryInMemory();
  const bool staged = !temporary_ && !definition.Scratch;
  scratch_ = definition.Scratch;
  try {
    SetFileNames();
    const std::string dataName = dataFile_->FileName();
    if (staged) {
      // A file another opener holds refuses the delete: that table stays.
      if (NamedFileExists(engine_, dataName, memory)) DeleteNamedFile(engine_, dataName, memory);
      dataFile_->SetFileName(dataName + kStagedDataSuffix);
    }
    dataFile_->CreateFile();
    madeData = true;
    if (definition.Encrypted) directory_.AddSessionPassword(definition.Password);
    dataFile_->SetFieldDescriptors(definition.Fields);
    SetTableInfo(definition);
    (void)dataFile_->WriteHeader(true);
    indexFile_->CreateFile();
    madeIndex = true;
    if (definition.PrimaryIndex) indexFile_->SetPrimaryIndex(*definition.PrimaryIndex);
    for (const IndexDescriptor& index : definition.SecondaryIndexes) {
      (void)indexFile_->AddSecondaryIndex(index);
    }
    if (definition.TextIndex) indexFile_->SetIndexDescriptor(kFullTextSlot, *definition.TextIndex);
    (void)indexFile_->WriteHeader(true);
    if (HasBlobFile()) {
      blobFile_->CreateFile();
      madeBlob = true;
      (void)blobFile_->WriteHeader(true);
    }
    if (staged) PublishStagedDataFile(dataName);
    // Fresh files are writable whatever an earlier open of this object saw.
    readOnly_ = directory_.DirectoryReadOnly();
    noLocking_ = false;
    slotLocks_ = nullptr;
    if (!exclusive_) {
      slotLocks_ =
          directory_.GetTableLocks(RemoveExtension(name_, engine_.TableDataExtension()));
    }
  } catch (...) {
    // Only what this call made goes: the files of a table it never reached
    // (an existing one whose data file could not be created) stay.
    AbandonFile(*blobFile_);
    AbandonFile(*indexFile_);
    AbandonFile(*dataFile_);
    const bool memory = directory_.DirectoryInMemory();
    try {
      if (madeBlob) DeleteNamedFile(engine_, blobFile_->FileName(), memory);
      if (madeIndex) DeleteNamedFile(engine_, indexFile_->FileName(), memory);
      if (madeData) DeleteNamedFile(engine_, dataFile_->FileName(), memory);
    } catch (...) {
      // The creation's own failure is the one to report.
    }
    slotLocks_ = nullptr;
    open_ = false;
    if (openCount_ > 0) --openCount_;
    throw;
  }
}

void TDataTable::PublishStagedDataFile(const std::string& dataName) {
  const bool memory = directory_.DirectoryInMemory();
  const std::string stagedName = dataFile_->FileName();
  if (HasBlobFile()) blobFile_->Flush();
  indexFile_->Flush();
  dataFile_->Flush();
  dataFile_->Close();
  if (memory) {
    TEngineFile moving(engine_);
    moving.SetInMemory(true);
    moving.SetFileName(stagedName);
    moving.RenameFile(dataName);
  } else if (!platform::ReplaceFile(stagedName, dataName)) {
    // Not ours to replace (made meanwhile) or not possible: nothing of the
    // new table is published.
    dataFile_->SetFileName(stagedName);
    Raise(KORVEL_WRITEERR);
  }
  dataFile_->SetFileName(dataName);
  dataFile_->Open();
  NameJournalAsOnDisk();
}

void TDataTable::DeleteFiles() {
  TTableLockGuard guard(*this);
  SetFileNames();
  dataFile_->DeleteFile();
  indexFile_->DeleteFile();
  if (blobFile_->FileExists()) blobFile_->DeleteFile();
  journal_->Delete();
}

void TDataTable::RenameFiles(const std::string& targetPath, const std::string& newName,
                             bool toBackup) {
  TTableLockGuard guard(*this);
  SetFileNames();
  const std::string base = targetPath + BaseFileName(newName, engine_.TableDataExtension());
  const bool memory = directory_.DirectoryInMemory();
  struct Target {
    TEngineFile* file;
    const std::string& extension;
    const std::string& backup;
  };
  const std::string& dataExt =
      temporary_ ? engine_.TableDataTempExtension() : engine_.TableDataExtension();
  const std::string& indexExt =
      temporary_ ? engine_.TableIndexTempExtension() : engine_.TableIndexExtension();
  const std::string& blobExt =
      temporary_ ? engine_.TableBlobTempExtension() : engine_.TableBlobExtension();
  const Target targets[] = {
      {dataFile_.get(), dataExt, engine_.TableDataBackupExtension()},
      {indexFile_.get(), indexExt, engine_.TableIndexBackupExtension()},
      {blobFile_.get(), blobExt, engine_.TableBlobBackupExtension()},
  };
  for (const Target& target : targets) {
    if (!target.file->FileExists()) continue;
    const std::string newFileName = base + (toBackup ? target.backup : target.extension);
    if (toBackup && NamedFileExists(engine_, newFileName, memory)) {
      DeleteNamedFile(engine_, newFileName, memory);
    }
    target.file->RenameFile(newFileName);
  }
  // The undo of a cut write-back goes with the data file.
  journal_->Rename(dataFile_->FileName());
}

// ---------------------------------------------------------------------------
// Index backup

void TDataTable::BackupIndexFile(const std::string& targetPath) {
  TTableLockGuard guard(*this);
  FlushBuffers(false, false, false, false, false);
  const std::string copy = targetPath +
                           BaseFileName(name_, engine_.TableDataExtension()) +
                           engine_.TableIndexBackupExtension();
  // A plain copy (level 0): it lives only while the index changes, and
  // copying is then a run of large reads and writes, not a deflate pass.
  indexFile_->CopyToFile(0, {}, nullptr, 0, copy);
}

// The copy replaces the file through the one crash-safe replace: it is
// filled under a name of its own and flushed, then takes the file's name in
// one step, so a failure at any point leaves either the old file or the
// restored one, never a half-filled file.
void TDataTable::ReplaceFromCopy(TBufferedFile& file, const std::string& copy) {
  const bool memory = directory_.DirectoryInMemory();
  const std::string fileName = file.FileName();
  const std::string staged = fileName + ".restore";
  const bool wasOpen = file.IsOpen();
  {
    TEngineFile target(engine_);
    target.SetInMemory(memory);
    target.SetFileName(staged);
    target.CreateFile();
    try {
      target.CopyFromFile(0, {}, nullptr, copy);
      target.Flush();
    } catch (...) {
      target.Close();
      try {
        target.DeleteFile();
      } catch (...) {
        // The restore's own failure is the one to report.
      }
      throw;
    }
    target.Close();
  }
  // The file's cached state belongs to the file being replaced.
  file.DiscardBuffers();
  AbandonFile(file);
  bool replaced = false;
  if (memory) {
    // The in-memory registry has no crash to survive, but a failed move
    // must not lose the file: the old one moves aside and comes back
    // when the copy cannot take its name.
    const std::string aside = fileName + ".replaced";
    auto rename = [&](const std::string& from, const std::string& to) {
      TEngineFile moving(engine_);
      moving.SetInMemory(true);
      moving.SetFileName(from);
      moving.RenameFile(to);
    };
    try {
      rename(fileName, aside);
      try {
        rename(staged, fileName);
        replaced = true;
      } catch (...) {
        rename(aside, fileName);
      }
    } catch (...) {
      replaced = false;
    }
    if (replaced) {
      try {
        DeleteNamedFile(engine_, aside, true);
      } catch (...) {
        // A leftover, not a loss.
      }
    }
  } else {
    replaced = platform::ReplaceFile(staged, fileName);
  }
  if (!replaced) {
    try {
      DeleteNamedFile(engine_, staged, memory);
    } catch (...) {
      // The staged file is a leftover, not a loss.
    }
    if (wasOpen) file.Open();
    Raise(KORVEL_WRITEERR);
  }
  if (wasOpen) file.Open();
}

namespace {
std::string RecordFileCopy(const TBufferedFile& file) { return file.FileName() + ".undo"; }
}  // namespace

void TDataTable::BackupRecordFiles() {
  TTableLockGuard guard(*this);
  FlushBuffers(false, false, false, false, false);
  dataFile_->CopyToFile(0, {}, nullptr, 6, RecordFileCopy(*dataFile_));
  if (HasBlobFile() && blobFile_->IsOpen()) {
    blobFile_->CopyToFile(0, {}, nullptr, 6, RecordFileCopy(*blobFile_));
  }
}

void TDataTable::RestoreRecordFiles(bool putBack) {
  TTableLockGuard guard(*this);
  const bool memory = directory_.DirectoryInMemory();
  for (TBufferedFile* file : {static_cast<TBufferedFile*>(dataFile_.get()),
                              static_cast<TBufferedFile*>(blobFile_.get())}) {
    const std::string copy = RecordFileCopy(*file);
    if (!NamedFileExists(engine_, copy, memory)) continue;
    if (putBack) ReplaceFromCopy(*file, copy);
    DeleteNamedFile(engine_, copy, memory);
  }
}

// The copy replaces the index file through the one crash-safe replace: it
// is filled under a name of its own and flushed, then takes the index
// file's name in one step, so a failure at any point leaves either the old
// index or the restored one, never a half-filled file.
void TDataTable::RestoreIndexFile(const std::string& sourcePath, bool keep, bool deleteCopy) {
  TTableLockGuard guard(*this);
  const std::string base = BaseFileName(name_, engine_.TableDataExtension());
  const std::string copy = sourcePath + base + engine_.TableIndexBackupExtension();
  const bool memory = directory_.DirectoryInMemory();
  if (!keep) {
    ReplaceFromCopy(*indexFile_, copy);
    if (indexFile_->IsOpen()) indexRecreated_ = false;
  }
  if (deleteCopy) {
    DeleteNamedFile(engine_, copy, memory);
  } else if (sourcePath != directory_.DirectoryPath()) {
    const std::string own =
        directory_.DirectoryPath() + base + engine_.TableIndexBackupExtension();
    if (indexFile_->IsOpen()) indexFile_->CopyToFile(0, {}, nullptr, 6, own);
  }
}

// ---------------------------------------------------------------------------
// Encryption

void TDataTable::OpenWithCheckBlock(const TDigest& checkBlock) {
  for (;;) {
    if (const TTablePassword* found = directory_.FindSessionPasswordByCheckBlock(checkBlock)) {
      password_->Assign(*found);
      return;
    }
    if (!directory_.DoSessionPassword()) Raise(KORVEL_NOTSUFFTABLERIGHTS);
  }
}

void TDataTable::MakeCheckBlock(const std::string& password, TCheckBlock& block) {
  block.fill(0);
  const std::string_view text = TTablePassword::ShortPassword(password);
  for (;;) {
    if (const TTablePassword* found = directory_.FindSessionPassword(text)) {
      password_->Assign(*found);
      block = password_->MakeCheckBlock();
      return;
    }
    if (!directory_.DoSessionPassword()) Raise(KORVEL_NOTSUFFTABLERIGHTS);
  }
}

void TDataTable::EncryptBuffer(void* data, std::size_t length) {
  if (!password_->HasCipher()) Raise(KORVEL_NOTSUFFTABLERIGHTS);
  password_->EncryptBuffer(data, length);
}

void TDataTable::DecryptBuffer(void* data, std::size_t length) {
  if (!password_->HasCipher()) Raise(KORVEL_NOTSUFFTABLERIGHTS);
  password_->DecryptBuffer(data, length);
}

void TDataTable::SetRemotePassword(const std::string& password) {
  password_->SetPassword(password);
}

void TDataTable::SetTableInfo(const TTableDefinition& definition) {
  TTableLockGuard guard(*this);
  TCheckBlock block{};
  if (definition.Encrypted) MakeCheckBlock(definition.Password, block);
  dataFile_->SetTableInfo(definition.LocaleId, definition.UserMajorVersion,
                          definition.UserMinorVersion, definition.Encrypted, block,
                          definition.Description, definition.IndexPageSize,
                          definition.BlobBlockSize, definition.LastAutoInc);
}

bool TDataTable::GetEncrypted() const { return dataFile_->GetEncrypted(); }

// ---------------------------------------------------------------------------
// Forwarders that change state or touch a cache: under the table's lock.

void TDataTable::SetRecordCount(std::int32_t count) {
  TTableLockGuard guard(*this);
  dataFile_->SetRecordCount(count);
}
void TDataTable::IncRecordCount() {
  TTableLockGuard guard(*this);
  dataFile_->IncRecordCount();
}
void TDataTable::DecRecordCount() {
  TTableLockGuard guard(*this);
  dataFile_->DecRecordCount();
}
void TDataTable::SetIndexCount(std::uint8_t count) {
  TTableLockGuard guard(*this);
  indexFile_->SetSecondaryCount(count);
}
void TDataTable::UpdateFieldDescriptor(std::int32_t n, const FieldDescriptor& field) {
  TTableLockGuard guard(*this);
  dataFile_->UpdateFieldDescriptor(n, field);
}
void TDataTable::SetIndexDescriptor(std::uint32_t slot, const IndexDescriptor& index) {
  TTableLockGuard guard(*this);
  indexFile_->SetIndexDescriptor(slot, index);
}
void TDataTable::UpdateIndexDescriptor(std::uint32_t slot, const IndexDescriptor& index) {
  TTableLockGuard guard(*this);
  indexFile_->RedefineIndexFields(slot, index);
}
void TDataTable::SetPrimaryIndex(const IndexDescriptor& index) {
  TTableLockGuard guard(*this);
  indexFile_->SetPrimaryIndex(index);
}
std::uint32_t TDataTable::AddIndexDescriptor(const IndexDescriptor& index) {
  TTableLockGuard guard(*this);
  return indexFile_->AddSecondaryIndex(index);
}
void TDataTable::DeleteIndexDescriptor(std::uint32_t slot, bool remove) {
  TTableLockGuard guard(*this);
  indexFile_->DeleteIndexDescriptor(slot, remove);
}
std::int32_t TDataTable::GetBlobUpdateCount() const {
  return HasBlobFile() ? blobFile_->GetHeader().Prefix.UpdateCounter : 0;
}
std::int32_t TDataTable::GetPhysicalRecordCount() const {
  const std::int32_t next = dataFile_->Header().Prefix.NextNumber;
  return next > 0 ? next - 1 : 0;
}
std::int32_t TDataTable::GetIndexPageCount() {
  TTableLockGuard guard(*this);
  return indexFile_->GetBufferCount();
}
std::int32_t TDataTable::GetBlobBlockCount() {
  TTableLockGuard guard(*this);
  return HasBlobFile() ? blobFile_->GetBufferCount() : 0;
}
void TDataTable::SetIndexRootPage(std::uint32_t slot, std::int32_t page) {
  TTableLockGuard guard(*this);
  indexFile_->SetRootPage(slot, page);
}
void TDataTable::SetIndexParamsPage(std::uint32_t slot, std::int32_t page) {
  TTableLockGuard guard(*this);
  indexFile_->SetParamsPage(slot, page);
}
void TDataTable::SetFreeIndexPage(std::int32_t page) {
  TTableLockGuard guard(*this);
  indexFile_->SetFreePage(page);
}
bool TDataTable::GetIndexPage(ICacheCursor* cursor, std::uint8_t slot, std::int32_t number,
                              TPage*& out) {
  TTableLockGuard guard(*this);
  return indexFile_->GetPage(cursor, slot, number, out);
}
void TDataTable::ReleaseIndexPage(TPage* page) {
  TTableLockGuard guard(*this);
  indexFile_->ReleasePage(page);
}
std::unique_ptr<TPage> TDataTable::CreatePage(std::uint8_t slot) {
  TTableLockGuard guard(*this);
  return indexFile_->CreatePage(slot);
}
std::unique_ptr<TRecord> TDataTable::CreateRecord() {
  TTableLockGuard guard(*this);
  return dataFile_->CreateRecord();
}
void TDataTable::SetNextRecordID(std::int32_t id) {
  TTableLockGuard guard(*this);
  dataFile_->SetLastRecordID(id);
}
std::int32_t TDataTable::TakeNextRecordID() {
  TTableLockGuard guard(*this);
  return dataFile_->TakeNextRecordID();
}
void TDataTable::SetNextAutoInc(std::int32_t value) {
  TTableLockGuard guard(*this);
  dataFile_->SetLastAutoInc(value);
}
std::int32_t TDataTable::TakeNextBlobID() {
  TTableLockGuard guard(*this);
  return dataFile_->TakeNextBlobID();
}
void TDataTable::SetFreeRecord(std::int32_t n) {
  TTableLockGuard guard(*this);
  dataFile_->SetFreeRecord(n);
}
bool TDataTable::GetRecordBuffer(ICacheCursor* cursor, std::int32_t n, bool readAhead,
                                 std::uint8_t direction, TRecord*& out) {
  TTableLockGuard guard(*this);
  TBuffer* buffer = nullptr;
  const bool ok = dataFile_->GetBuffer(cursor, 0, n, readAhead, direction, buffer);
  out = static_cast<TRecord*>(buffer);
  // A slot in use as the file holds it carries an id above 0: one with id
  // 0 (a zeroed slot) is never data, and reading it is corrupt. Slots
  // changed in the cache (a record being written) are the writer's.
  if (ok && !maintenanceOpen_ && !out->Dirty() && out->GetStatus() == kRecordInUse &&
      out->GetRecordID() <= 0) {
    dataFile_->ReleaseBuffer(out);
    out = nullptr;
    dataFile_->RaiseBuffersCorrupt();
  }
  return ok;
}
void TDataTable::ReleaseRecordBuffer(TRecord* record) {
  TTableLockGuard guard(*this);
  dataFile_->ReleaseBuffer(record);
}
bool TDataTable::AllocRecord(ICacheCursor* cursor, TRecord*& out) {
  TTableLockGuard guard(*this);
  return dataFile_->AllocRecord(cursor, out);
}
bool TDataTable::AppendRecordImages(const std::uint8_t* images, std::int32_t count) {
  TTableLockGuard guard(*this);
  if (!dataFile_->AppendRecordImages(images, count)) return false;
  for (std::int32_t i = 0; i < count; ++i) dataFile_->IncRecordCount();
  return true;
}
void TDataTable::FreeRecordSlot(TRecord& record) {
  TTableLockGuard guard(*this);
  dataFile_->FreeRecordSlot(record);
}
void TDataTable::SetFreeBlock(std::int32_t block) {
  TTableLockGuard guard(*this);
  blobFile_->SetFreeBlock(block);
}
bool TDataTable::GetBlobBlock(ICacheCursor* cursor, std::int32_t number, TBlock*& out) {
  TTableLockGuard guard(*this);
  return blobFile_->GetBlock(cursor, number, out);
}
void TDataTable::ReleaseBlobBlock(TBlock* block) {
  TTableLockGuard guard(*this);
  blobFile_->ReleaseBlock(block);
}
std::int64_t TDataTable::GetDataFileSize() {
  TTableLockGuard guard(*this);
  return dataFile_->IsOpen() ? dataFile_->GetSize() : 0;
}
std::int64_t TDataTable::GetIndexFileSize() {
  TTableLockGuard guard(*this);
  return indexFile_->IsOpen() ? indexFile_->GetSize() : 0;
}
std::int64_t TDataTable::GetBlobFileSize() {
  TTableLockGuard guard(*this);
  return HasBlobFile() && blobFile_->IsOpen() ? blobFile_->GetSize() : 0;
}

// ---------------------------------------------------------------------------
// Invariants

void TDataTable::CheckInvariants() const {
  auto fail = [](const char* what) { throw std::logic_error(std::string("TDataTable: ") + what); };
  recordLocks_.CheckInvariants();
  keptRecordLocks_.CheckInvariants();
  semaphores_.CheckInvariants();
  journal_->CheckInvariants();
  // 1. Held and kept records are disjoint.
  bool overlap = false;
  recordLocks_.ForEachSetRecord([&](std::int32_t n) {
    if (keptRecordLocks_.GetBit(n)) overlap = true;
  });
  if (overlap) fail("1: a record is both held and kept");
  // 10. An idle table is open and unused, and every file of it is idle.
  if (idle_) {
    if (!open_ || openCount_ != 0 || inTransaction_ || exclusive_ || tableLocked_ ||
        tableLockKept_ || readDepth_ != 0 || writeDepth_ != 0 ||
        recordLocks_.CountSetBits() != 0 || keptRecordLocks_.CountSetBits() != 0 ||
        semaphores_.CountSetBits() != 0)
      fail("10: an idle table is in use");
  }
  // 2.
  if (tableLocked_ && tableLockKept_) fail("2: the table lock is both held and kept");
  // 3.
  const std::int32_t records = recordLocks_.CountSetBits() + keptRecordLocks_.CountSetBits();
  if ((tableLocked_ || tableLockKept_) && records > 0) {
    fail("3: record locks beside the table lock");
  }
  // 9.
  if (recordLocksWidened_ && (records == 0 || tableLocked_ || tableLockKept_)) {
    fail("9: widened record locks without a record lock, or beside the table lock");
  }
  // 5.
  if (semaphores_.Size() != TLockRegions::kMaxSemaphores) fail("5: semaphore set size");
  // 8. One owner per held record, none for any other.
  if (static_cast<std::int64_t>(recordLockOwners_.size()) != recordLocks_.CountSetBits()) {
    fail("8: record lock owners do not match the held records");
  }
  for (const auto& [n, owner] : recordLockOwners_) {
    if (!recordLocks_.GetBit(n)) fail("8: an owner for a record not held");
  }
  // 4. Outside a transaction nothing is kept; every mark has its OS lock.
  if (!inTransaction_ && (tableLockKept_ || keptRecordLocks_.CountSetBits() > 0)) {
    fail("4: a lock kept outside a transaction");
  }
  if (open_ && !noLocking_ && dataFile_->IsOpen()) {
    const TLockRegions regions = TLockRegions::ForEngine(engine_);
    // OS locks are exclusive even against their own handle: a range held
    // refuses a second lock. One that is granted was not held; it is given
    // back at once.
    auto held = [&](std::int64_t offset, std::int64_t length = 1) {
      if (!dataFile_->LockRegion(true, offset, length)) return true;
      (void)dataFile_->LockRegion(false, offset, length);
      return false;
    };
    bool missing = false;
    auto check = [&](std::int32_t n) {
      if (!held(regions.RecordByte(n))) missing = true;
    };
    recordLocks_.ForEachSetRecord(check);
    keptRecordLocks_.ForEachSetRecord(check);
    if (missing) fail("4: a record mark without its OS lock");
    if (recordLocksWidened_ && !held(regions.TableLockOffset(), regions.TableLockLength())) {
      fail("9: widened record locks without the record region's OS lock");
    }
    if ((tableLocked_ || tableLockKept_) &&
        !held(regions.TableLockOffset(), regions.TableLockLength())) {
      fail("4: the table mark without its OS lock");
    }
    semaphores_.ForEachSetRecord([&](std::int32_t n) {
      if (!held(regions.SemaphoreByte(n))) missing = true;
    });
    if (missing) fail("4: a semaphore mark without its OS lock");
  }
  // 6.
  if (readDepth_ < 0 || writeDepth_ < 0) fail("6: negative bracket count");
  if (readTakenAt_ < 0 || readTakenAt_ > readDepth_) fail("6: read bracket beyond the open ones");
  if (writeTakenAt_ < 0 || writeTakenAt_ > writeDepth_) {
    fail("6: write bracket beyond the open ones");
  }
  if (readTakenAt_ > 0 && !readGivenUp_ &&
      (slotLocks_ == nullptr || (slotLocks_->HeldFlags() & TDataTableLocks::kReadBit) == 0)) {
    fail("6: a read bracket took a lock the slot does not hold");
  }
  if (writeTakenAt_ > 0 &&
      (slotLocks_ == nullptr || (slotLocks_->HeldFlags() & TDataTableLocks::kWriteBit) == 0)) {
    fail("6: a write bracket took a lock the slot does not hold");
  }
  // 7.
  if (!open_ && (inTransaction_ || tableLocked_ || tableLockKept_ || records > 0 ||
                 semaphores_.CountSetBits() > 0 || readTakenAt_ > 0 || writeTakenAt_ > 0)) {
    fail("7: a closed table holds locks or a transaction");
  }
}

}  // namespace korvel
