#pragma once

// The shared file objects under every engine file: one object per file name
// and process, whatever the number of sessions, tables and cursors that have
// it open. Each of them is an opener with an id of its own, its own 64-bit
// position and its own read-only flag. TPhysicalFile keeps a disk file,
// TMemoryFile the contents of a file of the in-memory database; the table
// code above works on both alike. Objects are created, looked up and freed
// only by the file registry (storage/file_registry.h).
//
// Nothing here raises. Operations return a positive opener id, a byte count,
// a position or 0 for success, and a failure as the negated engine error
// code (-11010 file not found, -11013 access denied, ...); an OS failure
// also leaves its code pending on the calling thread (CaptureOsError), so
// the raise that follows carries it. An unknown opener id reads, writes and
// seeks nothing (0) and is ignored by CloseFile; truncation and the
// positional operations refuse it with -11014, since 0 would pass for
// success there.
//
// Physical files read and write at the opener's position with pread/pwrite:
// openers never disturb each other's position, so no caller has to hold the
// file lock across a seek and the transfer that follows it (holding it does
// no harm; the lock is re-entrant). The positional operations (ReadFileAt,
// WriteFileAt, TruncateFileAt) leave the opener's position alone.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/locks.h"
#include "foundation/os_files.h"

namespace korvel {

class TDataEngine;

// Seek origins of SeekFile (the same numbers as SeekOsFile's).
inline constexpr int kFileSeekBegin = kSeekFromBeginning;
inline constexpr int kFileSeekCurrent = kSeekFromCurrent;
inline constexpr int kFileSeekEnd = kSeekFromEnd;

// The block size of memory files.
inline constexpr std::int64_t kMemoryBlockSize = 65536;
// No memory file grows beyond this (the engine's largest table file); a
// write past it fails with -11016 instead of exhausting the process.
inline constexpr std::int64_t kMaxMemoryFileSize = 128'000'000'000LL;

class TBaseFile {
 public:
  // One opener: its id (1, 2, 3, ... never reused within one object), its
  // position and whether it may write.
  struct TOpener {
    std::int32_t Id = 0;
    std::int64_t Position = 0;
    bool ReadOnly = false;
    // Kept open by a table nobody uses (SetOpenerIdle).
    bool Idle = false;
    // The share mode was given up while this opener was idle.
    bool ShareLapsed = false;
  };

  // One byte-range lock of the in-process lock list: [Start, End], End =
  // Start + Length - 1.
  struct TLockRange {
    std::int64_t Start = 0;
    std::int64_t End = 0;
    std::int64_t Length = 0;
  };

  virtual ~TBaseFile();
  TBaseFile(const TBaseFile&) = delete;
  TBaseFile& operator=(const TBaseFile&) = delete;

  TDataEngine& Engine() const { return engine_; }
  const std::string& FileName() const { return fileName_; }

  // Flags the registry sets before CreateFile / OpenFile.
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool on) { exclusive_ = on; }
  // Deleted when its last opener closes (the registry does that).
  bool Temporary() const { return temporary_; }
  void SetTemporary(bool on) { temporary_ = on; }
  bool Hidden() const { return hidden_; }
  void SetHidden(bool on) { hidden_ = on; }
  // The file could only be opened for reading: every opener is read-only.
  bool ReadOnly() const { return readOnly_; }
  // The OS file itself carries the read-only attribute.
  bool FileIsReadOnly() const { return fileIsReadOnly_; }

  // ---- Virtual operations.

