#pragma once

// TEngineFile: a named logical file of the engine (a table's data, index or
// BLOB file, a lock file, a backup, a temporary copy). It opens, creates,
// reads and writes through the engine's registry of shared file objects
// (storage/file_registry.h), keeps its own opener (and so its own 64-bit
// position) in the shared object, and raises every failure as an engine
// error with its file name.
//
// Also here: the narrow interfaces through which the buffer cache
// (storage/buffered_file.h) reaches the shared table that owns a file and
// the cursor that asks for a buffer. This layer owns them so the cache
// works, and is tested, without tables and cursors; the table and cursor
// layers implement them.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/error_codes.h"
#include "storage/io/compressed_copy.h"

namespace korvel {

class TBaseFile;
class TDataEngine;

// What a table file needs of the shared table that owns it.
class ITableFileOwner {
 public:
  virtual ~ITableFileOwner() = default;
  // The table is inside a transaction: its changes stay in the caches.
  virtual bool InTransaction() const = 0;
  // The session's ForceBufferFlush: every write-back reaches the disk.
  virtual bool ForceBufferFlush() const = 0;
  // The session's StrictChangeDetection: the cursor checks for changes by
  // other processes before each operation, so a cache miss need not.
  virtual bool StrictChangeDetection() const = 0;
  // This process has written to one of the table's files (buffers or
  // headers), and whether it has.
  virtual void MarkTableWritten() = 0;
  virtual bool TableWritten() const = 0;
  // The context of the errors that the table's files raise.
  virtual std::string GetTableName() const = 0;
  virtual std::string GetDatabaseName() const = 0;
};

// What the buffer cache needs of the cursor on whose behalf it reads.
class ICacheCursor {
 public:
  virtual ~ICacheCursor() = default;
  // Takes the table's read lock (unless the cursor works exclusively) and
  // tells whether another process changed the table since its headers were
  // last read; when it did, the headers have been read again and the
  // caches discarded, and the caller must start its operation again.
  virtual bool ReadLockTable() = 0;
  // How many buffers the cursor expects to need from the requested one on
  // in `direction` (1 forward, 2 backward), the requested one included.
  virtual std::int32_t GetReadAheadCount(std::uint8_t direction) = 0;
};

// What a header check or repair needs of the cursor that runs it: one line
// of its report per fault found (the cursor's log callback).
class ITableRepairLog {
 public:
  virtual ~ITableRepairLog() = default;
  virtual void LogRepairMessage(const std::string& text) = 0;
};

// Seek origins of TEngineFile::Seek.
inline constexpr int kSeekOriginBegin = 0;
inline constexpr int kSeekOriginCurrent = 1;
inline constexpr int kSeekOriginEnd = 2;

class TEngineFile {
 public:
  // A closed file of the global engine, or of the given one.
  TEngineFile();
  explicit TEngineFile(TDataEngine& engine);
  // Closes an open file. The destructor cannot raise: close first where a
  // failure matters.
  virtual ~TEngineFile();
  TEngineFile(const TEngineFile&) = delete;
  TEngineFile& operator=(const TEngineFile&) = delete;

  TDataEngine& Engine() const { return engine_; }

