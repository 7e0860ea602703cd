#pragma once

// The lock state of one table slot of a database directory: the slot's read
// and write locks in the lock file and its transaction byte. The slot comes
// from the directory's lock file; the lock primitives belong to the
// directory's lock object, which this layer reaches only through
// ITableLockHost.
//
// A reader holds one random byte of the slot's 65535-byte region, a writer
// the whole region, so a writer waits for every reader and readers wait for
// the writer. A writer outside a transaction also takes the slot's
// transaction byte, so it waits for a transaction that covers the table.
// The OS locks are per handle and every session of the process shares one
// handle, so the held bits keep a session from locking twice.
//
// Invariants (CheckInvariants):
//  1. Bits 0 (read) and 1 (write) are never set together.
//  2. Bit 0 is set exactly when a read byte (1..65534) is held, and the host
//     then holds exactly that byte of the slot region.
//  3. Bit 1 set and no database-wide write lock: the host holds the whole
//     slot region; bit 1 clear: it holds no range starting at the region.
//  4. Bit 2 set and no database-wide transaction lock: the host holds the
//     transaction byte; bit 2 clear: it does not.
//  5. The slot number is 1..4096 and the name 1..255 characters long.

#include <cstdint>
#include <string>

#include "foundation/error_codes.h"
#include "storage/table/lock_regions.h"

namespace korvel {

class TDataEngine;

// What a table slot needs of the directory's lock object.
class ITableLockHost {
 public:
  virtual ~ITableLockHost() = default;
  virtual TDataEngine& LockEngine() const = 0;
  virtual const TLockRegions& Regions() const = 0;
  // The directory named in lock errors.
  virtual std::string LockDatabaseName() const = 0;
  // The primitives; each succeeds at once without locking in no-locking
  // mode. At most tries + 1 tries, waitMs apart.
  [[nodiscard]] virtual bool LockRandomByte(std::int64_t regionOffset, std::uint32_t tries,
                                            std::uint32_t waitMs, std::uint16_t& held) = 0;
  [[nodiscard]] virtual bool UnlockRandomByte(std::uint16_t held, std::int64_t regionOffset) = 0;
  [[nodiscard]] virtual bool LockWholeRegion(std::int64_t offset, std::int64_t length,
                                             std::uint32_t tries, std::uint32_t waitMs) = 0;
  [[nodiscard]] virtual bool UnlockWholeRegion(std::int64_t offset, std::int64_t length) = 0;
  // For the invariants: whether the host holds exactly this range, and
  // whether the database-wide transaction / write locks are held.
  virtual bool HoldsRange(std::int64_t offset, std::int64_t length) const = 0;
  virtual bool DatabaseTransHeld() const = 0;
  virtual bool DatabaseWriteHeld() const = 0;
  virtual bool NoLocking() const = 0;
};

class TDataTableLocks {
 public:
  static constexpr std::uint8_t kReadBit = 0x01;
  static constexpr std::uint8_t kWriteBit = 0x02;
  static constexpr std::uint8_t kTransBit = 0x04;

  TDataTableLocks(ITableLockHost& host, std::int32_t slot, std::string tableName);
  TDataTableLocks(const TDataTableLocks&) = delete;
  TDataTableLocks& operator=(const TDataTableLocks&) = delete;

  std::int32_t Slot() const { return slot_; }
  const std::string& TableName() const { return tableName_; }
  std::uint8_t HeldFlags() const { return held_; }
  std::uint16_t ReadByte() const { return readByte_; }
  std::int64_t RegionOffset() const { return host_.Regions().SlotRegion(slot_); }
  std::int64_t TransByteOffset() const { return host_.Regions().TransByte(slot_); }

  // False (nothing locked) when any of the three bits is set already.
  // Failure raises 10225.
  [[nodiscard]] bool TableReadLock();
  // Raises 10226 when the byte cannot be released.
  void TableReadUnlock();
  // False when the write bit is set already. Otherwise locks (taking the
  // transaction byte first when asked and not held) and returns whether
  // this call took the transaction byte. Failure releases what this call
  // took and raises 10227.
  [[nodiscard]] bool TableWriteLock(bool withTransByte);
  // Releases the region and, when asked, the transaction byte. 10228.
  void TableWriteUnlock(bool withTransByte);
  // False when the transaction bit is set already. Failure raises 10229.
  [[nodiscard]] bool TableTransLock();
  void TableTransUnlock();  // 10230

  // The database-wide locks set or clear a bit of every slot.
  void SetDatabaseBit(std::uint8_t bit, bool on);

  // Asserts the invariants above (throws std::logic_error).
  void CheckInvariants() const;

 private:
  [[noreturn]] void Raise(ErrorCode code) const;

  ITableLockHost& host_;
  std::int32_t slot_;
  std::string tableName_;
  std::uint8_t held_ = 0;
  std::uint16_t readByte_ = 0;
};

}  // namespace korvel
