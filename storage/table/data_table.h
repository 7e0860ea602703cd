#pragma once

// TDataTable: the one in-process object of a physical table within a
// database directory. Every cursor of the session on the table shares it.
// It owns the table's three files (data, index, BLOB), the undo journal of
// their durable write-backs, the table's password entry and the record locks,
// table lock and semaphores this process holds on the table; it brackets every
// read and write with the table-slot locks of the directory's lock file and
// refreshes its headers and caches when another process changed the table; it
// keeps a transaction's changes in the caches until commit. Most other
// operations forward to the files.
//
// The directory and session are reached through ITableDirectory
// (table_directory.h), which the directory implements.
//
// In-process lock. The buffer caches have no lock of their own: every
// cache call, refresh and lock-set change of a table runs under the
// table's recursive lock. Each operation here takes it; a caller that
// needs several calls to act as one (a cursor's read or write) holds a
// TTableLockGuard (or a TTableReadBracket / TTableWriteBracket) across
// them, so that two threads on one table serialise.
//
// Brackets. BeginRead / EndRead and BeginWrite / EndWrite nest. The slot
// lock is released by the EndRead (EndWrite) that closes the bracket whose
// BeginRead (BeginWrite) took it; an EndRead without an open bracket, or
// one whose bracket found the lock already held (by a write bracket, a
// commit, another session's bracket), releases nothing. LockRecord ends
// the read bracket it opened on every exit.
//
// Write-back order (FlushBuffers). A crash part-way through a write-back
// must never publish what did not reach the file: all dirty records,
// index pages and BLOB blocks are written first, then the index and BLOB
// headers (with the index descriptors), and the data header last, since
// it publishes appended records and moves the update counter other
// processes watch. When flushing is forced each step reaches the disk
// before the next starts. A failed write raises and leaves what was not
// written dirty; a commit that fails stays in its transaction. A commit
// keeps the clean records and index pages cached: they are checked, like
// every cached buffer, against the data header's update counter when this
// process next takes a slot lock of the table (RefreshIfChanged).
//
// A table object is always one of this process: a server's tables are
// worked on through the cursor's remote client, and a table made for a
// directory of a remote session raises 11280 as it is made
// (RaiseRemoteUnavailable), so that no method asks which side it is on.
//
// Invariants of the lock sets (CheckInvariants):
//  1. The held and kept record sets are disjoint.
//  2. The table lock is not both held and kept.
//  3. No record lock is held or kept while the table lock is held or kept
//     (LockTable refuses then, LockRecord takes none).
//  4. Every held or kept record, a held or kept table lock and every held
//     semaphore is backed by its OS lock on the data file (local tables
//     with locking); outside a transaction nothing is kept.
//  5. The held semaphore set is sized to the engine's semaphore count and
//     holds only numbers 1..1024.
//  6. Open bracket counts are not negative; a bracket that took its slot
//     lock lies within the open brackets, and the slot entry then holds
//     that lock.
//  7. A closed table holds no lock of any kind and is in no transaction.
//  8. Every held record lock has exactly one owner and only held records
//     have one: a lock held by one owner is refused to every other and is
//     released by its owner alone. A kept record (released inside the
//     transaction) has no owner: the directory's transaction keeps it.
//  9. Widened record locks (a transaction that locked many records of a
//     disk table holds every record byte as one OS lock) exist only while
//     record locks are held or kept and no table lock is: the whole record
//     region is then held, and so every held and kept record's byte.
// 10. An idle table (kept open by its directory, nobody using it) is open
//     and has no cursor, transaction, bracket or lock of any kind.
//
// Widening. The OS walks every lock held on a file at each lock call, so a
// transaction that kept one byte per edited record would pay more for each
// record it edits. Once a transaction has taken kWidenRecordLocksAt record
// locks on the table, it takes the table's whole record region instead
// (only when no other process holds a record of the table; else it tries
// again after as many locks more): other processes are refused every
// record and the table lock until the transaction ends, as they already
// are every write; their readers go on. At the end the region goes in one
// call per stretch between the records cursors still hold.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/error_codes.h"
#include "foundation/md5.h"
#include "foundation/records_bitmap.h"
#include "storage/format/table_format.h"
#include "storage/io/engine_file.h"
#include "storage/table/blob_file.h"
#include "storage/table/data_file.h"
#include "storage/table/index_file.h"
#include "storage/table/table_directory.h"
#include "storage/table/table_file_context.h"
#include "storage/table/table_locks.h"
#include "storage/table/table_password.h"