  // The size in bytes; a negated engine code when the OS cannot tell.
  [[nodiscard]] virtual std::int64_t GetSize();
  // Creates (or empties) the file and adds a read/write opener at position
  // 0. Refused with -11013 while the object has openers.
  [[nodiscard]] virtual std::int32_t CreateFile();
  // Adds an opener at position 0; the first opener opens the OS file. The
  // opener is read-only when asked, or when the file can only be read.
  [[nodiscard]] virtual std::int32_t OpenFile(bool readOnly);
  // Removes the opener; the last one closes the OS file and releases every
  // byte-range lock taken through the object.
  virtual void CloseFile(std::int32_t openerId);
  // Only without openers (the registry checks).
  [[nodiscard]] virtual std::int32_t RenameFile(const std::string& newName);
  [[nodiscard]] virtual std::int32_t DeleteFile();
  // Reads at the opener's position and advances it by the bytes read: the
  // count read (short at the end of the file, 0 at or past it).
  [[nodiscard]] virtual std::int32_t ReadFile(std::int32_t openerId, void* buffer,
                                              std::int32_t count);
  // Writes at the opener's position and advances it: the count written.
  // Count 0 sets the end of the file at the position (truncating or
  // extending with zeros) and returns 0. A read-only opener gets -11013.
  [[nodiscard]] virtual std::int32_t WriteFile(std::int32_t openerId, const void* buffer,
                                               std::int32_t count);
  // Reads and writes at an explicit offset; the opener's position stays.
  [[nodiscard]] virtual std::int32_t ReadFileAt(std::int32_t openerId, std::int64_t offset,
                                                void* buffer, std::int32_t count);
  [[nodiscard]] virtual std::int32_t WriteFileAt(std::int32_t openerId, std::int64_t offset,
                                                 const void* buffer, std::int32_t count);
  // Sets the end of the file at `size`: 0, or a negated code.
  [[nodiscard]] virtual std::int32_t TruncateFileAt(std::int32_t openerId, std::int64_t size);
  [[nodiscard]] virtual bool FlushFile();
  // Origin 0 from the start, 1 from the position, 2 from the end (end plus
  // offset, for both kinds of file). The new position; an invalid origin or
  // a position below 0 fails with a negated code and leaves it unchanged.
  [[nodiscard]] virtual std::int64_t SeekFile(std::int32_t openerId, int origin,
                                              std::int64_t offset);
  // Exclusive, non-blocking lock of [offset, offset + length); false when
  // any overlapping range is locked, by this object too. Offsets from 0,
  // lengths from 1, the end at most 2^63 - 2.
  [[nodiscard]] virtual bool LockRange(std::int64_t offset, std::int64_t length);
  // Memory files remove the range that starts at the offset, whatever its
  // length; disk files need exactly the locked range.
  [[nodiscard]] virtual bool UnlockRange(std::int64_t offset, std::int64_t length);
  // Disk files: every range this handle holds inside [offset, offset +
  // length) released with one OS call; a held range that crosses either
  // end fails it and nothing is released; none held is success. Memory
  // files refuse (false): their ranges are released one at a time.
  [[nodiscard]] virtual bool UnlockRangesWithin(std::int64_t offset, std::int64_t length);
  // Disk files: [offset, offset + length) taken as one range of this
  // handle, folding in the ranges it holds wholly inside; refused (nothing
  // changed) when another handle or process holds part of it or a range of
  // the handle crosses an end. Memory files refuse (false).
  [[nodiscard]] virtual bool LockRangeOver(std::int64_t offset, std::int64_t length);
  // Disk files: the range this handle holds as exactly [offset, offset +
  // length) released but for the single bytes at `keep` (ascending), which
  // stay locked, each as a range of its own. Memory files refuse (false).
  [[nodiscard]] virtual bool UnlockRangeKeeping(std::int64_t offset, std::int64_t length,
                                                const std::vector<std::int64_t>& keep);

  // ---- Idle openers.
  // An opener kept open by a table that no cursor uses marks itself idle.
  // While every opener of a disk file is idle the OS handle gives up its
  // share mode (other processes may open the file exclusively, replace or
  // delete it); the first opener that is used again, or added, takes it
  // back, which fails (-11013) when the file is held exclusively elsewhere
  // or the name no longer leads to the handle's file. A failed wake leaves
  // the opener idle: its owner closes it and opens the file afresh.
  // Invariant: the share mode is given up only while the object has
  // openers and every one of them is idle. 0; on waking, 1 when the share
  // mode was given up meanwhile (the file may have been changed by an
  // exclusive user); -11014 for an unknown opener.
  [[nodiscard]] std::int32_t SetOpenerIdle(std::int32_t openerId, bool idle);
  // Every opener is idle (false without openers).
  bool AllOpenersIdle();
  // The share mode is given up (disk files only).
  bool ShareSuspended() const { return shareSuspended_; }

