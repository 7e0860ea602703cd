/*
 * Keeps each file in memory as a visible and a durable byte image, so a test can stop the machine
 * at a chosen operation and look at what is left. A TCrashPointFile holds no bytes itself: it
 * forwards to the shared TCrashDisk, whose mutating operations ask Point for a number and a
 * verdict before they touch the file map. Mount connects both to an engine, and AfterCrash builds
 * the next disk from the copy frozen at the crash. Locks nest file lock first, then disk mutex;
 * that mutex is not recursive, so code holding it must not call a public disk method.
 */
#include "testing/crash_point_file.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/last_error.h"
#include "storage/engine/data_engine.h"
#include "storage/io/file_registry.h"

namespace korvel::testing {

// ---------------------------------------------------------------------------
// TCrashDisk

void TCrashDisk::FailAt(std::int64_t point) {
  std::lock_guard guard(mutex_);
  failAt_.insert(point);
}

// The last call wins, and a point already passed does not fire because Point compares for
// equality. Arming another point after a crash makes CheckInvariants fail, since the crash point
// must stay the armed one.
void TCrashDisk::CrashAt(std::int64_t point, TCrashAction action) {
  std::lock_guard guard(mutex_);
  crashAt_ = point;
  action_ = action;
}

std::int64_t TCrashDisk::Points() const {
  std::lock_guard guard(mutex_);
  return points_;
}

bool TCrashDisk::Crashed() const {
  std::lock_guard guard(mutex_);
  return crashed_;
}

std::int64_t TCrashDisk::CrashPoint() const {
  std::lock_guard guard(mutex_);
  return crashPoint_;
}

std::vector<TCrashEvent> TCrashDisk::Events() const {
  std::lock_guard guard(mutex_);
  return events_;
}

// Runs under the caller's lock and before the caller changes anything. The counter rises for
// refused points too, so arming a failure does not renumber the points before it. With CrashAt(3),
// the third operation freezes the files as the first two left them. A point armed both to crash
// and to fail crashes, as that test comes first.
bool TCrashDisk::Point(char kind, const std::string& name, std::int64_t offset,
                       std::int64_t length) {
  const std::int64_t point = ++points_;
  if (!crashed_ && point == crashAt_) {
    // The machine stops before this point reaches the disk.
    crashed_ = true;
    crashPoint_ = point;
    // This copy must precede the caller's change; under kHalt files_ goes on changing while the
    // frozen images stay.
    crashFiles_ = files_;
    events_.push_back({point, kind, name, offset, length, false});
    if (action_ == TCrashAction::kThrow) throw TCrashPointReached{point};
    return true;
  }
  const bool refused = failAt_.contains(point);
  events_.push_back({point, kind, name, offset, length, refused});
  return !refused;
}

bool TCrashDisk::Create(const std::string& name) {
  std::lock_guard guard(mutex_);
  if (!Point('c', name, 0, 0)) return false;
  files_[name] = TImage{};
  return true;
}

bool TCrashDisk::Delete(const std::string& name) {
  std::lock_guard guard(mutex_);
  if (!Point('d', name, 0, 0)) return false;
  files_.erase(name);
  return true;
}

bool TCrashDisk::Rename(const std::string& oldName, const std::string& newName) {
  std::lock_guard guard(mutex_);
  if (!Point('r', oldName + " -> " + newName, 0, 0)) return false;
  auto it = files_.find(oldName);
  // Renaming a name that is not on the disk succeeds, but has used up a point.
  if (it == files_.end()) return true;
  TImage image = std::move(it->second);
  // The image leaves the map before the new name is assigned, so a rename onto the same name keeps
  // the bytes; any other file under the new name is replaced.
  files_.erase(it);
  files_[newName] = std::move(image);
  return true;
}

bool TCrashDisk::Write(const std::string& name, std::int64_t offset, const void* data,
                       std::int32_t count) {
  std::lock_guard guard(mutex_);
  if (!Point('w', name, offset, count)) return false;
  // Indexing the map creates an absent file, so a write needs no Create before it.
  std::vector<std::uint8_t>& bytes = files_[name].current;
  const auto end = static_cast<std::size_t>(offset + count);
  // Four bytes at offset 10 of a 6-byte file grow it to 14, with bytes 6 to 9 zero.
  if (bytes.size() < end) bytes.resize(end);  // a gap reads as zeros
  if (count > 0) std::memcpy(bytes.data() + offset, data, static_cast<std::size_t>(count));
  return true;
}

bool TCrashDisk::SetEnd(const std::string& name, std::int64_t size) {
  std::lock_guard guard(mutex_);
  if (!Point('t', name, size, 0)) return false;
  files_[name].current.resize(static_cast<std::size_t>(size));
  return true;
}

// Event number 0 keeps flushes out of the numbering, so an added flush moves no armed point. After
// a kHalt crash this changes only files_, not the frozen images AfterCrash reads.
void TCrashDisk::Sync(const std::string& name) {
  std::lock_guard guard(mutex_);
  auto it = files_.find(name);
  if (it != files_.end()) it->second.durable = it->second.current;
  events_.push_back({0, 'f', name, 0, 0, false});
}

// Short reads follow the visible image: 4 bytes asked at offset 8 of a 10-byte file return 2, and
// an unknown name or an offset at or past the end returns 0.
std::int32_t TCrashDisk::Read(const std::string& name, std::int64_t offset, void* data,
                              std::int32_t count) const {
  std::lock_guard guard(mutex_);
  auto it = files_.find(name);
  if (it == files_.end() || count <= 0) return 0;
  const std::vector<std::uint8_t>& bytes = it->second.current;
  if (offset < 0 || static_cast<std::uint64_t>(offset) >= bytes.size()) return 0;
  const std::size_t n =
      std::min(static_cast<std::size_t>(count), bytes.size() - static_cast<std::size_t>(offset));
  std::memcpy(data, bytes.data() + offset, n);
  return static_cast<std::int32_t>(n);
}

std::int64_t TCrashDisk::Size(const std::string& name) const {
  std::lock_guard guard(mutex_);
  auto it = files_.find(name);
  return it == files_.end() ? 0 : static_cast<std::int64_t>(it->second.current.size());
}

bool TCrashDisk::Exists(const std::string& name) const {
  std::lock_guard guard(mutex_);
  return files_.contains(name);
}

std::vector<std::uint8_t> TCrashDisk::Bytes(const std::string& name) const {
  std::lock_guard guard(mutex_);
  auto it = files_.find(name);
  return it == files_.end() ? std::vector<std::uint8_t>{} : it->second.current;
}

std::vector<std::uint8_t> TCrashDisk::DurableBytes(const std::string& name) const {
  std::lock_guard guard(mutex_);
  auto it = files_.find(name);
  return it == files_.end() ? std::vector<std::uint8_t>{} : it->second.durable;
}

std::vector<std::string> TCrashDisk::Names() const {
  std::lock_guard guard(mutex_);
  std::vector<std::string> names;
  for (const auto& [name, image] : files_) names.push_back(name);
  return names;
}

void TCrashDisk::Store(const std::string& name, std::vector<std::uint8_t> bytes) {
  std::lock_guard guard(mutex_);
  TImage& image = files_[name];
  // Copy first, then move; the other order would copy from a moved-from vector.
  image.durable = bytes;
  image.current = std::move(bytes);
}

std::unique_ptr<TCrashDisk> TCrashDisk::AfterCrash(TCrashLoss loss) const {
  std::lock_guard guard(mutex_);
  auto after = std::make_unique<TCrashDisk>();
  for (const auto& [name, image] : crashed_ ? crashFiles_ : files_) {
    const std::vector<std::uint8_t>& kept =
        loss == TCrashLoss::kPowerLoss ? image.durable : image.current;
    // Whatever survived is both visible and durable on the new disk, as after a restart.
    after->files_[name] = TImage{kept, kept};
  }
  return after;
}

void TCrashDisk::Mount(TDataEngine& engine) {
  TFileRegistry& registry = GetFileRegistry(engine, true);
  registry.SetFileFactoryForTesting([this](TDataEngine& owner, const std::string& name) {
    return std::make_unique<TCrashPointFile>(owner, *this, name);
  });
  // Names returns a copy and has released the mutex, which the file constructor takes again
  // through Size.
  for (const std::string& name : Names()) {
    if (registry.AdoptFileForTesting(std::make_unique<TCrashPointFile>(engine, *this, name)) < 0) {
      throw std::logic_error("crash disk: " + name + " is registered already");
    }
  }
}

void TCrashDisk::CheckInvariants() const {
  std::lock_guard guard(mutex_);
  std::int64_t last = 0;
  for (const TCrashEvent& event : events_) {
    if (event.kind == 'f') continue;
    if (event.point <= last || event.point > points_) {
      throw std::logic_error("crash disk invariant 1 broken");
    }
    last = event.point;
  }
  if (crashed_ != (crashPoint_ > 0) || (crashed_ && (crashPoint_ != crashAt_ || crashPoint_ > points_))) {
    throw std::logic_error("crash disk invariant 2 broken");
  }
}

// ---------------------------------------------------------------------------
// TCrashPointFile

TCrashPointFile::TCrashPointFile(TDataEngine& engine, TCrashDisk& disk, std::string name)
    : TBaseFile(engine, std::move(name)), disk_(disk) {
  size_ = disk_.Size(FileName());
}

std::int64_t TCrashPointFile::GetSize() {
  TLockGuard guard(FileLock());
  // Read afresh, since Store or another file object can change the file behind this cached size.
  size_ = disk_.Size(FileName());
  return size_;
}

std::int32_t TCrashPointFile::CreateFile() {
  TLockGuard guard(FileLock());
  // Tested before the disk is asked, so a refused create uses no point and an open file keeps its
  // bytes.
  if (OpenCount() > 0) return FailWith(platform::kErrorSharingViolation);
  if (!disk_.Create(FileName())) return FailWith(platform::kErrorDiskFull);
  return TBaseFile::CreateFile();
}

std::int32_t TCrashPointFile::OpenFile(bool readOnly) {
  TLockGuard guard(FileLock());
  if (!disk_.Exists(FileName())) return FailWith(platform::kErrorFileNotFound);
  size_ = disk_.Size(FileName());
  return TBaseFile::OpenFile(readOnly);
}

std::int32_t TCrashPointFile::RenameFile(const std::string& newName) {
  TLockGuard guard(FileLock());
  if (OpenCount() > 0) return FailWith(platform::kErrorSharingViolation);
  // TCrashDisk::Rename would overwrite the target, so an existing one is refused here, before a
  // point is counted.
  if (disk_.Exists(newName)) return FailWith(platform::kErrorAlreadyExists);
  if (!disk_.Rename(FileName(), newName)) return FailWith(platform::kErrorDiskFull);
  return TBaseFile::RenameFile(newName);
}

std::int32_t TCrashPointFile::DeleteFile() {
  TLockGuard guard(FileLock());
  if (const std::int32_t refused = TBaseFile::DeleteFile(); refused < 0) return refused;
  // A registered object is a file to the in-memory registry, also one it
  // only reserved (a unique name) and never created: such a name is not on
  // the disk, and letting it go is no point of the disk.
  if (!disk_.Exists(FileName())) {
    size_ = 0;
    return 0;
  }
  if (!disk_.Delete(FileName())) return FailWith(platform::kErrorDiskFull);
  size_ = 0;
  return 0;
}

bool TCrashPointFile::FlushFile() {
  disk_.Sync(FileName());
  return true;
}

std::int32_t TCrashPointFile::DoRead(std::int64_t offset, void* buffer, std::int32_t count) {
  return disk_.Read(FileName(), offset, buffer, count);
}

std::int32_t TCrashPointFile::DoWrite(std::int64_t offset, const void* buffer,
                                      std::int32_t count) {
  if (!disk_.Write(FileName(), offset, buffer, count)) return FailWith(platform::kErrorDiskFull);
  // Taken from the disk rather than from offset plus count, because a write inside the file does
  // not change its size.
  size_ = disk_.Size(FileName());
  return count;
}

std::int32_t TCrashPointFile::DoSetEnd(std::int64_t size) {
  if (!disk_.SetEnd(FileName(), size)) return FailWith(platform::kErrorDiskFull);
  size_ = size;
  return 0;
}

void TCrashPointFile::CheckInvariants() {
  TLockGuard guard(FileLock());
  if (size_ != disk_.Size(FileName())) {
    throw std::logic_error("crash point file invariant 3 broken: " + FileName());
  }
}

}  // namespace korvel::testing