namespace korvel {

class TDataEngine;
class TCommitJournal;

// Who holds a record lock: an opaque identity (a cursor's address), only
// compared.
using TRecordLockOwner = const void*;

// Sizes of the record lock sets when a table is made; they grow on demand.
inline constexpr std::int32_t kInitialRecordLockSetSize = 8192;

// Appended to a new table's data file name while CreateFiles writes it.
inline constexpr char kStagedDataSuffix[] = ".create";

// The definitions a new table's files are created from (CreateFiles).
struct TTableDefinition {
  std::string Description;
  std::int32_t LocaleId = 0;
  std::uint16_t UserMajorVersion = 0;
  std::uint16_t UserMinorVersion = 0;
  std::int32_t IndexPageSize = 4096;
  std::int32_t BlobBlockSize = 512;
  std::int32_t LastAutoInc = 0;
  std::vector<FieldDescriptor> Fields;
  // The primary index (nothing: the RecordID default), then the secondary
  // indexes in slot order.
  std::optional<IndexDescriptor> PrimaryIndex;
  std::vector<IndexDescriptor> SecondaryIndexes;
  // The full-text index parameters of slot 31 (nothing: none).
  std::optional<IndexDescriptor> TextIndex;
  bool Encrypted = false;
  std::string Password;
  // A scratch create: the table is written in place under its own name,
  // with no staged data file and no flushes before it is published. Only
  // for a table no one reads after a crash: a query's result table in the
  // session's private directory, under a name reserved for it alone and
  // deleted when the result is dropped (a reserved name is never handed
  // out while its files exist, so part-written files are never opened).
  // The create's own choice: nothing of it is stored in the files.
  bool Scratch = false;
};

// Work on the table's pages that a cursor holds back while the table is in
// a transaction, so that it can be done in one sorted pass (the full-text
// index's new word keys). Apply writes it into the pages and empties it;
// what it could not apply stays. Discard empties it. Readers of the pages
// the work concerns apply it first (the cursor layer's page store does).
class ITableDeferredWork {
 public:
  virtual ~ITableDeferredWork() = default;
  virtual void Apply() = 0;
  virtual void Discard() noexcept = 0;
};

class TDataTable final : public IDataFileOwner, public ITableFileContext {
 public:
  // `Create`: the password entry, the lock sets and the three file objects.
  TDataTable(ITableDirectory& directory, std::string name, std::string filePathName = {});
  // `Destroy`: closes (discarding only a temporary table's changes; an
  // exclusive table's changes are written back) and frees. A destructor
  // cannot raise: a failure there goes to standard error.
  ~TDataTable() override;
  TDataTable(const TDataTable&) = delete;
  TDataTable& operator=(const TDataTable&) = delete;