  // ---- Byte-range locks of one opener.
  // One object, and for a disk file one OS handle, serves every opener of
  // the process (every session and table on the file), so the OS and the
  // in-process list see a single holder. These calls keep each range under
  // the opener that took it and act on that opener's ranges only: an opener
  // never releases, folds in or unlocks another opener's range. Ranges taken
  // through the plain calls above have no owner and are anyone's to
  // release. The invariants of the owner list are in CheckLockOwners.
  [[nodiscard]] bool LockRangeOf(std::int32_t openerId, std::int64_t offset, std::int64_t length);
  // Refused (158) when the range is another opener's.
  [[nodiscard]] bool UnlockRangeOf(std::int32_t openerId, std::int64_t offset,
                                   std::int64_t length);
  // The opener's ranges inside [offset, offset + length), one OS call per
  // stretch between other openers' ranges (which stay locked). False when
  // a stretch fails; what was released before it is gone from the list.
  [[nodiscard]] bool UnlockRangesWithinOf(std::int32_t openerId, std::int64_t offset,
                                          std::int64_t length);
  // As LockRangeOver, and refused (33, nothing changed) while another
  // opener holds a range that overlaps: folding it in would make it this
  // opener's to release.
  [[nodiscard]] bool LockRangeOverOf(std::int32_t openerId, std::int64_t offset,
                                     std::int64_t length);
  // As UnlockRangeKeeping for a range of this opener; the kept bytes stay
  // the opener's.
  [[nodiscard]] bool UnlockRangeKeepingOf(std::int32_t openerId, std::int64_t offset,
                                          std::int64_t length,
                                          const std::vector<std::int64_t>& keep);
  // The opener holding the range that starts at offset (0: none, or taken
  // without an owner).
  std::int32_t RangeOwner(std::int64_t offset);
  // Throws std::logic_error when the owner list breaks its invariants:
  //  1. Owned ranges do not overlap and each has length >= 1.
  //  2. Every owner is an opener id >= 1.
  //  3. Without openers the list is empty.
  //  4. The share mode is given up only while every opener is idle.
  void CheckLockOwners();

  // ---- Non-virtual.

  // The file lock: guards the openers, the size and the data. Re-entrant.
  void EnterFileLock() { EnterLock(&fileLock_); }
  void LeaveFileLock() { LeaveLock(&fileLock_); }
  TLock& FileLock() { return fileLock_; }
  // The lock of the byte-range lock list.
  void EnterLockListLock() { EnterLock(&lockListLock_); }
  void LeaveLockListLock() { LeaveLock(&lockListLock_); }

  // Index of the opener in the opener table; -1 when unknown.
  [[nodiscard]] std::int32_t FindOpener(std::int32_t openerId);
  // Binary search of the lock list for a range starting at `offset`: true
  // when found; `index` is where it is or would be inserted.
  bool FindLockRange(std::int64_t offset, std::size_t& index);

  std::int32_t OpenCount();
  std::int32_t LastOpenerId();
  // The opener's position and read-only flag (0 / true for an unknown id).
  std::int64_t OpenerPosition(std::int32_t openerId);
  bool OpenerReadOnly(std::int32_t openerId);
  std::size_t LockRangeCount();

 protected:
  // `Create`: the object of one file name of one engine.
  TBaseFile(TDataEngine& engine, std::string fileName);

  // Appends an opener at position 0 (file lock held). A negated code when
  // the 32-bit ids are used up.
  [[nodiscard]] std::int32_t AddOpener(bool readOnly);
  // The opener, or nullptr (file lock held).
  TOpener* Opener(std::int32_t openerId);
  // Sets the calling thread's last OS error and returns its negated engine
  // code, pending for the next raise.
  std::int32_t FailWith(std::uint32_t osError);
  // The negated engine code of the calling thread's last OS error.
  std::int32_t FailFromOs();
  // Validates a transfer of count bytes at offset: 0 when fine, else the
  // negated code (negative count, null buffer, offset below 0 or past 2^63).
  [[nodiscard]] std::int32_t CheckTransfer(std::int64_t offset, const void* buffer,
                                           std::int32_t count);

  void SetFileName(std::string name) { fileName_ = std::move(name); }
  void SetReadOnlyFlags(bool readOnly, bool fileIsReadOnly) {
    readOnly_ = readOnly;
    fileIsReadOnly_ = fileIsReadOnly;
  }
  void ClearLockList();

  // The transfers under the opener operations, called with the file lock
  // held and the arguments checked. The base only does the size arithmetic.
  // Read: bytes read (clipped at the end of the file). Write: bytes written,
  // growing the size. SetEnd: 0. Failures: negated codes.
  [[nodiscard]] virtual std::int32_t DoRead(std::int64_t offset, void* buffer, std::int32_t count);
  [[nodiscard]] virtual std::int32_t DoWrite(std::int64_t offset, const void* buffer,
                                             std::int32_t count);
  [[nodiscard]] virtual std::int32_t DoSetEnd(std::int64_t size);
  // Gives up (false) or takes back (true) the OS share mode of an idle
  // file (file lock held): 0 or a negated code. Memory files have none.
  [[nodiscard]] virtual std::int32_t SetShareHeld(bool held);
  // Takes the share mode back when it was given up (file lock held).
  [[nodiscard]] std::int32_t ResumeShareIfSuspended();
  // Gives it up when every opener is idle (file lock held).
  void SuspendShareIfAllIdle();

