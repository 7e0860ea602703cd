/*
 * Keeps one table slot's lock flags in step with the byte ranges the host holds in the lock file.
 * Lock calls test held_ first, ask the host for the range with the engine's retry settings, and
 * set the bit once the range is held; unlock calls clear the bit after the host has let go. A
 * failed step ends in Raise, so held_ still describes what is locked. CheckInvariants compares the
 * flags with the host's view.
 */
#include "storage/table/table_locks.h"

#include <stdexcept>
#include <utility>

#include "storage/engine/data_engine.h"

namespace korvel {

TLockRegions TLockRegions::ForEngine(const TDataEngine& engine) {
  return TLockRegions(engine.LockTop(), engine.MaxRecordCount());
}

TDataTableLocks::TDataTableLocks(ITableLockHost& host, std::int32_t slot, std::string tableName)
    : host_(host), slot_(slot), tableName_(std::move(tableName)) {}

// Callers count on this never returning: TableReadLock would otherwise go on to set the read bit
// with no byte held.
void TDataTableLocks::Raise(ErrorCode code) const {
  TErrorContext context;
  context.TableName = tableName_;
  context.DatabaseName = host_.LockDatabaseName();
  host_.LockEngine().RaiseDataEngineError(code, context);
}

bool TDataTableLocks::TableReadLock() {
  if ((held_ & (kReadBit | kWriteBit | kTransBit)) != 0) return false;
  TDataEngine& engine = host_.LockEngine();
  std::uint16_t byte = 0;
  if (!host_.LockRandomByte(RegionOffset(), engine.TableReadLockRetryCount(),
                            engine.TableReadLockWaitTime(), byte)) {
    Raise(KORVEL_READLOCK);
  }
  // The byte is picked at random, so it is kept: the unlock must name the same one. Zero stands
  // for no byte.
  readByte_ = byte;
  held_ |= kReadBit;
  return true;
}

void TDataTableLocks::TableReadUnlock() {
  if ((held_ & kReadBit) == 0) return;
  if (!host_.UnlockRandomByte(readByte_, RegionOffset())) Raise(KORVEL_READUNLOCK);
  readByte_ = 0;
  held_ &= static_cast<std::uint8_t>(~kReadBit);
}

// From held_ 0 with withTransByte true, held_ ends as 0x06 and the result is true; from 0x04 it
// also ends as 0x06, but the result is false, since the transaction byte was held before this
// call. False is thus no sign of failure, which raises.
bool TDataTableLocks::TableWriteLock(bool withTransByte) {
  if ((held_ & kWriteBit) != 0) return false;
  TDataEngine& engine = host_.LockEngine();
  const std::uint32_t tries = engine.TableWriteLockRetryCount();
  const std::uint32_t wait = engine.TableWriteLockWaitTime();
  bool tookTransByte = false;
  if (withTransByte && (held_ & kTransBit) == 0) {
    // This step and the region lock below each get the full retry budget, so a call can wait about
    // twice the configured time.
    if (!host_.LockWholeRegion(TransByteOffset(), 1, tries, wait)) Raise(KORVEL_WRITELOCK);
    tookTransByte = true;
    held_ |= kTransBit;
  }
  if (!host_.LockWholeRegion(RegionOffset(), TLockRegions::kRegionLength, tries, wait)) {
    if (tookTransByte) {
      // Nothing more can be done when this fails; the write lock error
      // below is the one that matters, and the bit must follow the OS.
      if (host_.UnlockWholeRegion(TransByteOffset(), 1)) {
        held_ &= static_cast<std::uint8_t>(~kTransBit);
      }
    }
    Raise(KORVEL_WRITELOCK);
  }
  held_ |= kWriteBit;
  return tookTransByte;
}

// A failed region release raises before the transaction byte is touched, so both bits stay set and
// the call can be repeated.
void TDataTableLocks::TableWriteUnlock(bool withTransByte) {
  if ((held_ & kWriteBit) != 0) {
    if (!host_.UnlockWholeRegion(RegionOffset(), TLockRegions::kRegionLength)) {
      Raise(KORVEL_WRITEUNLOCK);
    }
    held_ &= static_cast<std::uint8_t>(~kWriteBit);
  }
  if (withTransByte && (held_ & kTransBit) != 0) {
    if (!host_.UnlockWholeRegion(TransByteOffset(), 1)) Raise(KORVEL_WRITEUNLOCK);
    held_ &= static_cast<std::uint8_t>(~kTransBit);
  }
}

bool TDataTableLocks::TableTransLock() {
  if ((held_ & kTransBit) != 0) return false;
  TDataEngine& engine = host_.LockEngine();
  if (!host_.LockWholeRegion(TransByteOffset(), 1, engine.TableTransLockRetryCount(),
                             engine.TableTransLockWaitTime())) {
    Raise(KORVEL_TRANSLOCK);
  }
  held_ |= kTransBit;
  return true;
}

void TDataTableLocks::TableTransUnlock() {
  if ((held_ & kTransBit) == 0) return;
  if (!host_.UnlockWholeRegion(TransByteOffset(), 1)) Raise(KORVEL_TRANSUNLOCK);
  held_ &= static_cast<std::uint8_t>(~kTransBit);
}

// Changes the flag only and makes no host call. The bit argument is a mask such as kWriteBit; once
// that is set, TableWriteLock returns false without locking the slot's region.
void TDataTableLocks::SetDatabaseBit(std::uint8_t bit, bool on) {
  if (on) {
    held_ |= bit;
  } else {
    held_ &= static_cast<std::uint8_t>(~bit);
  }
}

void TDataTableLocks::CheckInvariants() const {
  auto fail = [this](const char* what) {
    throw std::logic_error("table slot " + std::to_string(slot_) + " '" + tableName_ + "': " +
                           what);
  };
  if (slot_ < 1 || slot_ > TLockRegions::kMaxSlots) fail("slot number out of range");
  if (tableName_.empty() || tableName_.size() > 255) fail("bad name length");
  if ((held_ & kReadBit) != 0 && (held_ & kWriteBit) != 0) fail("read and write bits together");
  // Catches both mismatches: the bit set with byte 0, and the bit clear with a byte such as 7 left
  // over.
  if ((held_ & kReadBit) != (readByte_ != 0 ? kReadBit : 0)) fail("read bit without its byte");
  if (readByte_ > 65534) fail("read byte past the region");
  // Without locking the primitives succeed but hold nothing, so the range checks below would fail
  // on correct flags.
  if (host_.NoLocking()) return;
  const std::int64_t region = RegionOffset();
  if ((held_ & kReadBit) != 0 && !host_.HoldsRange(TLockRegions::ReadByte(region, readByte_), 1)) {
    fail("read bit set, byte not held");
  }
  // A write bit that comes from the database-wide lock has no slot region behind it: with held_
  // 0x02 and that lock held, writeOwn is false and the host must not hold the region.
  const bool writeOwn = (held_ & kWriteBit) != 0 && !host_.DatabaseWriteHeld();
  if (writeOwn != host_.HoldsRange(region, TLockRegions::kRegionLength)) {
    fail("write bit and held region differ");
  }
  if ((held_ & kWriteBit) == 0 && host_.DatabaseWriteHeld()) fail("database write lock, bit clear");
  const bool transOwn = (held_ & kTransBit) != 0 && !host_.DatabaseTransHeld();
  if (transOwn != host_.HoldsRange(TransByteOffset(), 1)) fail("trans bit and held byte differ");
  if ((held_ & kTransBit) == 0 && host_.DatabaseTransHeld()) fail("database trans lock, bit clear");
}

}  // namespace korvel