  // ---- Fields.
  ITableDirectory& Directory() const { return directory_; }
  TDataEngine& Engine() const { return engine_; }
  const std::string& Name() const { return name_; }
  // The name used in messages (the table name when none was given).
  const std::string& FilePathName() const { return filePathName_.empty() ? name_ : filePathName_; }
  std::uint16_t OpenCount() const { return openCount_; }
  std::uint16_t UserCount() const { return userCount_; }
  bool IsOpen() const { return open_; }
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool on) { exclusive_ = on; }
  bool Temporary() const { return temporary_; }
  void SetTemporary(bool on) { temporary_ = on; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool on) { readOnly_ = on; }
  // Verify and repair open the files leniently (the data file in
  // maintenance mode, the index and BLOB files for repair) and skip the
  // header checks, so that a damaged header can be looked at and mended.
  bool MaintenanceOpen() const { return maintenanceOpen_; }
  void SetMaintenanceOpen(bool on) { maintenanceOpen_ = on; }
  bool NoLocking() const { return noLocking_; }
  bool IndexRecreated() const { return indexRecreated_; }
  bool TableLocked() const { return tableLocked_; }
  bool TableLockKept() const { return tableLockKept_; }
  // The slot entry; null for an exclusive or no-locking table.
  TDataTableLocks* SlotLocks() const { return slotLocks_; }
  const TRecordsBitmap& HeldRecordLocks() const { return recordLocks_; }
  const TRecordsBitmap& KeptRecordLocks() const { return keptRecordLocks_; }
  // Whether this transaction holds every record byte as one lock.
  bool RecordLocksWidened() const { return recordLocksWidened_; }
  // The record locks a transaction takes one by one before it widens them.
  static constexpr std::int32_t kWidenRecordLocksAt = 256;
  const TRecordsBitmap& HeldSemaphores() const { return semaphores_; }
  TDataFile& DataFile() { return *dataFile_; }
  TIndexFile& IndexFile() { return *indexFile_; }
  TBlobFile& BlobFile() { return *blobFile_; }
  // The undo journal of the table's durable write-backs (table_journal.h).
  TCommitJournal& CommitJournal() { return *journal_; }
  const TTablePassword& Password() const { return *password_; }
  // The file names of the three files (set by Open and CreateFiles).
  std::string DataFileName() const;
  std::string IndexFileName() const;
  std::string BlobFileName() const;

  // ---- The in-process lock (recursive).
  void EnterTableLock() { mutex_.lock(); }
  void LeaveTableLock() { mutex_.unlock(); }
  std::recursive_mutex& TableMutex() { return mutex_; }

  // ---- Life and files.
  // Opens the files (see data_table.cpp); any failure closes again and
  // passes the error on.
  void Open(bool filesOnly, bool verify);
  // Closes when nothing keeps the table open; a shared table's dirty
  // buffers are written under the slot write lock or the close raises and
  // the table stays open with them.
  void Close(bool discard, bool filesOnly);
  // ---- Idle (data_table_idle.cpp). The directory keeps a table nobody
  // uses open for a while, so that the next statement finds it ready; its
  // files' openers are idle then (TBaseFile::SetOpenerIdle), and a file
  // all of whose openers are idle gives its share mode up, so that other
  // processes see it closed.
  // Open, local, shared, lasting, not encrypted (a fresh open asks for the
  // password again) and unused: no cursor, transaction, lock, bracket,
  // held-back work or unwritten change.
  bool CanIdle() const;
  bool Idle() const { return idle_; }
  // One of the table's open files is that shared object (only compared).
  bool UsesFile(const TBaseFile* file) const;
  // Ends the last open of a table that can then idle (its open count goes
  // to 0, its files stay open); false, and nothing changed, otherwise.
  [[nodiscard]] bool EndLastOpen();
  // Marks the files idle; nothing for a table that cannot idle (false).
  [[nodiscard]] bool Suspend();
  // Takes the files back and counts one open more. When a file's share mode
  // lapsed meanwhile, the headers are checked under the slot's read lock as
  // an open would read them: any change (or an undo left by a killed
  // writer) makes it false, as does a file that cannot be taken back (open
  // exclusively elsewhere, replaced or deleted); the caller then closes the
  // table and opens it afresh. Never raises.
  [[nodiscard]] bool Resume();
  // Creates the three files (the BLOB file only with BLOB fields); on
  // failure deletes the files this call created and passes the error on.
  // Crash-safe for a lasting table: the data file, which makes the table
  // exist, takes its name last (see data_table.cpp).
  void CreateFiles(const TTableDefinition& definition);
  void DeleteFiles();
  // Renames each existing file to targetPath + newName (without the data
  // extension) + the file's extension, or its backup extension when
  // toBackup is set (an existing backup of that name is deleted first).
  void RenameFiles(const std::string& targetPath, const std::string& newName, bool toBackup);
  // Writes back all buffers, then stores a copy of the index file (a plain
  // copy, compressed_copy.md level 0) as targetPath + name + the index
  // backup extension.
  void BackupIndexFile(const std::string& targetPath);
  // Unless keep: the index file is replaced (crash-safe) by the copy stored
  // in sourcePath, its cache dropped and its header read again. With
  // deleteCopy the copy is deleted; otherwise, when sourcePath is not the
  // table's own directory, the copy is stored again in the table's own.
  void RestoreIndexFile(const std::string& sourcePath, bool keep, bool deleteCopy);
  // Copies of the data and BLOB files beside them (each file's name +
  // ".undo"), for a change that frees records in place and must be undone
  // whole: all buffers are written first.
  void BackupRecordFiles();
  // With putBack each file is replaced (crash-safe) by its copy, its cache
  // dropped; then the copies are deleted. The caller reads the headers
  // again (DiscardBuffers).
  void RestoreRecordFiles(bool putBack);