  std::int64_t size_ = 0;  // kept by the base for memory files
  bool shareSuspended_ = false;

 private:
  TDataEngine& engine_;
  std::string fileName_;
  bool exclusive_ = false;
  bool readOnly_ = false;
  bool fileIsReadOnly_ = false;
  bool temporary_ = false;
  bool hidden_ = false;

  std::vector<TOpener> openers_;
  std::int32_t lastOpenerId_ = 0;
  std::vector<TLockRange> lockList_;
  // The owned ranges by start (guarded by the file lock).
  struct TOwnedRange {
    std::int64_t End = 0;  // inclusive
    std::int32_t Opener = 0;
  };
  std::map<std::int64_t, TOwnedRange> rangeOwners_;

  TLock fileLock_;
  TLock lockListLock_;
};

// A disk file: one OS handle for all openers of the process.
class TPhysicalFile final : public TBaseFile {
 public:
  TPhysicalFile(TDataEngine& engine, std::string fileName);
  ~TPhysicalFile() override;

  [[nodiscard]] std::int64_t GetSize() override;
  [[nodiscard]] std::int32_t CreateFile() override;
  [[nodiscard]] std::int32_t OpenFile(bool readOnly) override;
  void CloseFile(std::int32_t openerId) override;
  [[nodiscard]] std::int32_t RenameFile(const std::string& newName) override;
  [[nodiscard]] std::int32_t DeleteFile() override;
  [[nodiscard]] bool FlushFile() override;
  [[nodiscard]] bool LockRange(std::int64_t offset, std::int64_t length) override;
  [[nodiscard]] bool UnlockRange(std::int64_t offset, std::int64_t length) override;
  [[nodiscard]] bool UnlockRangesWithin(std::int64_t offset, std::int64_t length) override;
  [[nodiscard]] bool LockRangeOver(std::int64_t offset, std::int64_t length) override;
  [[nodiscard]] bool UnlockRangeKeeping(std::int64_t offset, std::int64_t length,
                                        const std::vector<std::int64_t>& keep) override;

  OsFileHandle Handle() const { return handle_; }

 protected:
  [[nodiscard]] std::int32_t DoRead(std::int64_t offset, void* buffer, std::int32_t count) override;
  [[nodiscard]] std::int32_t DoWrite(std::int64_t offset, const void* buffer,
                                     std::int32_t count) override;
  [[nodiscard]] std::int32_t DoSetEnd(std::int64_t size) override;
  [[nodiscard]] std::int32_t SetShareHeld(bool held) override;

 private:
  void CloseHandleIfOpen();

  OsFileHandle handle_ = kInvalidOsFileHandle;
};

// A file of the in-memory database: 64 KB blocks on the heap. A block is
// allocated when first written; a block never written reads as zeros, and
// so do the bytes past the end of the file, also after a truncation.
class TMemoryFile final : public TBaseFile {
 public:
  TMemoryFile(TDataEngine& engine, std::string fileName);
  ~TMemoryFile() override;

  [[nodiscard]] std::int32_t CreateFile() override;
  [[nodiscard]] std::int32_t DeleteFile() override;

  // Reserves room for `bytes` (rounded up to whole blocks); never shrinks,
  // except that 0 or less frees every block. False (nothing changed) past
  // kMaxMemoryFileSize or when memory runs out.
  [[nodiscard]] bool SetCapacity(std::int64_t bytes);
  // Reserved bytes, a multiple of kMemoryBlockSize.
  std::int64_t Capacity();

 protected:
  [[nodiscard]] std::int32_t DoRead(std::int64_t offset, void* buffer, std::int32_t count) override;
  [[nodiscard]] std::int32_t DoWrite(std::int64_t offset, const void* buffer,
                                     std::int32_t count) override;
  [[nodiscard]] std::int32_t DoSetEnd(std::int64_t size) override;

 private:
  // Allocates the blocks of [offset, offset + count); false when memory
  // runs out (the contents are unchanged).
  bool MaterializeBlocks(std::int64_t offset, std::int64_t count);

  std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
};

}  // namespace korvel
