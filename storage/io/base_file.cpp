/*
 * Lets several openers share one file, each with its own position and write permission, over a
 * single backing: an OS handle in TPhysicalFile, a table of heap blocks in TMemoryFile. CreateFile
 * or OpenFile hands out an opener id; the transfers in TBaseFile look that id up, check the
 * arguments and then call the virtual DoRead, DoWrite or DoSetEnd. Range locks have two layers:
 * LockRange and its relatives take the range itself, while the methods ending in Of also record in
 * rangeOwners_ which opener holds it. Methods call each other with fileLock_ held, so that lock
 * must be re-entrant, and where both locks are needed fileLock_ is taken before lockListLock_.
 */
#include "storage/io/base_file.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "platform/file.h"
#include "platform/last_error.h"
#include "storage/engine/data_engine.h"

namespace korvel {

namespace {

constexpr std::int64_t kMaxPosition = std::numeric_limits<std::int64_t>::max();
// The last byte a range lock may cover: the byte above it holds the share
// lock of disk files, and memory files follow the same rule.
constexpr std::int64_t kMaxLockEnd = static_cast<std::int64_t>(platform::kMaxLockOffset);

// The length is subtracted from the limit rather than added to the offset, so huge arguments
// cannot overflow. The test length >= 1 runs first and keeps length - 1 from going negative. With
// offset 0, a length of kMaxLockEnd + 1 still passes, because its last byte is exactly
// kMaxLockEnd.
bool ValidRange(std::int64_t offset, std::int64_t length) {
  return offset >= 0 && length >= 1 && offset <= kMaxLockEnd - (length - 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// TBaseFile

TBaseFile::TBaseFile(TDataEngine& engine, std::string fileName)
    : engine_(engine), fileName_(std::move(fileName)) {
  InitLock(&fileLock_);
  InitLock(&lockListLock_);
  openers_.reserve(64);
}

TBaseFile::~TBaseFile() {
  DoneLock(&lockListLock_);
  DoneLock(&fileLock_);
}

// Sets the last OS error first, so that errors found by this code take the same route through the
// engine as real OS failures. Callers that can only return false use it just for that effect and
// drop the number.
std::int32_t TBaseFile::FailWith(std::uint32_t osError) {
  platform::SetLastOsError(osError);
  return FailFromOs();
}

// Must run before another OS call can replace the last error. Results are negated so that a caller
// can tell an error from a byte count, an opener id or a position.
std::int32_t TBaseFile::FailFromOs() {
  return -static_cast<std::int32_t>(engine_.CaptureOsError());
}

// Returns 0 when the transfer may go ahead. A null buffer is accepted only with a count of 0.
std::int32_t TBaseFile::CheckTransfer(std::int64_t offset, const void* buffer, std::int32_t count) {
  if (count < 0 || (count > 0 && buffer == nullptr) || offset < 0) {
    return FailWith(platform::kErrorInvalidParameter);
  }
  // Count is known to be non-negative here, so the subtraction cannot overflow. Passing this test
  // means offset + count fits in 64 bits, which the DoRead and DoWrite implementations rely on
  // when they add the two.
  if (offset > kMaxPosition - count) return FailWith(platform::kErrorFileTooLarge);
  return 0;
}

// The index is only good while the caller itself holds fileLock_: the guard here ends on return,
// and a later CloseFile shifts the entries behind the one it erases.
std::int32_t TBaseFile::FindOpener(std::int32_t openerId) {
  TLockGuard guard(fileLock_);
  for (std::size_t i = 0; i < openers_.size(); ++i) {
    if (openers_[i].Id == openerId) return static_cast<std::int32_t>(i);
  }
  return -1;
}

// Points into the openers_ vector, so the caller must hold fileLock_ for as long as it uses the
// pointer and must not add or remove openers meanwhile; either may move the entries.
TBaseFile::TOpener* TBaseFile::Opener(std::int32_t openerId) {
  const std::int32_t index = FindOpener(openerId);
  return index < 0 ? nullptr : &openers_[static_cast<std::size_t>(index)];
}

std::int32_t TBaseFile::AddOpener(bool readOnly) {
  TLockGuard guard(fileLock_);
  // Ids only count upwards and are not handed out again after a close, so a stale id cannot hit a
  // newer opener. When the numbers run out, opening fails instead of wrapping round.
  if (lastOpenerId_ == std::numeric_limits<std::int32_t>::max()) {
    return FailWith(platform::kErrorTooManyOpenFiles);
  }
  try {
    openers_.push_back(TOpener{lastOpenerId_ + 1, 0, readOnly});
  } catch (const std::bad_alloc&) {
    return FailWith(platform::kErrorNotEnoughMemory);
  }
  // The counter moves only after the entry is stored. If push_back throws, the id is not used up
  // and the list is unchanged.
  return ++lastOpenerId_;
}

std::int32_t TBaseFile::OpenCount() {
  TLockGuard guard(fileLock_);
  return static_cast<std::int32_t>(openers_.size());
}

std::int32_t TBaseFile::LastOpenerId() {
  TLockGuard guard(fileLock_);
  return lastOpenerId_;
}

// An unknown id gives 0, which cannot be told apart from an opener standing at the start of the
// file.
std::int64_t TBaseFile::OpenerPosition(std::int32_t openerId) {
  TLockGuard guard(fileLock_);
  const TOpener* opener = Opener(openerId);
  return opener == nullptr ? 0 : opener->Position;
}

bool TBaseFile::OpenerReadOnly(std::int32_t openerId) {
  TLockGuard guard(fileLock_);
  const TOpener* opener = Opener(openerId);
  // An unknown id counts as read-only, so a caller that asks before writing is told no.
  return opener == nullptr || opener->ReadOnly;
}

std::int64_t TBaseFile::GetSize() {
  TLockGuard guard(fileLock_);
  return size_;
}

std::int32_t TBaseFile::CreateFile() {
  TLockGuard guard(fileLock_);
  // Emptying a file under its openers would pull the data from under them.
  if (!openers_.empty()) return FailWith(platform::kErrorSharingViolation);
  const std::int32_t id = AddOpener(false);
  // The size is reset only once the opener exists; a failed AddOpener leaves it as it was.
  if (id > 0) size_ = 0;
  return id;
}

std::int32_t TBaseFile::OpenFile(bool readOnly) {
  TLockGuard guard(fileLock_);
  return AddOpener(readOnly || readOnly_);
}

// Marks an opener as idle or working again. Going idle may give up the share mode of the whole
// file, once no opener is working. Coming back returns 1 if the share mode was given up in
// between, so the caller knows that others may have had access to the file, 0 if it was held
// throughout, and a negative error if it cannot be regained.
std::int32_t TBaseFile::SetOpenerIdle(std::int32_t openerId, bool idle) {
  TLockGuard guard(fileLock_);
  TOpener* opener = Opener(openerId);
  if (opener == nullptr) return FailWith(platform::kErrorInvalidHandle);
  if (idle) {
    opener->Idle = true;
    // Cleared before the suspend attempt, because SuspendShareIfAllIdle sets it again on all
    // openers when it succeeds. The other order would wipe out the fresh mark.
    opener->ShareLapsed = false;
    SuspendShareIfAllIdle();
    return 0;
  }
  if (!opener->Idle) return 0;
  const std::int32_t resumed = ResumeShareIfSuspended();
  // The opener stays idle when the share mode cannot be regained, so the call can simply be
  // repeated later.
  if (resumed < 0) return resumed;
  opener->Idle = false;
  return opener->ShareLapsed ? 1 : 0;
}

bool TBaseFile::AllOpenersIdle() {
  TLockGuard guard(fileLock_);
  // std::all_of is true for an empty list, so without this test a file with no openers would count
  // as idle and CloseFile would try to suspend its share mode.
  if (openers_.empty()) return false;
  return std::all_of(openers_.begin(), openers_.end(),
                     [](const TOpener& opener) { return opener.Idle; });
}

// The base class has no share mode to hold, so both directions succeed; TPhysicalFile overrides
// this for its OS handle.
std::int32_t TBaseFile::SetShareHeld(bool) { return 0; }

// The flag is cleared only after SetShareHeld succeeds, so after a failure the next call tries
// again. Touches shared state without taking fileLock_, so callers must hold it.
std::int32_t TBaseFile::ResumeShareIfSuspended() {
  if (!shareSuspended_) return 0;
  const std::int32_t result = SetShareHeld(true);
  if (result < 0) return result;
  shareSuspended_ = false;
  return 0;
}

// Does nothing for files in exclusive mode, or while at least one opener still works. Expects the
// caller to hold fileLock_.
void TBaseFile::SuspendShareIfAllIdle() {
  if (shareSuspended_ || exclusive_ || !AllOpenersIdle()) return;
  // A failure keeps the share mode: the file only looks busy for longer.
  if (SetShareHeld(false) != 0) return;
  shareSuspended_ = true;
  // Each opener gets its own mark, because they wake at different times: the first to wake regains
  // the share mode, yet the later ones must still learn that it had lapsed.
  for (TOpener& opener : openers_) opener.ShareLapsed = true;
}

void TBaseFile::CloseFile(std::int32_t openerId) {
  TLockGuard guard(fileLock_);
  const std::int32_t index = FindOpener(openerId);
  if (index < 0) return;
  openers_.erase(openers_.begin() + index);
  // The opener just removed may have been the last working one, leaving only idle openers behind.
  SuspendShareIfAllIdle();
  // Like closing the last OS handle: its locks go with it, so a file that
  // is opened again does not find ranges nobody can release.
  if (openers_.empty()) {
    shareSuspended_ = false;
    ClearLockList();
    rangeOwners_.clear();
  }
}

std::int32_t TBaseFile::RenameFile(const std::string& newName) {
  TLockGuard guard(fileLock_);
  if (!openers_.empty()) return FailWith(platform::kErrorSharingViolation);
  fileName_ = newName;
  return 0;
}

std::int32_t TBaseFile::DeleteFile() {
  TLockGuard guard(fileLock_);
  if (!openers_.empty()) return FailWith(platform::kErrorSharingViolation);
  return 0;
}

// The base versions of the transfers keep account of size_ only and leave the buffer alone;
// derived classes override them to move bytes. Reading at or past the end gives 0, and a read
// across the end is cut short: with size 100, offset 90 and count 20 the result is 10.
std::int32_t TBaseFile::DoRead(std::int64_t offset, void*, std::int32_t count) {
  if (offset >= size_) return 0;
  return static_cast<std::int32_t>(std::min<std::int64_t>(count, size_ - offset));
}

std::int32_t TBaseFile::DoWrite(std::int64_t offset, const void*, std::int32_t count) {
  size_ = std::max(size_, offset + count);
  return count;
}

std::int32_t TBaseFile::DoSetEnd(std::int64_t size) {
  size_ = size;
  return 0;
}

std::int32_t TBaseFile::ReadFile(std::int32_t openerId, void* buffer, std::int32_t count) {
  TLockGuard guard(fileLock_);
  TOpener* opener = Opener(openerId);
  if (opener == nullptr) return 0;
  if (const std::int32_t bad = CheckTransfer(opener->Position, buffer, count); bad < 0) return bad;
  if (count == 0) return 0;
  const std::int32_t done = DoRead(opener->Position, buffer, count);
  // The position moves by what was really transferred, so a short read leaves it right after the
  // last byte delivered, and an error leaves it unmoved.
  if (done > 0) opener->Position += done;
  return done;
}

std::int32_t TBaseFile::WriteFile(std::int32_t openerId, const void* buffer, std::int32_t count) {
  TLockGuard guard(fileLock_);
  TOpener* opener = Opener(openerId);
  if (opener == nullptr) {
    // For a count of 0 the normal success result is 0, so an unknown opener has to be reported as
    // an error there. With other counts, 0 already says that nothing was written.
    return count == 0 ? FailWith(platform::kErrorInvalidHandle) : 0;
  }
  if (opener->ReadOnly) return FailWith(platform::kErrorAccessDenied);
  if (const std::int32_t bad = CheckTransfer(opener->Position, buffer, count); bad < 0) return bad;
  // Writing zero bytes sets the end of the file to the opener's position, cutting or extending it.
  // WriteFileAt does not do this: there a count of 0 changes nothing, and TruncateFileAt is the
  // way to set the size.
  if (count == 0) return DoSetEnd(opener->Position);
  const std::int32_t done = DoWrite(opener->Position, buffer, count);
  if (done > 0) opener->Position += done;
  return done;
}

// Works at the given offset and neither uses nor moves the opener's position; the id only proves
// that the file is open to the caller.
std::int32_t TBaseFile::ReadFileAt(std::int32_t openerId, std::int64_t offset, void* buffer,
                                   std::int32_t count) {
  TLockGuard guard(fileLock_);
  if (Opener(openerId) == nullptr) return FailWith(platform::kErrorInvalidHandle);
  if (const std::int32_t bad = CheckTransfer(offset, buffer, count); bad < 0) return bad;
  if (count == 0) return 0;
  return DoRead(offset, buffer, count);
}

std::int32_t TBaseFile::WriteFileAt(std::int32_t openerId, std::int64_t offset, const void* buffer,
                                    std::int32_t count) {
  TLockGuard guard(fileLock_);
  const TOpener* opener = Opener(openerId);
  if (opener == nullptr) return FailWith(platform::kErrorInvalidHandle);
  if (opener->ReadOnly) return FailWith(platform::kErrorAccessDenied);
  if (const std::int32_t bad = CheckTransfer(offset, buffer, count); bad < 0) return bad;
  if (count == 0) return 0;
  return DoWrite(offset, buffer, count);
}

std::int32_t TBaseFile::TruncateFileAt(std::int32_t openerId, std::int64_t size) {
  TLockGuard guard(fileLock_);
  const TOpener* opener = Opener(openerId);
  if (opener == nullptr) return FailWith(platform::kErrorInvalidHandle);
  if (opener->ReadOnly) return FailWith(platform::kErrorAccessDenied);
  if (size < 0) return FailWith(platform::kErrorInvalidParameter);
  return DoSetEnd(size);
}

bool TBaseFile::FlushFile() {
  return true;
}

// Returns the new position or a negative error, and an unknown opener gives 0. Positions past the
// end are accepted: with size 100, seeking 50 from the end stores 150, and the file itself does
// not grow until something is written or the end is set.
std::int64_t TBaseFile::SeekFile(std::int32_t openerId, int origin, std::int64_t offset) {
  TLockGuard guard(fileLock_);
  TOpener* opener = Opener(openerId);
  if (opener == nullptr) return 0;
  std::int64_t base = 0;
  switch (origin) {
    case kFileSeekBegin:
      break;
    case kFileSeekCurrent:
      base = opener->Position;
      break;
    case kFileSeekEnd:
      base = GetSize();
      // GetSize is virtual and on a disk file can fail with a negative error code, which must not
      // be used as a base for the addition.
      if (base < 0) return base;
      break;
    default:
      return FailWith(platform::kErrorInvalidParameter);
  }
  std::int64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target)) {
    return FailWith(platform::kErrorInvalidParameter);
  }
  if (target < 0) return FailWith(platform::kErrorNegativeSeek);
  opener->Position = target;
  return target;
}

// Binary search over lockList_, which is kept sorted by Start. On a miss, index is the place where
// a range starting at offset has to be inserted; LockRange uses it for that and for finding the
// neighbours. Callers hold lockListLock_ around the call, or the index could go stale.
bool TBaseFile::FindLockRange(std::int64_t offset, std::size_t& index) {
  TLockGuard guard(lockListLock_);
  auto it = std::lower_bound(
      lockList_.begin(), lockList_.end(), offset,
      [](const TLockRange& range, std::int64_t start) { return range.Start < start; });
  index = static_cast<std::size_t>(it - lockList_.begin());
  return it != lockList_.end() && it->Start == offset;
}

// Takes a range in the in-process list; the end is inclusive. With 10..19 and 30..39 held, offset
// 20 and length 10 gives end 29 and index 1: 19 lies below 20 and 30 above 29, so it goes in
// between. Length 11 would end at 30 and be refused.
bool TBaseFile::LockRange(std::int64_t offset, std::int64_t length) {
  if (!ValidRange(offset, length)) return false;
  const std::int64_t end = offset + (length - 1);
  TLockGuard guard(lockListLock_);
  std::size_t index = 0;
  if (FindLockRange(offset, index)) return false;
  // The list never overlaps, so only the neighbours can collide.
  if (index > 0 && lockList_[index - 1].End >= offset) return false;
  if (index < lockList_.size() && lockList_[index].Start <= end) return false;
  try {
    if (lockList_.size() == lockList_.capacity()) {
      // Room grows in fixed steps, so a file with many locks does not reallocate on each insert.
      // Both this and the insert may throw, which is reported as a lock not taken.
      lockList_.reserve(lockList_.empty() ? 8192 : lockList_.capacity() + 1024);
    }
    lockList_.insert(lockList_.begin() + static_cast<std::ptrdiff_t>(index),
                     TLockRange{offset, end, length});
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// A range is identified by its start alone, which is enough because ranges in the list do not
// overlap. An offset in the middle of a range finds nothing.
bool TBaseFile::UnlockRange(std::int64_t offset, std::int64_t) {
  TLockGuard guard(lockListLock_);
  std::size_t index = 0;
  if (!FindLockRange(offset, index)) return false;
  lockList_.erase(lockList_.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

bool TBaseFile::UnlockRangesWithin(std::int64_t, std::int64_t) {
  // One lock list serves every session of the process on a memory file, so
  // a stretch could take another session's ranges: they go one by one.
  return false;
}

bool TBaseFile::LockRangeOver(std::int64_t, std::int64_t) { return false; }

bool TBaseFile::UnlockRangeKeeping(std::int64_t, std::int64_t, const std::vector<std::int64_t>&) {
  return false;
}

// ---- Ranges of one opener

bool TBaseFile::LockRangeOf(std::int32_t openerId, std::int64_t offset, std::int64_t length) {
  TLockGuard guard(fileLock_);
  // The range is taken first and its owner recorded second, so a refused lock never replaces the
  // entry of the opener that holds it.
  if (!LockRange(offset, length)) return false;
  rangeOwners_[offset] = TOwnedRange{offset + (length - 1), openerId};
  return true;
}

bool TBaseFile::UnlockRangeOf(std::int32_t openerId, std::int64_t offset, std::int64_t length) {
  TLockGuard guard(fileLock_);
  const auto owned = rangeOwners_.find(offset);
  // Only a range recorded for another opener is refused here. One without an entry goes on to
  // UnlockRange, which decides whether it exists.
  if (owned != rangeOwners_.end() && owned->second.Opener != openerId) {
    FailWith(platform::kErrorNotLocked);
    return false;
  }
  // The entry goes only after the unlock succeeded, so a failure leaves the record in place. The
  // iterator stays valid because UnlockRange does not touch rangeOwners_.
  if (!UnlockRange(offset, length)) return false;
  if (owned != rangeOwners_.end()) rangeOwners_.erase(owned);
  return true;
}

// Releases this opener's ranges in a stretch while leaving those of others alone. If opener 1
// releases 0..99 and opener 2 holds 40..49, the loop stores 0..39 and moves from to 50, and the
// last step adds 50..99. UnlockRangesWithin then runs once for each of the two.
bool TBaseFile::UnlockRangesWithinOf(std::int32_t openerId, std::int64_t offset,
                                     std::int64_t length) {
  if (!ValidRange(offset, length)) return UnlockRangesWithin(offset, length);
  TLockGuard guard(fileLock_);
  const std::int64_t end = offset + (length - 1);
  // The stretches between other openers' ranges; a range of another that
  // reaches in from below counts too.
  auto first = rangeOwners_.lower_bound(offset);
  // Recorded ranges do not overlap, so only the nearest one below offset can reach into the
  // stretch; looking one entry back is enough.
  if (first != rangeOwners_.begin() && std::prev(first)->second.End >= offset) --first;
  std::vector<std::pair<std::int64_t, std::int64_t>> stretches;
  std::int64_t from = offset;
  for (auto it = first; it != rangeOwners_.end() && it->first <= end; ++it) {
    if (it->second.Opener == openerId) continue;
    if (it->first > from) stretches.emplace_back(from, it->first - 1);
    // The max matters for a range that began below the stretch: from must move past its end and
    // never back.
    from = std::max(from, it->second.End + 1);
  }
  if (from <= end) stretches.emplace_back(from, end);
  for (const auto& [low, high] : stretches) {
    if (!UnlockRangesWithin(low, high - low + 1)) return false;
    for (auto it = rangeOwners_.lower_bound(low); it != rangeOwners_.end() && it->first <= high;) {
      it = it->second.Opener == openerId ? rangeOwners_.erase(it) : std::next(it);
    }
  }
  return true;
}

// Replaces what this opener holds in the stretch by one range over all of it. The owners are
// checked before anything is locked, and a single overlapping range of another opener refuses the
// whole request with nothing changed.
bool TBaseFile::LockRangeOverOf(std::int32_t openerId, std::int64_t offset, std::int64_t length) {
  if (!ValidRange(offset, length)) return LockRangeOver(offset, length);
  TLockGuard guard(fileLock_);
  const std::int64_t end = offset + (length - 1);
  auto first = rangeOwners_.lower_bound(offset);
  if (first != rangeOwners_.begin() && std::prev(first)->second.End >= offset) --first;
  auto last = first;
  for (; last != rangeOwners_.end() && last->first <= end; ++last) {
    if (last->second.Opener != openerId) {
      FailWith(platform::kErrorLockViolation);
      return false;
    }
  }
  if (!LockRangeOver(offset, length)) return false;
  // The loop above left first and last around exactly the entries that overlap the new range, all
  // of them this opener's. They go before the new entry is stored, so that the map stays free of
  // overlaps.
  rangeOwners_.erase(first, last);
  rangeOwners_[offset] = TOwnedRange{end, openerId};
  return true;
}

// Gives up a range but keeps single bytes of it locked. Releasing 100..109 with keep holding 100
// and 105 leaves two entries, 100..100 and 105..105, both owned by this opener.
bool TBaseFile::UnlockRangeKeepingOf(std::int32_t openerId, std::int64_t offset,
                                     std::int64_t length, const std::vector<std::int64_t>& keep) {
  TLockGuard guard(fileLock_);
  const auto owned = rangeOwners_.find(offset);
  if (owned != rangeOwners_.end() && owned->second.Opener != openerId) {
    FailWith(platform::kErrorNotLocked);
    return false;
  }
  if (!UnlockRangeKeeping(offset, length, keep)) return false;
  // Must come before the loop: keep may contain the start of the old range, and erasing afterwards
  // would remove the entry just written for that byte.
  if (owned != rangeOwners_.end()) rangeOwners_.erase(owned);
  for (const std::int64_t byte : keep) rangeOwners_[byte] = TOwnedRange{byte, openerId};
  return true;
}

// 0 means that no opener is recorded, which is why CheckLockOwners rejects owner ids below 1.
std::int32_t TBaseFile::RangeOwner(std::int64_t offset) {
  TLockGuard guard(fileLock_);
  const auto owned = rangeOwners_.find(offset);
  return owned == rangeOwners_.end() ? 0 : owned->second.Opener;
}

// A consistency check that throws std::logic_error at the first broken rule and changes nothing.
// The map is walked in order of start, so comparing each range with the end of the one before
// finds any overlap.
void TBaseFile::CheckLockOwners() {
  TLockGuard guard(fileLock_);
  // Starting at -1 lets a range that begins at byte 0 pass the comparison.
  std::int64_t previousEnd = -1;
  for (const auto& [start, range] : rangeOwners_) {
    if (range.End < start || start <= previousEnd)
      throw std::logic_error("lock owners: 1: ranges overlap or are empty");
    if (range.Opener < 1) throw std::logic_error("lock owners: 2: an owner that is no opener");
    previousEnd = range.End;
  }
  if (openers_.empty() && !rangeOwners_.empty())
    throw std::logic_error("lock owners: 3: owned ranges without openers");
  if (shareSuspended_ &&
      (openers_.empty() || std::any_of(openers_.begin(), openers_.end(),
                                       [](const TOpener& opener) { return !opener.Idle; })))
    throw std::logic_error("lock owners: 4: share mode given up while an opener works");
}

std::size_t TBaseFile::LockRangeCount() {
  TLockGuard guard(lockListLock_);
  return lockList_.size();
}

void TBaseFile::ClearLockList() {
  TLockGuard guard(lockListLock_);
  lockList_.clear();
}

// ---------------------------------------------------------------------------
// TPhysicalFile

TPhysicalFile::TPhysicalFile(TDataEngine& engine, std::string fileName)
    : TBaseFile(engine, std::move(fileName)) {}

TPhysicalFile::~TPhysicalFile() {
  CloseHandleIfOpen();
}

void TPhysicalFile::CloseHandleIfOpen() {
  if (handle_ != kInvalidOsFileHandle) {
    // Only an unknown handle fails to close, and this one is ours.
    static_cast<void>(CloseOsFile(handle_));
    handle_ = kInvalidOsFileHandle;
  }
  // The suspended state belonged to the handle just closed; a handle opened later starts with its
  // share mode held.
  shareSuspended_ = false;
}

std::int64_t TPhysicalFile::GetSize() {
  TLockGuard guard(FileLock());
  std::int64_t size = 0;
  if (!platform::GetFileSize(handle_, &size)) return FailFromOs();
  return size;
}

std::int32_t TPhysicalFile::CreateFile() {
  TLockGuard guard(FileLock());
  if (OpenCount() > 0) return FailWith(platform::kErrorSharingViolation);
  CloseHandleIfOpen();
  // Flags from an earlier open must not carry over to the new file, which is created writable.
  SetReadOnlyFlags(false, false);
  const OsFileHandle handle = CreateOsFile(FileName(), Temporary(), Hidden());
  if (handle == kInvalidOsFileHandle) return FailFromOs();
  handle_ = handle;
  const std::int32_t id = AddOpener(false);
  // Without an opener nobody would ever call CloseFile for this handle, so it is closed at once.
  if (id < 0) CloseHandleIfOpen();
  return id;
}

std::int32_t TPhysicalFile::OpenFile(bool readOnly) {
  TLockGuard guard(FileLock());
  if (OpenCount() > 0) {
    // Idle openers gave the share mode up: a working opener needs it back.
    const std::int32_t resumed = ResumeShareIfSuspended();
    if (resumed < 0) return resumed;
    // Later openers reuse the existing handle, so one that could only be opened for reading makes
    // them read-only too, whatever they ask for.
    return AddOpener(readOnly || ReadOnly());
  }

  CloseHandleIfOpen();
  SetReadOnlyFlags(false, false);
  const std::uint8_t state = FileReadOnlyState(FileName());
  if (state == kFileMissing) return FailFromOs();
  const bool onDisk = state == kFileReadOnly;
  // The handle is opened for writing whenever the file allows it, whatever
  // this opener asked: later openers share it, and one that may write must
  // not be held to the first one's read-only request. Each opener's own
  // request is kept in its entry and enforced here.
  OsFileHandle handle = kInvalidOsFileHandle;
  bool handleReadOnly = onDisk;
  if (!onDisk) handle = OpenOsFile(FileName(), false, Exclusive(), Hidden(), Temporary());
  // Reached with no handle either because the file is marked read-only or because opening it for
  // writing failed. In both cases a read-only open is the second choice, and only its failure is
  // reported.
  if (handle == kInvalidOsFileHandle) {
    handle = OpenOsFile(FileName(), true, Exclusive(), Hidden(), Temporary());
    if (handle == kInvalidOsFileHandle) return FailFromOs();
    handleReadOnly = true;
  }
  handle_ = handle;
  // Two separate facts are kept: whether the handle can write, and whether the file itself is
  // marked read-only. They differ when a file without the mark could still not be opened for
  // writing.
  SetReadOnlyFlags(handleReadOnly, onDisk);
  const std::int32_t id = AddOpener(readOnly || handleReadOnly);
  if (id < 0) {
    CloseHandleIfOpen();
    SetReadOnlyFlags(false, false);
  }
  return id;
}

std::int32_t TPhysicalFile::SetShareHeld(bool held) {
  // With no handle there is no share mode to change, so this counts as success.
  if (handle_ == kInvalidOsFileHandle) return 0;
  if (held) {
    if (!ResumeOsFileShare(handle_)) return FailWith(platform::kErrorSharingViolation);
    return 0;
  }
  return SuspendOsFileShare(handle_) ? 0 : FailFromOs();
}

void TPhysicalFile::CloseFile(std::int32_t openerId) {
  TLockGuard guard(FileLock());
  // The base class goes first because it removes the opener; only then does OpenCount show whether
  // this was the last one and the handle can go.
  TBaseFile::CloseFile(openerId);
  if (OpenCount() == 0) CloseHandleIfOpen();
}

std::int32_t TPhysicalFile::RenameFile(const std::string& newName) {
  TLockGuard guard(FileLock());
  if (OpenCount() > 0) return FailWith(platform::kErrorSharingViolation);
  if (!RenameOsFile(FileName(), newName)) return FailFromOs();
  // The stored name changes only after the rename on disk worked, so it keeps pointing at the
  // existing file after a failure.
  SetFileName(newName);
  return 0;
}

std::int32_t TPhysicalFile::DeleteFile() {
  TLockGuard guard(FileLock());
  if (OpenCount() > 0) return FailWith(platform::kErrorSharingViolation);
  if (!DeleteOsFile(FileName())) return FailFromOs();
  return 0;
}

// Reads at an explicit offset, so openers sharing the handle do not disturb each other's
// positions. The result may be smaller than count.
std::int32_t TPhysicalFile::DoRead(std::int64_t offset, void* buffer, std::int32_t count) {
  std::size_t done = 0;
  if (!platform::ReadFileAt(handle_, offset, buffer, static_cast<std::size_t>(count), &done)) {
    return FailFromOs();
  }
  return static_cast<std::int32_t>(done);
}

std::int32_t TPhysicalFile::DoWrite(std::int64_t offset, const void* buffer, std::int32_t count) {
  std::size_t done = 0;
  if (!platform::WriteFileAt(handle_, offset, buffer, static_cast<std::size_t>(count), &done)) {
    return FailFromOs();
  }
  return static_cast<std::int32_t>(done);
}

std::int32_t TPhysicalFile::DoSetEnd(std::int64_t size) {
  // The OS handle's own pointer serves only this; transfers never use it.
  if (SeekOsFile(handle_, kSeekFromBeginning, size) < 0) return FailFromOs();
  if (!TruncateOsFile(handle_)) return FailFromOs();
  return 0;
}

bool TPhysicalFile::FlushFile() {
  TLockGuard guard(FileLock());
  if (handle_ == kInvalidOsFileHandle) {
    FailWith(platform::kErrorInvalidHandle);
    return false;
  }
  // Nothing can have been written through a handle that may only read.
  if (ReadOnly()) return true;
  if (!FlushOsFile(handle_)) {
    FailFromOs();
    return false;
  }
  return true;
}

bool TPhysicalFile::LockRange(std::int64_t offset, std::int64_t length) {
  TLockGuard guard(FileLock());
  if (!ValidRange(offset, length)) {
    platform::SetLastOsError(platform::kErrorInvalidParameter);
    return false;
  }
  // The OS layer takes the length before the offset, the reverse of the order used in this class.
  // Both are 64-bit integers, so the compiler would not notice a swap; the other range calls below
  // follow the same order.
  return LockOsFileRange(handle_, length, offset);
}

bool TPhysicalFile::UnlockRange(std::int64_t offset, std::int64_t length) {
  TLockGuard guard(FileLock());
  return UnlockOsFileRange(handle_, length, offset);
}

bool TPhysicalFile::UnlockRangesWithin(std::int64_t offset, std::int64_t length) {
  TLockGuard guard(FileLock());
  return UnlockOsFileRangesWithin(handle_, length, offset);
}

bool TPhysicalFile::LockRangeOver(std::int64_t offset, std::int64_t length) {
  TLockGuard guard(FileLock());
  return LockOsFileOver(handle_, length, offset);
}

bool TPhysicalFile::UnlockRangeKeeping(std::int64_t offset, std::int64_t length,
                                       const std::vector<std::int64_t>& keep) {
  TLockGuard guard(FileLock());
  return UnlockOsFileKeeping(handle_, length, offset, keep);
}

// ---------------------------------------------------------------------------
// TMemoryFile

TMemoryFile::TMemoryFile(TDataEngine& engine, std::string fileName)
    : TBaseFile(engine, std::move(fileName)) {}

TMemoryFile::~TMemoryFile() = default;

std::int32_t TMemoryFile::CreateFile() {
  TLockGuard guard(FileLock());
  if (OpenCount() > 0) return FailWith(platform::kErrorSharingViolation);
  // The old blocks are dropped before the base class adds the opener, so no bytes of the former
  // content can show up in the new file.
  static_cast<void>(SetCapacity(0));  // freeing cannot fail
  return TBaseFile::CreateFile();
}

std::int32_t TMemoryFile::DeleteFile() {
  TLockGuard guard(FileLock());
  const std::int32_t result = TBaseFile::DeleteFile();
  if (result == 0) {
    static_cast<void>(SetCapacity(0));  // freeing cannot fail
    size_ = 0;
  }
  return result;
}

// Only reserves slots in the block table; MaterializeBlocks allocates the memory behind them. Zero
// or less frees everything, while a positive size never shrinks the table. The division rounds up:
// if blocks were 100 bytes, 100 bytes would need (100 + 99) / 100 = 1 slot and 101 bytes would
// need 2.
bool TMemoryFile::SetCapacity(std::int64_t bytes) {
  TLockGuard guard(FileLock());
  if (bytes <= 0) {
    blocks_.clear();
    blocks_.shrink_to_fit();
    return true;
  }
  if (bytes > kMaxMemoryFileSize) return false;
  const std::size_t needed =
      static_cast<std::size_t>((bytes + kMemoryBlockSize - 1) / kMemoryBlockSize);
  if (needed <= blocks_.size()) return true;
  try {
    blocks_.resize(needed);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

std::int64_t TMemoryFile::Capacity() {
  TLockGuard guard(FileLock());
  return static_cast<std::int64_t>(blocks_.size()) * kMemoryBlockSize;
}

// Allocates the blocks that a write will touch. The table must already have slots for them, so
// SetCapacity has to run first. On failure the blocks made so far stay; they hold zeros, so reads
// give the same result as before.
bool TMemoryFile::MaterializeBlocks(std::int64_t offset, std::int64_t count) {
  if (count <= 0) return true;
  const std::size_t first = static_cast<std::size_t>(offset / kMemoryBlockSize);
  const std::size_t last = static_cast<std::size_t>((offset + count - 1) / kMemoryBlockSize);
  for (std::size_t b = first; b <= last; ++b) {
    if (blocks_[b]) continue;
    // The trailing parentheses zero the block. A write that fills only part of it relies on this,
    // because the rest must read as zeros.
    std::uint8_t* block = new (std::nothrow) std::uint8_t[kMemoryBlockSize]();
    if (block == nullptr) return false;
    blocks_[b].reset(block);
  }
  return true;
}

// Copies block by block. If blocks were 100 bytes, reading 100 bytes at 150 from a file of 230
// gives a total of 80: 50 bytes from block 1 starting at its byte 50, then 30 from the start of
// block 2.
std::int32_t TMemoryFile::DoRead(std::int64_t offset, void* buffer, std::int32_t count) {
  if (offset >= size_) return 0;
  const std::int64_t total = std::min<std::int64_t>(count, size_ - offset);
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::int64_t done = 0;
  while (done < total) {
    const std::int64_t at = offset + done;
    const std::size_t block = static_cast<std::size_t>(at / kMemoryBlockSize);
    const std::int64_t within = at % kMemoryBlockSize;
    const std::int64_t slice = std::min(total - done, kMemoryBlockSize - within);
    if (block < blocks_.size() && blocks_[block]) {
      std::memcpy(out + done, blocks_[block].get() + within, static_cast<std::size_t>(slice));
    } else {
      // A slot without memory is a hole, left by growing the file or by writing past its end, and
      // reads as zeros without being allocated.
      std::memset(out + done, 0, static_cast<std::size_t>(slice));
    }
    done += slice;
  }
  return static_cast<std::int32_t>(total);
}

std::int32_t TMemoryFile::DoWrite(std::int64_t offset, const void* buffer, std::int32_t count) {
  const std::int64_t end = offset + count;
  if (end > kMaxMemoryFileSize) return FailWith(platform::kErrorNotEnoughMemory);
  // Room first, then every block the bytes land in: the copy itself can
  // no longer fail halfway.
  if (!SetCapacity(end) || !MaterializeBlocks(offset, count)) {
    return FailWith(platform::kErrorNotEnoughMemory);
  }
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  std::int64_t done = 0;
  while (done < count) {
    const std::int64_t at = offset + done;
    const std::size_t block = static_cast<std::size_t>(at / kMemoryBlockSize);
    const std::int64_t within = at % kMemoryBlockSize;
    const std::int64_t slice = std::min<std::int64_t>(count - done, kMemoryBlockSize - within);
    std::memcpy(blocks_[block].get() + within, in + done, static_cast<std::size_t>(slice));
    done += slice;
  }
  // Set last, so a write that failed for lack of memory leaves the file size unchanged. Writing
  // inside the file does not shorten it.
  size_ = std::max(size_, end);
  return count;
}

std::int32_t TMemoryFile::DoSetEnd(std::int64_t size) {
  if (size > kMaxMemoryFileSize) return FailWith(platform::kErrorNotEnoughMemory);
  if (size == 0) {
    static_cast<void>(SetCapacity(0));  // freeing cannot fail
    size_ = 0;
    return 0;
  }
  // If blocks were 100 bytes, cutting 250 down to 150 clears bytes 50 to 99 of block 1 and frees
  // from block 2 on. Cutting to 200 leaves nothing to clear, and block 2 itself is the first to
  // go.
  if (size < size_) {
    // The bytes past the new end are cleared, so a later growth reads zeros
    // there and not what was cut off. The blocks' room stays reserved.
    const std::size_t block = static_cast<std::size_t>(size / kMemoryBlockSize);
    const std::int64_t within = size % kMemoryBlockSize;
    std::size_t firstFree = block;
    if (within > 0) {
      if (block < blocks_.size() && blocks_[block]) {
        std::memset(blocks_[block].get() + within, 0,
                    static_cast<std::size_t>(kMemoryBlockSize - within));
      }
      firstFree = block + 1;
    }
    // Frees the memory but keeps the slots, which then read as zeros like any other hole.
    for (std::size_t b = firstFree; b < blocks_.size(); ++b) blocks_[b].reset();
  } else if (!SetCapacity(size)) {
    return FailWith(platform::kErrorNotEnoughMemory);
  }
  size_ = size;
  return 0;
}

}  // namespace korvel