  // ---- Locks. 10258, 10241, 10242 as the operations say; a failure
  // raises with the table's path name and the directory's location.
  // Record locks belong to an owner (each cursor is one; a null owner is
  // the table's own callers): a record held by any owner refuses another
  // lock with 10258, and only its owner's unlock releases it (10242
  // otherwise).
  // Headers changed (true when another process changed the table).
  bool LockRecord(std::int32_t n, TRecordLockOwner owner = nullptr);
  void UnlockRecord(std::int32_t n, TRecordLockOwner owner = nullptr);
  // Releases (or, in a transaction, keeps) every record lock of the owner;
  // a closing cursor leaves none behind.
  void ReleaseRecordLocksOf(TRecordLockOwner owner);
  bool LockTable();
  void UnlockTable();
  [[nodiscard]] bool LockSemaphore(std::int32_t n);
  // False unless this table holds semaphore n (sessions share one handle
  // per file, so the OS byte alone does not tell whose it is).
  [[nodiscard]] bool UnlockSemaphore(std::int32_t n);
  // transactionEnd: the kept records and a kept table lock; otherwise the
  // held ones.
  void ReleaseRecordLocks(bool transactionEnd);
  void UnlockAllSemaphores();
  bool IsRecordLocked(std::int32_t n) const;
  // Held, and by this owner.
  bool IsRecordLockedBy(std::int32_t n, TRecordLockOwner owner) const;
  bool IsRecordLockKept(std::int32_t n) const;

  // Brackets (see the top of this header). Begin*: true when the headers
  // were refreshed because another process changed the table.
  bool BeginRead();
  void EndRead();
  bool BeginWrite();
  void EndWrite();
  // Whether this process keeps every other writer off the table now, so
  // that a read of its files cannot meet a write in progress: no slot entry
  // (exclusive, no locking, remote), the table lock, or the slot's read
  // byte, write region or transaction byte held.
  bool WritersKeptOut() const;
  std::int32_t ReadBracketDepth() const { return readDepth_; }
  std::int32_t WriteBracketDepth() const { return writeDepth_; }
  // When the data header changed since it was read: every cache dropped,
  // the index and BLOB headers read again; true then.
  bool RefreshIfChanged();

  // ---- Transactions (called by the directory).
  void StartTransaction();
  void CommitTransaction(bool flush, bool end);
  void RollbackTransaction();
  bool InTransaction() const override { return inTransaction_; }
  // Index work a cursor of this process keeps back during a transaction:
  // applied at the start of every commit (a commit that cannot apply it
  // fails and stays in the transaction), dropped at rollback. One at a
  // time; the owner unregisters (nullptr) before it goes away.
  void SetDeferredWork(ITableDeferredWork* work) { deferredWork_ = work; }
  ITableDeferredWork* DeferredWork() const { return deferredWork_; }
  // The transaction covers only named tables (it holds this slot's
  // transaction byte itself).
  bool NamedTransaction() const { return namedTransaction_; }