  // ---- Fields. The flags are read by the next Open or CreateFile.
  bool InMemory() const { return inMemory_; }
  void SetInMemory(bool on) { inMemory_ = on; }
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool on) { exclusive_ = on; }
  // Asked for read-only access; after an open, whether the file ended up
  // read-only (a file that can only be read is opened so).
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool on) { readOnly_ = on; }
  // Set by an open: the OS file carries the read-only attribute.
  bool ReadOnlyOnDisk() const { return readOnlyOnDisk_; }
  bool Temporary() const { return temporary_; }
  void SetTemporary(bool on) { temporary_ = on; }
  bool Hidden() const { return hidden_; }
  void SetHidden(bool on) { hidden_ = on; }
  bool IsOpen() const { return isOpen_; }
  // The shared file object and this opener's id in it; null / 0 while closed.
  TBaseFile* SharedFile() const { return sharedFile_; }
  std::int32_t OpenerId() const { return openerId_; }
  // The full path and name. Names are not cut: a shortened name would open
  // another file.
  const std::string& FileName() const { return fileName_; }
  void SetFileName(std::string name) { fileName_ = std::move(name); }

  // ---- Virtual operations.
  virtual std::string GetFileName() const { return fileName_; }
  // Opens through the registry: 11010 when the file does not exist, else
  // the registry's failure (for example 11013 for a conflicting share
  // mode). Nothing happens when the file is already open.
  virtual void Open();
  // Hands the opener back to the registry. Never raises.
  virtual void Close();
  // Marks this opener idle or in use again (TBaseFile::SetOpenerIdle):
  // false when the file is closed or cannot be used again as it stands (it
  // is open exclusively elsewhere, or replaced or deleted meanwhile).
  // On waking, `lapsed` tells whether the shared file gave up its share
  // mode meanwhile.
  [[nodiscard]] bool SetIdle(bool idle, bool& lapsed);
  // Creates (or empties) the file through the registry and opens it; an
  // open file is closed first.
  virtual void CreateFile();
  virtual void DeleteFile();
  // Renames through the registry (never over an existing file) and keeps
  // the new name.
  virtual void RenameFile(const std::string& newName);
  // Compressed copies (storage/compressed_copy.h). The copy operations need
  // this file open; 9217 otherwise.
  virtual void CopyToFile(std::int32_t step, const CopyProgressHandler& callback, void* data,
                          std::int32_t level, const std::string& targetName);
  virtual void CopyFromFile(std::int32_t step, const CopyProgressHandler& callback, void* data,
                            const std::string& sourceName);
  // Writes a copy of this file into `target` at its position.
  virtual void SaveToEngineFile(std::int32_t step, const CopyProgressHandler& callback,
                                void* data, std::int32_t level, TEngineFile& target);
  // Fills this file from the copy of `size` bytes stored in `source` at its
  // position.
  virtual void LoadFromEngineFile(std::int32_t step, const CopyProgressHandler& callback,
                                  void* data, TEngineFile& source, std::int64_t size);
  // Moves `source` past one stored copy of `size` bytes.
  virtual void SkipEngineFileCopy(TEngineFile& source, std::int64_t size);
  // Reads at this opener's position: the bytes read. 9217 without a shared
  // file, on a failure, or when fewer than `count` bytes came and short
  // reads are not allowed.
  virtual std::int32_t Read(void* buffer, std::int32_t count, bool allowShort);
  // Writes at this opener's position: 9218 unless exactly `count` bytes
  // were written. A count of 0 sets the end of the file at the position.
  virtual void Write(const void* buffer, std::int32_t count);
  // Asks the shared file to reach the disk; 9218 when it cannot (a failed
  // flush must not pass for a durable write). A failed flush leaves the
  // file failed (FlushFailed): what was written since the last good flush
  // may never reach the disk, and a later flush that succeeds does not
  // bring it back, so every further write and flush raises 9218 (above all,
  // no header can publish the lost data) until the file is closed and
  // opened again.
  virtual void Flush();
  bool FlushFailed() const { return flushFailed_; }
  // This opener wrote or truncated (or tried to) since its last good
  // flush: a write-back that stopped part-way leaves pages that are
  // neither on the disk for sure nor published by a header.
  bool WrittenSinceFlush() const { return writtenSinceFlush_; }

  // ---- Non-virtual.
  // Origin 0 start, 1 current, 2 end: the new position; 0 without a shared
  // file; a refused seek raises its code.
  std::int64_t Seek(std::int64_t offset, int origin);
  // The size; the position is kept, also when the seek fails.
  std::int64_t GetSize();
  // Byte-range locks belong to this opener: the shared file serves every
  // session of the process, and none of these calls touches a range another
  // opener took (TBaseFile::LockRangeOf and the calls beside it).
  // Locks or unlocks a byte range (exclusive, non-blocking): success.
  // False without a shared file, and for an unlock of another's range.
  bool LockRegion(bool lock, std::int64_t offset, std::int64_t length);
  // Every range this opener holds inside [offset, offset + length) released,
  // one call per stretch between other openers' ranges (disk files); false
  // when one crosses either end, for a memory file, or without a shared
  // file.
  bool UnlockRegionsWithin(std::int64_t offset, std::int64_t length);
  // The region taken as one over the ranges this opener holds inside it
  // (refused while another opener holds one there), and released again but
  // for single bytes (disk files; false for a memory file or without a
  // shared file).
  bool LockRegionOver(std::int64_t offset, std::int64_t length);
  bool UnlockRegionKeeping(std::int64_t offset, std::int64_t length,
                           const std::vector<std::int64_t>& keep);
  // Whether the name exists (registered, or on disk for disk files).
  bool FileExists();
  // The same, on disk under exactly this spelling only (no letter-case
  // look-up; TFileRegistry::FileExistsAsSpelled).
  bool FileExistsAsSpelled();
  // The shared file's critical section; nothing without a shared file.
  void EnterFileSection();
  void LeaveFileSection();

  // Positional transfers that leave this opener's position alone; the
  // buffer cache reads and writes with them. Same failures as Read / Write.
  std::int32_t ReadAt(std::int64_t offset, void* buffer, std::int32_t count, bool allowShort);
  void WriteAt(std::int64_t offset, const void* buffer, std::int32_t count);
  // Sets the end of the file at `size`: 9218 on failure.
  void TruncateAt(std::int64_t size);

  // Opens this file as a new opener of a shared file object that is not in
  // a registry (tests, tools); the caller keeps the object alive until
  // Close. An empty file name takes the object's. A refused opener raises
  // its code.
  void OpenShared(TBaseFile& file, bool readOnly);

 protected:
  // Raises `code` with the file name as context.
  [[noreturn]] void RaiseFileError(ErrorCode code) const;
  // Raises a negated registry or file result with the file name.
  [[noreturn]] void RaiseResult(std::int64_t result) const;
  // The shared file, or 9217 when closed.
  TBaseFile& RequireShared() const;

 private:
  TDataEngine& engine_;
  bool inMemory_ = false;
  TBaseFile* sharedFile_ = nullptr;
  std::string fileName_;
  std::int32_t openerId_ = 0;
  bool exclusive_ = false;
  bool readOnly_ = false;
  bool readOnlyOnDisk_ = false;
  bool isOpen_ = false;
  bool temporary_ = false;
  bool hidden_ = false;
  // Opened by OpenShared: closed on the object itself, not the registry.
  bool unregistered_ = false;
  // A flush failed since this opener was opened.
  bool flushFailed_ = false;
  bool writtenSinceFlush_ = false;
};

// Holds a file's critical section for its lifetime; it leaves the section
// it entered even when the file is closed in between.
class TFileSectionGuard {
 public:
  explicit TFileSectionGuard(TEngineFile& file);
  ~TFileSectionGuard();
  TFileSectionGuard(const TFileSectionGuard&) = delete;
  TFileSectionGuard& operator=(const TFileSectionGuard&) = delete;

 private:
  TBaseFile* shared_;
};

}  // namespace korvel
