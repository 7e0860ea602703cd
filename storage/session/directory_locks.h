#pragma once

// The lock file of a local database directory and the lock primitives on
// it. The lock file ("korvel.lck" by default, lock_file.h) gives every
// table of the directory a slot; the slots' read, write and transaction
// locks (storage/table/table_locks.h), the guard of the file itself and the
// database-wide transaction and write locks are byte ranges of it
// (storage/table/lock_regions.h). The OS drops them when the process dies.
//
// Creating the file is exclusive: it is written whole under a temporary
// name and renamed into place without replacing, so racing creators (other
// processes, or another session of this process) agree on one slot list; a
// loser opens the winner's file. Appending a slot writes the new entry
// after the old end, flushes, then writes counter and L in one 8-byte write
// and flushes again: a crash at any point leaves the old file whole.
//
// No-locking mode (every lock succeeds without locking, the directory is
// read-only): the lock file carries the read-only attribute, or no file can
// be created in the directory. A lock file that stays unreadable or corrupt
// after the attempts raises.
//
// Invariants (CheckInvariants):
//  1. Slot entry i (0-based) has slot number i + 1; at most 4096 entries.
//  2. Names are unique under CompareNames.
//  3. Each entry satisfies TDataTableLocks::CheckInvariants.
//  4. The ranges this object holds are exactly those its held bits and
//     flags stand for: the guard byte or region, the database-wide
//     regions, and per slot its read byte, region and transaction byte.
//  5. In no-locking mode nothing is held.
//  6. The slots known from the file never exceed the slot list.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/io/engine_file.h"
#include "storage/table/lock_regions.h"
#include "storage/table/table_locks.h"

namespace korvel {

class TDataDirectory;

// Attempts of OpenLockFile at an existing file, and the pause between them.
inline constexpr int kLockFileOpenAttempts = 11;
inline constexpr int kLockFileOpenWaitMs = 100;
// The guard always retries this often, this far apart.
inline constexpr std::uint32_t kGuardRetryCount = 32768;
inline constexpr std::uint32_t kGuardWaitMs = 3;

class TDataDirectoryLocks final : public ITableLockHost {
 public:
  explicit TDataDirectoryLocks(TDataDirectory& directory);
  // Releases every range still held, then closes the file.
  ~TDataDirectoryLocks() override;
  TDataDirectoryLocks(const TDataDirectoryLocks&) = delete;
  TDataDirectoryLocks& operator=(const TDataDirectoryLocks&) = delete;

  TDataDirectory& Directory() const { return directory_; }
  std::string LockFileName() const;
  bool NoLocking() const override { return noLocking_; }
  // Tests shorten the guard's retries; everyone else keeps the defaults.
  void SetGuardRetries(std::uint32_t count, std::uint32_t waitMs) {
    guardRetryCount_ = count;
    guardWaitMs_ = waitMs;
  }
  std::int32_t Counter() const { return counter_; }

  // Opens (creating when missing) the lock file and reads its slots.
  void OpenLockFile();
  // Appends the slots of entries not yet known, when the counter moved.
  // A corrupt file raises 8961 naming the lock file.
  void ReadLockFile();
  // Appends the entries of slots not yet in the file, then publishes them.
  void WriteLockFile();
  // The slot of a table, appended (and written) when new; 9480 when 4096
  // slots are taken.
  TDataTableLocks& GetTableLocks(std::string_view tableName);
  // Index of the first entry whose name equals under CompareNames, or -1.
  std::int32_t FindTableSlot(std::string_view tableName) const;
  std::size_t SlotCount() const { return slots_.size(); }
  TDataTableLocks& SlotAt(std::size_t index) const { return *slots_.at(index); }

  void LockFileReadLock();     // 10221
  void LockFileReadUnlock();   // 10222
  void LockFileWriteLock();    // 10223
  void LockFileWriteUnlock();  // 10224
  // Exclusive database-wide regions; on success every slot takes (or loses)
  // bit 2 / bit 1. Failures: 10229 locking, 10230 unlocking.
  void DatabaseTransLock();
  void DatabaseTransUnlock();
  void DatabaseWriteLock();
  void DatabaseWriteUnlock();

  // ITableLockHost.
  TDataEngine& LockEngine() const override;
  const TLockRegions& Regions() const override { return regions_; }
  std::string LockDatabaseName() const override;
  [[nodiscard]] bool LockRandomByte(std::int64_t regionOffset, std::uint32_t tries,
                                    std::uint32_t waitMs, std::uint16_t& held) override;
  [[nodiscard]] bool UnlockRandomByte(std::uint16_t held, std::int64_t regionOffset) override;
  [[nodiscard]] bool LockWholeRegion(std::int64_t offset, std::int64_t length, std::uint32_t tries,
                                     std::uint32_t waitMs) override;
  [[nodiscard]] bool UnlockWholeRegion(std::int64_t offset, std::int64_t length) override;
  bool HoldsRange(std::int64_t offset, std::int64_t length) const override;
  bool DatabaseTransHeld() const override { return databaseTransHeld_; }
  bool DatabaseWriteHeld() const override { return databaseWriteHeld_; }
  std::size_t HeldRangeCount() const { return heldRanges_.size(); }

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;

 private:
  enum class TCreateResult { kCreated, kExists, kCannotCreate };
  TCreateResult CreateLockFile();
  [[noreturn]] void Raise(ErrorCode code) const;
  [[noreturn]] void RaiseCorrupt() const;
  void AppendSlot(std::string name);
  void ReleaseAll() noexcept;

  TDataDirectory& directory_;
  TLockRegions regions_;
  TEngineFile file_;
  std::vector<std::unique_ptr<TDataTableLocks>> slots_;
  bool noLocking_ = false;
  bool counterRead_ = false;
  std::int32_t counter_ = 0;
  // L and the entry count as last read or written.
  std::int32_t fileLength_ = 4;
  std::size_t fileSlots_ = 0;
  std::uint16_t guardByte_ = 0;
  std::uint32_t guardRetryCount_ = kGuardRetryCount;
  std::uint32_t guardWaitMs_ = kGuardWaitMs;
  bool guardWriteHeld_ = false;
  bool databaseTransHeld_ = false;
  bool databaseWriteHeld_ = false;
  // offset -> length of every range this object holds.
  std::map<std::int64_t, std::int64_t> heldRanges_;
};

}  // namespace korvel