  // ---- Buffers.
  void FlushBuffers(bool freeAfter, bool forceDataHeader, bool osFlush, bool forceBlobHeader,
                    bool forceIndexHeader);
  // The last write-back reached its data header, which publishes the
  // write, whether or not it failed after (freeing the BLOB chains the
  // write let go of): such a write stands, and what failed stays dirty for
  // the next write-back or the close.
  bool LastWriteBackPublished() const { return lastWriteBackPublished_; }
  void MarkHeadersChanged(bool data, bool index, bool blob);
  void DiscardBuffers(bool drop, bool rereadHeaders, bool reloadIndexDescriptors);
  void FlushFilesToDisk();
  // Drops every cache and reads the headers again.
  void ResetHeadersAndBuffers();
  // Reads the index header (and descriptors) again and drops its cache.
  void ResetIndexHeader();
  void ReadHeaders();
  void VerifyFiles();
  // One flag per file: true when nothing was found (or repaired).
  void RepairFiles(ITableRepairLog* log, bool verifyOnly, bool& dataOk, bool& indexOk,
                   bool& blobOk);

  // ---- Encryption.
  void OpenWithCheckBlock(const TDigest& checkBlock) override;
  // Zeroes the block; the session's entry for the text becomes the
  // table's password (asking the handler while there is none; 10498 when
  // it declines); the block is its check block.
  void MakeCheckBlock(const std::string& password, TCheckBlock& block);
  void EncryptBuffer(void* data, std::size_t length) override;
  void DecryptBuffer(void* data, std::size_t length) override;
  void SetRemotePassword(const std::string& password) override;
  std::string GetPassword() const { return password_->Password(); }
  // Header values; an encrypted table's check block is made from the
  // password, else it is 16 zero bytes.
  void SetTableInfo(const TTableDefinition& definition);

  // ---- Counts.
  void IncrementUserCount() { ++userCount_; }
  void DecrementUserCount() {
    if (userCount_ > 0) --userCount_;
  }

