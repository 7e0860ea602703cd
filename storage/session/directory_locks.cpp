/*
 * Keeps the table list and the locks of one database directory, both carried by a lock file shared
 * with other sessions. OpenLockFile creates the file if needed and loads its names into slots;
 * GetTableLocks later finds a table's slot or appends one under the exclusive guard. Locks are
 * byte ranges of that file: a guard reader takes one random byte of the region, a guard writer the
 * whole region, and heldRanges_ records what this object holds. Slot bits, held flags and
 * heldRanges_ have to change together, which CheckInvariants verifies. In no-locking mode the lock
 * primitives report success without touching the file.
 */
#include "storage/session/directory_locks.h"

#include <chrono>
#include <exception>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "foundation/locale_collation.h"
#include "foundation/ordered_keys.h"
#include "storage/engine/data_engine.h"
#include "storage/format/little_endian.h"
#include "storage/io/file_registry.h"
#include "storage/session/data_directory.h"
#include "storage/session/lock_file.h"

namespace korvel {
namespace {

void SleepMs(std::uint32_t ms) {
  // A wait of 0 returns at once, so the retry loops then run without a pause.
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

// The lock file is not opened here: OpenLockFile names and opens it, and has to run before locks
// or slots are asked for.
TDataDirectoryLocks::TDataDirectoryLocks(TDataDirectory& directory)
    : directory_(directory),
      regions_(TLockRegions::ForEngine(directory.Engine())),
      file_(directory.Engine()) {}

TDataDirectoryLocks::~TDataDirectoryLocks() {
  // The locks go first, because releasing them works through the file that is closed next.
  ReleaseAll();
  file_.Close();
}

void TDataDirectoryLocks::ReleaseAll() noexcept {
  // The file object is shared with the other sessions of the process, so
  // closing this opener would not drop the OS locks: release them here.
  for (const auto& [offset, length] : heldRanges_) {
    (void)file_.LockRegion(false, offset, length);
  }
  // The map, the flags and the slot bits are reset whatever the unlock calls returned, so a later
  // guard or database unlock finds nothing held and simply returns.
  heldRanges_.clear();
  guardByte_ = 0;
  guardWriteHeld_ = false;
  databaseTransHeld_ = false;
  databaseWriteHeld_ = false;
  for (auto& slot : slots_) {
    slot->SetDatabaseBit(TDataTableLocks::kReadBit | TDataTableLocks::kWriteBit |
                             TDataTableLocks::kTransBit,
                         false);
  }
}

TDataEngine& TDataDirectoryLocks::LockEngine() const { return directory_.Engine(); }

std::string TDataDirectoryLocks::LockDatabaseName() const { return directory_.GetLocation(); }

std::string TDataDirectoryLocks::LockFileName() const {
  const std::string& name = directory_.Engine().LockFileName();
  return directory_.Path() + (name.empty() ? std::string("korvel.lck") : name);
}

void TDataDirectoryLocks::Raise(ErrorCode code) const {
  TErrorContext context;
  context.DatabaseName = LockDatabaseName();
  directory_.Engine().RaiseDataEngineError(code, context);
}

void TDataDirectoryLocks::RaiseCorrupt() const {
  TErrorContext context;
  context.TableName = LockFileName();
  context.DatabaseName = LockDatabaseName();
  directory_.Engine().RaiseDataEngineError(KORVEL_HEADERCORRUPT, context);
}

// ---------------------------------------------------------------------------
// The file

TDataDirectoryLocks::TCreateResult TDataDirectoryLocks::CreateLockFile() {
  TDataEngine& engine = directory_.Engine();
  const bool memory = directory_.IsMemory();
  std::vector<std::string> listed;
  // If the tables cannot be listed no lock file is made, and OpenLockFile then falls back to
  // no-locking mode.
  try {
    directory_.GetTableNames(listed, false);
  } catch (const EKORVELEngineError&) {
    return TCreateResult::kCannotCreate;
  }
  // A case-sensitive file system can list two names that are one table
  // here; the first keeps the slot.
  std::vector<std::string> names;
  auto less = [](const std::string& a, const std::string& b) { return CompareNames(a, b) < 0; };
  std::set<std::string, decltype(less)> seen(less);
  for (std::string& name : listed) {
    if (names.size() >= static_cast<std::size_t>(kMaxLockFileEntries)) break;
    if (name.empty()) continue;
    // GetTableLocks cuts names to the same length, so a long name still finds its slot. The
    // duplicate test comes after the cut: two names that differ only beyond it share one slot.
    if (name.size() > kMaxLockFileName) name.resize(kMaxLockFileName);
    if (seen.insert(name).second) names.push_back(std::move(name));
  }
  const std::vector<std::uint8_t> bytes = BuildLockFile(NextId(0), names);

  // Written whole under a name of its own, then renamed into place without
  // replacing: nobody ever sees a part-written lock file, and of racing
  // creators exactly one wins.
  TFileRegistry& registry = GetFileRegistry(engine, memory);
  std::string tempName;
  if (registry.MakeUniqueFileName(directory_.Path(), ".lct", tempName) != 0) {
    return TCreateResult::kCannotCreate;
  }
  TEngineFile temp(engine);
  temp.SetInMemory(memory);
  temp.SetFileName(tempName);
  try {
    temp.CreateFile();
    temp.Write(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    temp.Flush();
    temp.Close();
  } catch (const EKORVELEngineError&) {
    temp.Close();
    (void)registry.DeleteFile(tempName);
    return TCreateResult::kCannotCreate;
  }
  if (registry.RenameFile(tempName, LockFileName()) == 0) return TCreateResult::kCreated;
  (void)registry.DeleteFile(tempName);
  // A failed rename with the file now in place means another creator won, and OpenLockFile goes on
  // with that file.
  return registry.FileExists(LockFileName()) ? TCreateResult::kExists
                                             : TCreateResult::kCannotCreate;
}

// Makes up to kLockFileOpenAttempts tries to create, open and read the file. It ends with the
// slots loaded, with noLocking_ set because the file cannot be created or is read-only, or by
// rethrowing the last error.
void TDataDirectoryLocks::OpenLockFile() {
  file_.SetInMemory(directory_.IsMemory());
  file_.SetFileName(LockFileName());
  std::exception_ptr lastError;
  for (int attempt = 0; attempt < kLockFileOpenAttempts; ++attempt) {
    if (attempt > 0) SleepMs(kLockFileOpenWaitMs);
    if (!file_.FileExists() && CreateLockFile() == TCreateResult::kCannotCreate) {
      noLocking_ = true;
      return;
    }
    try {
      file_.Open();
    } catch (const EKORVELEngineError&) {
      lastError = std::current_exception();
      continue;
    }
    if (file_.ReadOnlyOnDisk()) {
      noLocking_ = true;
      return;
    }
    // With slots already known the file only had to be opened again; GetTableLocks refreshes the
    // list under the write guard before it uses it.
    if (!slots_.empty()) return;
    try {
      LockFileReadLock();
      try {
        ReadLockFile();
      } catch (...) {
        // An engine error from the unlock is dropped, so the read error is the one that reaches
        // the retry loop.
        try {
          LockFileReadUnlock();
        } catch (const EKORVELEngineError&) {
        }
        throw;
      }
      LockFileReadUnlock();
      return;
    } catch (const EKORVELEngineError&) {
      lastError = std::current_exception();
      // The next try must start with nothing held and the file closed. Clearing counterRead_ keeps
      // ReadLockFile from skipping the parse because of a counter that matches.
      ReleaseAll();
      file_.Close();
      counterRead_ = false;
    }
  }
  if (lastError) std::rethrow_exception(lastError);
  noLocking_ = true;
}

// Brings slots_ up to date with the file by appending the entries it does not know yet. Both
// callers hold the guard, one shared and one exclusive, so that no entry is appended during the
// read.
void TDataDirectoryLocks::ReadLockFile() {
  if (noLocking_) return;
  TFileSectionGuard guard(file_);
  std::uint8_t header[kLockFileHeaderSize];
  if (file_.ReadAt(0, header, sizeof header, true) < static_cast<std::int32_t>(sizeof header)) {
    RaiseCorrupt();
  }
  const std::int32_t counter = le::LoadI32(header);
  // WriteLockFile stores a new counter with the entries it adds, so an unchanged counter means the
  // known list is current.
  if (counterRead_ && counter == counter_) return;
  const std::int32_t length = le::LoadI32(header + kLockFileLengthOffset);
  if (!ValidLockFileLength(length, file_.GetSize())) RaiseCorrupt();
  // The stored length counts its own four bytes: a length of 14 leaves 10 bytes of entries, and 4
  // means an empty list.
  std::vector<std::uint8_t> entries(static_cast<std::size_t>(length) - 4);
  if (!entries.empty()) {
    file_.ReadAt(kLockFileEntriesOffset, entries.data(), static_cast<std::int32_t>(entries.size()),
                 false);
  }
  std::vector<std::string> names;
  if (!ParseLockFileEntries(entries, names)) RaiseCorrupt();
  // Entries are only appended: a file with fewer of them than we know, or
  // whose new entries repeat a known name, is not the file we read before.
  if (names.size() < slots_.size()) RaiseCorrupt();
  for (std::size_t i = slots_.size(); i < names.size(); ++i) {
    if (FindTableSlot(names[i]) >= 0) RaiseCorrupt();
  }
  // Slots are added only after the whole tail has passed the checks, so a refused file leaves
  // slots_ as it was.
  for (std::size_t i = slots_.size(); i < names.size(); ++i) AppendSlot(names[i]);
  counter_ = counter;
  counterRead_ = true;
  fileLength_ = length;
  fileSlots_ = names.size();
}

// Writes just the slots the file lacks, from fileSlots_ on. It needs the write guard and a
// ReadLockFile under that same guard, or fileLength_ might not be the present end of the file and
// another session's entries would be overwritten.
void TDataDirectoryLocks::WriteLockFile() {
  if (noLocking_) return;
  TFileSectionGuard guard(file_);
  std::vector<std::string> names;
  for (std::size_t i = fileSlots_; i < slots_.size(); ++i) names.push_back(slots_[i]->TableName());
  const std::vector<std::uint8_t> entries = EncodeLockFileEntries(names);
  const std::int64_t newLength = fileLength_ + static_cast<std::int64_t>(entries.size());
  // Checked in 64 bits, before the length is narrowed to the 32-bit header field.
  if (newLength > kMaxLockFileLength) RaiseCorrupt();
  // The new entries after the old end first; only the header write that
  // follows makes them part of the file, so a crash in between leaves the
  // old file whole.
  if (!entries.empty()) {
    // With fileLength_ 4 (no entries) and 10 new bytes, the bytes start 4 past the length field's
    // offset, right behind that field, and the new length is 14.
    file_.WriteAt(kLockFileLengthOffset + fileLength_, entries.data(),
                  static_cast<std::int32_t>(entries.size()));
    file_.Flush();
  }
  const std::int32_t counter = NextId(counter_);
  std::uint8_t header[kLockFileHeaderSize];
  le::Store32(header, static_cast<std::uint32_t>(counter));
  le::Store32(header + kLockFileLengthOffset, static_cast<std::uint32_t>(newLength));
  file_.WriteAt(kLockFileCounterOffset, header, sizeof header);
  file_.Flush();
  // The remembered state moves on only after the last flush, so a failed write leaves the old
  // length and slot count for the next attempt.
  counter_ = counter;
  counterRead_ = true;
  fileLength_ = static_cast<std::int32_t>(newLength);
  fileSlots_ = slots_.size();
}

void TDataDirectoryLocks::AppendSlot(std::string name) {
  // Slot numbers start at 1 while indexes start at 0: with two slots present the new one gets
  // number 3 at index 2. The order must match the entries in the file, so slots are never sorted
  // or removed from the middle.
  auto slot = std::make_unique<TDataTableLocks>(*this, static_cast<std::int32_t>(slots_.size() + 1),
                                                std::move(name));
  // A database-wide lock already covers the new slot's byte and region.
  if (databaseTransHeld_) slot->SetDatabaseBit(TDataTableLocks::kTransBit, true);
  if (databaseWriteHeld_) slot->SetDatabaseBit(TDataTableLocks::kWriteBit, true);
  slots_.push_back(std::move(slot));
}

// Returns the zero-based index, not the slot number, or -1 when no name compares equal under
// CompareNames.
std::int32_t TDataDirectoryLocks::FindTableSlot(std::string_view tableName) const {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (CompareNames(slots_[i]->TableName(), tableName) == 0) return static_cast<std::int32_t>(i);
  }
  return -1;
}

TDataTableLocks& TDataDirectoryLocks::GetTableLocks(std::string_view tableName) {
  const std::string name(tableName.substr(0, std::min(tableName.size(), kMaxLockFileName)));
  if (name.empty()) throw std::invalid_argument("a table slot needs a name");
  // The exclusive guard spans read, search and append; otherwise two sessions could both miss the
  // table and add it at the same position.
  LockFileWriteLock();
  TDataTableLocks* result = nullptr;
  try {
    ReadLockFile();
    const std::int32_t index = FindTableSlot(name);
    if (index >= 0) {
      result = slots_[static_cast<std::size_t>(index)].get();
    } else {
      if (slots_.size() >= static_cast<std::size_t>(kMaxLockFileEntries)) {
        Raise(KORVEL_DATABASEFULL);
      }
      AppendSlot(name);
      try {
        WriteLockFile();
      } catch (...) {
        // Takes back the slot the file did not accept, so that the list does not claim an entry
        // other sessions cannot see.
        slots_.pop_back();
        throw;
      }
      result = slots_.back().get();
    }
  } catch (...) {
    try {
      LockFileWriteUnlock();
    } catch (const EKORVELEngineError&) {
      // The first failure is the one to report.
    }
    throw;
  }
  LockFileWriteUnlock();
  // The reference outlives later appends, because slots_ stores pointers and the slot object
  // itself does not move.
  return *result;
}

// ---------------------------------------------------------------------------
// Guard and database-wide locks

void TDataDirectoryLocks::LockFileReadLock() {
  std::uint16_t byte = 0;
  if (!LockRandomByte(regions_.GuardOffset(), guardRetryCount_, guardWaitMs_, byte)) {
    Raise(KORVEL_LOCKREADLOCK);
  }
  guardByte_ = byte;
}

void TDataDirectoryLocks::LockFileReadUnlock() {
  // 0 stands for no byte held, so an unlock without a lock does nothing. When the release fails,
  // guardByte_ is kept and the lock still counts as held.
  if (guardByte_ == 0) return;
  if (!UnlockRandomByte(guardByte_, regions_.GuardOffset())) Raise(KORVEL_LOCKREADUNLOCK);
  guardByte_ = 0;
}

void TDataDirectoryLocks::LockFileWriteLock() {
  // Covering the whole region collides with any single byte a reader holds, so this succeeds only
  // once the other sessions' readers are gone.
  if (!LockWholeRegion(regions_.GuardOffset(), regions_.GuardLength(), guardRetryCount_,
                       guardWaitMs_)) {
    Raise(KORVEL_LOCKWRITELOCK);
  }
  guardWriteHeld_ = true;
}

void TDataDirectoryLocks::LockFileWriteUnlock() {
  if (!guardWriteHeld_) return;
  if (!UnlockWholeRegion(regions_.GuardOffset(), regions_.GuardLength())) {
    Raise(KORVEL_LOCKWRITEUNLOCK);
  }
  guardWriteHeld_ = false;
}

void TDataDirectoryLocks::DatabaseTransLock() {
  // The lock is not counted: after two calls a single DatabaseTransUnlock releases it.
  if (databaseTransHeld_) return;
  TDataEngine& engine = directory_.Engine();
  if (!LockWholeRegion(regions_.DatabaseTransOffset(), regions_.DatabaseTransLength(),
                       engine.TableTransLockRetryCount(), engine.TableTransLockWaitTime())) {
    Raise(KORVEL_TRANSLOCK);
  }
  databaseTransHeld_ = true;
  // Marks the tables as covered by the one database range; CheckInvariants then expects no range
  // of their own for this bit.
  for (auto& slot : slots_) slot->SetDatabaseBit(TDataTableLocks::kTransBit, true);
}

void TDataDirectoryLocks::DatabaseTransUnlock() {
  if (!databaseTransHeld_) return;
  if (!UnlockWholeRegion(regions_.DatabaseTransOffset(), regions_.DatabaseTransLength())) {
    Raise(KORVEL_TRANSUNLOCK);
  }
  databaseTransHeld_ = false;
  for (auto& slot : slots_) slot->SetDatabaseBit(TDataTableLocks::kTransBit, false);
}

void TDataDirectoryLocks::DatabaseWriteLock() {
  if (databaseWriteHeld_) return;
  TDataEngine& engine = directory_.Engine();
  // Same steps as DatabaseTransLock, but on the write region and with the engine's retry settings
  // for write locks. The flag and the slot bits follow only after the range is really held.
  if (!LockWholeRegion(regions_.DatabaseWriteOffset(), regions_.DatabaseWriteLength(),
                       engine.TableWriteLockRetryCount(), engine.TableWriteLockWaitTime())) {
    Raise(KORVEL_TRANSLOCK);
  }
  databaseWriteHeld_ = true;
  for (auto& slot : slots_) slot->SetDatabaseBit(TDataTableLocks::kWriteBit, true);
}

void TDataDirectoryLocks::DatabaseWriteUnlock() {
  if (!databaseWriteHeld_) return;
  // The flag and bits are cleared after the release succeeded, so a failure leaves them matching
  // heldRanges_.
  if (!UnlockWholeRegion(regions_.DatabaseWriteOffset(), regions_.DatabaseWriteLength())) {
    Raise(KORVEL_TRANSUNLOCK);
  }
  databaseWriteHeld_ = false;
  for (auto& slot : slots_) slot->SetDatabaseBit(TDataTableLocks::kWriteBit, false);
}

// ---------------------------------------------------------------------------
// Primitives

bool TDataDirectoryLocks::LockRandomByte(std::int64_t regionOffset, std::uint32_t tries,
                                         std::uint32_t waitMs, std::uint16_t& held) {
  // A nonzero byte number lets the caller record the lock as held; UnlockRandomByte accepts it
  // without a lookup in this mode.
  if (noLocking_) {
    held = 1;
    return true;
  }
  for (std::uint32_t attempt = 0;; ++attempt) {
    // A fresh byte is drawn for each attempt, so two readers that met on one byte will most likely
    // part on the next.
    std::uint16_t r = static_cast<std::uint16_t>(
        directory_.Engine().RandomNumber(static_cast<std::uint32_t>(TLockRegions::kRegionLength)));
    // Byte 0 is avoided because a held value of 0 means no lock.
    if (r == 0) r = 1;
    const std::int64_t offset = TLockRegions::ReadByte(regionOffset, r);
    if (file_.LockRegion(true, offset, 1)) {
      heldRanges_[offset] = 1;
      held = r;
      return true;
    }
    // The count is of repeats, not attempts: with tries 2 the lock is attempted three times with
    // two waits between.
    if (attempt >= tries) return false;
    SleepMs(waitMs);
  }
}

bool TDataDirectoryLocks::UnlockRandomByte(std::uint16_t held, std::int64_t regionOffset) {
  if (noLocking_) return true;
  if (held == 0 || held > TLockRegions::kRegionLength - 1) return false;
  const std::int64_t offset = TLockRegions::ReadByte(regionOffset, held);
  // Only a range recorded as held is released, and its record goes only after the file has let go
  // of it.
  if (!HoldsRange(offset, 1) || !file_.LockRegion(false, offset, 1)) return false;
  heldRanges_.erase(offset);
  return true;
}

bool TDataDirectoryLocks::LockWholeRegion(std::int64_t offset, std::int64_t length,
                                          std::uint32_t tries, std::uint32_t waitMs) {
  if (noLocking_) return true;
  // Unlike the random byte, the same range is asked for again each time, so success depends on the
  // other holders letting go. The first attempt is made even with tries 0.
  for (std::uint32_t attempt = 0;; ++attempt) {
    if (file_.LockRegion(true, offset, length)) {
      heldRanges_[offset] = length;
      return true;
    }
    if (attempt >= tries) return false;
    SleepMs(waitMs);
  }
}

bool TDataDirectoryLocks::UnlockWholeRegion(std::int64_t offset, std::int64_t length) {
  if (noLocking_) return true;
  // The length must match too, so a region cannot be released on the strength of a shorter range
  // that starts at the same offset.
  if (!HoldsRange(offset, length) || !file_.LockRegion(false, offset, length)) return false;
  heldRanges_.erase(offset);
  return true;
}

bool TDataDirectoryLocks::HoldsRange(std::int64_t offset, std::int64_t length) const {
  const auto it = heldRanges_.find(offset);
  return it != heldRanges_.end() && it->second == length;
}

// ---------------------------------------------------------------------------

void TDataDirectoryLocks::CheckInvariants() const {
  // A violation is a programming error, hence logic_error and not an engine error, which the
  // handlers in this file would catch.
  auto fail = [](const std::string& what) {
    throw std::logic_error("directory locks: " + what);
  };
  if (slots_.size() > static_cast<std::size_t>(kMaxLockFileEntries)) fail("more than 4096 slots");
  if (fileSlots_ > slots_.size()) fail("file knows more slots than the list");
  auto less = [](const std::string& a, const std::string& b) { return CompareNames(a, b) < 0; };
  std::set<std::string, decltype(less)> names(less);
  // Counts the ranges the flags and bits stand for, to be compared with heldRanges_ at the end.
  std::size_t expected = 0;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const TDataTableLocks& slot = *slots_[i];
    if (slot.Slot() != static_cast<std::int32_t>(i + 1)) fail("entry " + std::to_string(i) + " has slot " + std::to_string(slot.Slot()));
    if (!names.insert(slot.TableName()).second) fail("duplicate name " + slot.TableName());
    slot.CheckInvariants();
    const std::uint8_t held = slot.HeldFlags();
    if ((held & TDataTableLocks::kReadBit) != 0) ++expected;
    // A bit that comes from a database-wide lock has no range of its own: three slots with the
    // write bit under DatabaseWriteLock add nothing here, and the database range adds 1 below.
    if ((held & TDataTableLocks::kWriteBit) != 0 && !databaseWriteHeld_) ++expected;
    if ((held & TDataTableLocks::kTransBit) != 0 && !databaseTransHeld_) ++expected;
  }
  // Flags and bits may be set in this mode while no range exists, so the count is not compared.
  if (noLocking_) {
    if (!heldRanges_.empty()) fail("ranges held in no-locking mode");
    return;
  }
  if (guardByte_ != 0) {
    ++expected;
    if (!HoldsRange(TLockRegions::ReadByte(regions_.GuardOffset(), guardByte_), 1)) {
      fail("guard byte not held");
    }
  }
  if (guardWriteHeld_) {
    ++expected;
    if (!HoldsRange(regions_.GuardOffset(), regions_.GuardLength())) fail("guard region not held");
  }
  if (databaseTransHeld_) {
    ++expected;
    if (!HoldsRange(regions_.DatabaseTransOffset(), regions_.DatabaseTransLength())) {
      fail("database transaction region not held");
    }
  }
  if (databaseWriteHeld_) {
    ++expected;
    if (!HoldsRange(regions_.DatabaseWriteOffset(), regions_.DatabaseWriteLength())) {
      fail("database write region not held");
    }
  }
  // Catches ranges without an owner, which the checks above would miss, as well as slot bits
  // without a range.
  if (expected != heldRanges_.size()) {
    fail("held ranges " + std::to_string(heldRanges_.size()) + ", bits stand for " +
         std::to_string(expected));
  }
}

}  // namespace korvel