  // ---- Forwarders (the data file unless the name says otherwise).
  std::int32_t GetRecordCount() const { return dataFile_->GetRecordCount(); }
  void SetRecordCount(std::int32_t count);
  std::int32_t GetFieldCount() const { return dataFile_->GetFieldCount(); }
  // 0 when the table has no BLOB file in use.
  std::int32_t GetBlobFieldCount() const { return dataFile_->GetBlobFieldCount(); }
  void IncRecordCount();
  void DecRecordCount();
  std::int32_t GetIndexCount() const { return indexFile_->GetSecondaryCount(); }
  void SetIndexCount(std::uint8_t count);
  bool HasNoPrimaryKey() const { return indexFile_->HasDefaultPrimary(); }
  std::int32_t GetRecordSize() const { return dataFile_->GetRecordSize(); }
  std::int32_t GetBlobBlockSize() const override { return dataFile_->GetBlobBlockSize(); }
  std::int32_t GetIndexPageSize() const override { return dataFile_->GetIndexPageSize(); }
  std::int32_t GetLocaleID() const { return dataFile_->GetLocaleId(); }
  std::uint16_t GetUserMajorVersion() const { return dataFile_->GetUserMajorVersion(); }
  std::uint16_t GetUserMinorVersion() const { return dataFile_->GetUserMinorVersion(); }
  const FieldDescriptor* GetFieldDescriptor(std::int32_t n) const {
    return dataFile_->GetFieldDescriptor(n);
  }
  void UpdateFieldDescriptor(std::int32_t n, const FieldDescriptor& field);
  const FieldDescriptor* FindFieldDescriptorByNumber(std::int32_t number) const {
    return dataFile_->FindFieldByNumber(number);
  }
  const FieldDescriptor* FindFieldDescriptorByName(const std::string& name) const {
    return dataFile_->FindFieldByName(name);
  }
  std::int32_t GetFieldNumberByName(const std::string& name) const {
    return dataFile_->GetFieldPosition(name);
  }
  const IndexDescriptor& GetIndexDescriptor(std::uint32_t slot) const {
    return indexFile_->GetIndexDescriptor(slot);
  }
  // TIndexFile::DescriptorsVersion.
  std::uint64_t IndexDescriptorsVersion() const { return indexFile_->DescriptorsVersion(); }
  void SetIndexDescriptor(std::uint32_t slot, const IndexDescriptor& index);
  void UpdateIndexDescriptor(std::uint32_t slot, const IndexDescriptor& index);
  bool IndexNameExists(const std::string& name) const { return indexFile_->IndexNameExists(name); }
  void SetPrimaryIndex(const IndexDescriptor& index);
  std::uint32_t AddIndexDescriptor(const IndexDescriptor& index);
  void DeleteIndexDescriptor(std::uint32_t slot, bool remove);
  std::int32_t GetDataUpdateCount() const { return dataFile_->Header().Prefix.UpdateCounter; }
  std::int32_t GetIndexUpdateCount() const {
    return indexFile_->GetHeader().Prefix.UpdateCounter;
  }
  // 0 without BLOB fields.
  std::int32_t GetBlobUpdateCount() const;
  std::int32_t GetPhysicalRecordCount() const override;
  std::uint64_t GetTableStamp() const override { return dataFile_->Header().TableStamp; }
  std::int32_t GetPublishedLastBlobID() const override {
    return dataFile_->PublishedLastBlobID();
  }
  std::int32_t GetIndexPageCount();
  std::int32_t GetBlobBlockCount();
  const std::string& GetDescription() const { return dataFile_->GetDescription(); }
  double GetLastUpdated() const { return dataFile_->GetLastUpdated(); }
  bool GetEncrypted() const override;
  const TableFileHeader& GetDataHeader() const { return dataFile_->Header(); }
  const IndexFileHeader& GetIndexHeader() const { return indexFile_->GetHeader(); }
  // Only with BLOB fields.
  const BlobFileHeader& GetBlobHeader() const { return blobFile_->GetHeader(); }
  std::int32_t GetIndexRootPage(std::uint32_t slot) const { return indexFile_->GetRootPage(slot); }
  void SetIndexRootPage(std::uint32_t slot, std::int32_t page);
  std::int32_t GetIndexParamsPage(std::uint32_t slot) const {
    return indexFile_->GetParamsPage(slot);
  }
  void SetIndexParamsPage(std::uint32_t slot, std::int32_t page);
  std::int32_t GetFreeIndexPage() const { return indexFile_->GetFreePage(); }
  void SetFreeIndexPage(std::int32_t page);
  bool GetIndexPage(ICacheCursor* cursor, std::uint8_t slot, std::int32_t number, TPage*& out);
  void ReleaseIndexPage(TPage* page);
  // A stand-alone page / record (freed with its owner pointer).
  std::unique_ptr<TPage> CreatePage(std::uint8_t slot);
  std::unique_ptr<TRecord> CreateRecord();
  std::int32_t GetNextRecordID() const { return dataFile_->GetLastRecordID(); }
  void SetNextRecordID(std::int32_t id);
  std::int32_t TakeNextRecordID();
  std::int32_t GetNextAutoInc() const { return dataFile_->GetLastAutoInc(); }
  void SetNextAutoInc(std::int32_t value);
  std::int32_t TakeNextBlobID();
  std::int32_t GetFreeRecord() const { return dataFile_->GetFreeRecord(); }
  void SetFreeRecord(std::int32_t n);
  // The pinned record n (see TBufferedFile::GetBuffer); false when the
  // cursor found the table changed.
  bool GetRecordBuffer(ICacheCursor* cursor, std::int32_t n, bool readAhead,
                       std::uint8_t direction, TRecord*& out);
  void ReleaseRecordBuffer(TRecord* record);
  // A record for a new row (TDataFile::AllocRecord) / back to the free
  // chain (TDataFile::FreeRecordSlot).
  bool AllocRecord(ICacheCursor* cursor, TRecord*& out);
  void FreeRecordSlot(TRecord& record);
  // Live records appended straight from their images and counted
  // (TDataFile::AppendRecordImages): false, nothing changed, when the
  // table takes them only through the cache.
  [[nodiscard]] bool AppendRecordImages(const std::uint8_t* images, std::int32_t count);
  std::int32_t GetFreeBlock() const { return blobFile_->GetFreeBlock(); }
  void SetFreeBlock(std::int32_t block);
  bool GetBlobBlock(ICacheCursor* cursor, std::int32_t number, TBlock*& out);
  void ReleaseBlobBlock(TBlock* block);
  std::int64_t GetDataFileSize();
  std::int64_t GetIndexFileSize();
  // 0 without BLOB fields.
  std::int64_t GetBlobFileSize();

  // ---- Remote tables.
  void ReadRemoteInfo(IRemoteReply& reply);
  void ReadRemoteCounters(IRemoteReply& reply);
  void ReadCursorCounters(IRemoteReply& reply);

  // ---- ITableFileOwner.
  // A temporary or scratch table is never read after a crash: it pays no
  // flush even when the session forces them.
  bool ForceBufferFlush() const override {
    return !temporary_ && !scratch_ && directory_.SessionForceBufferFlush();
  }
  bool StrictChangeDetection() const override {
    return directory_.SessionStrictChangeDetection();
  }
  void MarkTableWritten() override { written_ = true; }
  bool TableWritten() const override { return written_; }
  std::string GetTableName() const override { return FilePathName(); }
  std::string GetDatabaseName() const override { return directory_.DirectoryLocation(); }

  // ---- ITableFileContext.
  std::span<const FieldDescriptor> GetTableFields() const override { return dataFile_->Fields(); }

  // Asserts the invariants at the top of this header (std::logic_error
  // naming the first one broken). Checks the OS locks through the slot
  // entry's host where it can.
  void CheckInvariants() const;

 private:
  // The table uses its BLOB file.
  bool HasBlobFile() const { return dataFile_->GetBlobFieldCount() > 0; }
  // Replaces the (data, index or BLOB) file by the compressed copy.
  void ReplaceFromCopy(TBufferedFile& file, const std::string& copy);
  // Local and locking: record, table and semaphore locks touch the OS.
  bool UsesOsLocks() const { return !noLocking_; }
  void SetFileNames();
  // Names the commit journal after the open data file's spelling on disk.
  void NameJournalAsOnDisk();
  void PrepareFile(TEngineFile& file) const;
  // The staged data file, with the other files, reaches the disk and takes
  // the table's data file name; it is opened again under it.
  void PublishStagedDataFile(const std::string& dataName);
  void OpenIndexOrRecreate();
  void OpenIndexFile();
  void OpenFiles(bool verify);
  void CloseFiles();
  // Some file holds changes not yet written.
  bool HasPendingChanges() const;
  void CloseLocal(bool discard);
  void WriteBackBeforeClose(bool discard);
  void ReleaseEveryLock() noexcept;
  // After a commit's write-back: which caches go (see the definition).
  void DropBuffersAfterCommit();
  // The write-back itself (no transaction check).
  void WriteBack(bool freeAfter, bool forceDataHeader, bool osFlush, bool forceBlobHeader,
                 bool forceIndexHeader);
  void WriteBackSteps(bool freeAfter, bool forceDataHeader, bool osFlush, bool forceBlobHeader,
                      bool forceIndexHeader);
  // The BLOB file's dirty blocks, a flush when durable, its header when
  // forced or anything was written: whether the header was written.
  bool WriteBlobFile(bool durable, bool forceHeader);
  void SetCheckBlock(const TTableDefinition& definition, TDigest& block);
  void EnsureRecordSetSize(std::int32_t n);
  // Raises `code` with the table's path name and the directory's location.
  [[noreturn]] void Raise(ErrorCode code) const;
  [[noreturn]] void RaiseRemoteUnavailable() const;
  bool TryRecordLock(std::int32_t n, bool& changed);
  // The OS bytes of the kept record locks, leaving those still held; false
  // when a release failed.
  bool UnlockKeptRecordBytes();
  // Counts a record lock a transaction takes and widens the record locks
  // once there are enough: whether they are widened now.
  bool WidenRecordLocks();
  // The widened region released but for the records cursors still hold.
  bool UnlockWidenedRecordBytes();
  // Takes the read bracket's byte again after a write; false (the bracket
  // then holds none) when it cannot be had.
  bool RetakeReadByte() noexcept;

  ITableDirectory& directory_;
  TDataEngine& engine_;
  std::recursive_mutex mutex_;
  std::uint16_t openCount_ = 0;
  std::uint16_t userCount_ = 0;
  std::string name_;
  std::string filePathName_;
  bool open_ = false;
  bool idle_ = false;
  bool exclusive_ = false;
  bool indexRecreated_ = false;
  bool lastWriteBackPublished_ = false;
  bool temporary_ = false;
  // Made by a scratch create (TTableDefinition::Scratch) and not made
  // again since: its files are written without flushes.
  bool scratch_ = false;
  bool readOnly_ = false;
  bool noLocking_ = false;
  bool maintenanceOpen_ = false;
  bool written_ = false;
  TDataTableLocks* slotLocks_ = nullptr;
  TRecordsBitmap recordLocks_;
  TRecordsBitmap keptRecordLocks_;
  // The owner of each held record lock.
  std::unordered_map<std::int32_t, TRecordLockOwner> recordLockOwners_;
  TRecordsBitmap semaphores_;
  bool tableLocked_ = false;
  bool tableLockKept_ = false;
  bool recordLocksWidened_ = false;
  // Record locks the transaction took so far, and the count at which it
  // tries to widen them next.
  std::int32_t transactionRecordLocks_ = 0;
  std::int32_t widenRecordLocksAt_ = kWidenRecordLocksAt;
  bool inTransaction_ = false;
  bool namedTransaction_ = false;
  ITableDeferredWork* deferredWork_ = nullptr;
  // Brackets: open count, and the depth of the bracket that took the slot
  // lock (0: none of the open brackets took it).
  std::int32_t readDepth_ = 0;
  std::int32_t readTakenAt_ = 0;
  std::int32_t writeDepth_ = 0;
  std::int32_t writeTakenAt_ = 0;
  // The write bracket that took the slot lock also took the transaction
  // byte.
  bool writeTookTransByte_ = false;
  // The write bracket gave up the read bracket's byte; EndWrite takes it
  // back.
  bool readGivenUp_ = false;
  std::unique_ptr<TTablePassword> password_;
  std::unique_ptr<TDataFile> dataFile_;
  std::unique_ptr<TIndexFile> indexFile_;
  std::unique_ptr<TBlobFile> blobFile_;
  // Last, so that it goes before the files it journals.
  std::unique_ptr<TCommitJournal> journal_;
};

// Holds a table's in-process lock for its lifetime.
class TTableLockGuard {
 public:
  explicit TTableLockGuard(TDataTable& table) : lock_(table.TableMutex()) {}

 private:
  std::lock_guard<std::recursive_mutex> lock_;
};

// A read bracket held for its lifetime under the table's in-process lock:
// EndRead runs on every exit.
class TTableReadBracket {
 public:
  explicit TTableReadBracket(TDataTable& table)
      : table_(table), lock_(table.TableMutex()), changed_(table.BeginRead()) {}
  ~TTableReadBracket() {
    try {
      table_.EndRead();
    } catch (...) {
      // A failed unlock is not this scope's to report; the slot entry keeps
      // its held bit, so the lock is released with the directory.
    }
  }
  TTableReadBracket(const TTableReadBracket&) = delete;
  TTableReadBracket& operator=(const TTableReadBracket&) = delete;
  // The headers were refreshed when the bracket began.
  bool Changed() const { return changed_; }

 private:
  TDataTable& table_;
  std::lock_guard<std::recursive_mutex> lock_;
  bool changed_;
};

// A write bracket held for its lifetime under the table's in-process lock.
class TTableWriteBracket {
 public:
  explicit TTableWriteBracket(TDataTable& table)
      : table_(table), lock_(table.TableMutex()), changed_(table.BeginWrite()) {}
  ~TTableWriteBracket() {
    try {
      table_.EndWrite();
    } catch (...) {
      // As for the read bracket.
    }
  }
  TTableWriteBracket(const TTableWriteBracket&) = delete;
  TTableWriteBracket& operator=(const TTableWriteBracket&) = delete;
  bool Changed() const { return changed_; }

 private:
  TDataTable& table_;
  std::lock_guard<std::recursive_mutex> lock_;
  bool changed_;
};

}  // namespace korvel
