/*
 * Gives one user of an engine file a handle: a pointer to the shared TBaseFile plus the opener id
 * that reads, writes, seeks and range locks pass down with it. The pair comes from the disk or
 * memory registry, or from a file handed in by the caller, and must be given back the way it came.
 * Failed transfers and negative results become raised errors naming the file. A failed flush is
 * remembered and blocks further writes, flushes and loads until the handle is closed. Whole-file
 * copies go to the free functions of the same names.
 */
#include "storage/io/engine_file.h"

#include <limits>

#include "storage/io/base_file.h"
#include "storage/engine/data_engine.h"
#include "storage/io/file_registry.h"

namespace korvel {

TEngineFile::TEngineFile() : TEngineFile(GetDataEngine()) {}

// The engine must outlive this object, because the destructor's Close may still go through its
// registry.
TEngineFile::TEngineFile(TDataEngine& engine) : engine_(engine) {}

TEngineFile::~TEngineFile() {
  // Non-virtual on purpose: a derived class is gone by now and closes its
  // own state in its destructor.
  TEngineFile::Close();
}

void TEngineFile::RaiseFileError(ErrorCode code) const {
  TErrorContext context;
  context.TableName = fileName_;
  engine_.RaiseDataEngineError(code, context);
}

// Turns a negated code back into the error it stands for: -11013 raises 11013. Zero, a positive
// value (an id that came with a null file) or a number too large for ErrorCode raises
// KORVEL_OSUNKNOWN, so the cast never cuts a code down to a different one.
void TEngineFile::RaiseResult(std::int64_t result) const {
  if (result < 0 && result >= -static_cast<std::int64_t>(std::numeric_limits<ErrorCode>::max())) {
    RaiseFileError(static_cast<ErrorCode>(-result));
  }
  RaiseFileError(KORVEL_OSUNKNOWN);
}

TBaseFile& TEngineFile::RequireShared() const {
  if (sharedFile_ == nullptr) RaiseFileError(KORVEL_READERR);
  return *sharedFile_;
}

// Does nothing on an open handle. The registry fills locals, and the fields are set only after the
// check, so a failed open leaves the handle closed and its settings unchanged.
void TEngineFile::Open() {
  if (isOpen_) return;
  if (!FileExists()) RaiseFileError(KORVEL_OSENOENT);
  bool readOnly = readOnly_;
  bool onDisk = false;
  TBaseFile* file = nullptr;
  const std::int32_t id = GetFileRegistry(engine_, inMemory_)
                              .OpenFile(fileName_, hidden_, temporary_, exclusive_, readOnly,
                                        onDisk, file);
  if (id <= 0 || file == nullptr) RaiseResult(id);
  sharedFile_ = file;
  openerId_ = id;
  readOnly_ = readOnly;
  readOnlyOnDisk_ = onDisk;
  unregistered_ = false;
  flushFailed_ = false;
  writtenSinceFlush_ = false;
  isOpen_ = true;
}

// Unlike Open, this drops an open handle first. The file is only pointed to, so it must stay alive
// until Close.
void TEngineFile::OpenShared(TBaseFile& file, bool readOnly) {
  if (isOpen_) Close();
  const std::int32_t id = file.OpenFile(readOnly);
  if (id <= 0) RaiseResult(id);
  sharedFile_ = &file;
  openerId_ = id;
  // A name set earlier is kept, and errors and registry calls go on using it.
  if (fileName_.empty()) fileName_ = file.FileName();
  readOnly_ = file.OpenerReadOnly(id);
  readOnlyOnDisk_ = file.FileIsReadOnly();
  // Makes Close hand the opener back to the file itself; the registry did not give it out.
  unregistered_ = true;
  flushFailed_ = false;
  writtenSinceFlush_ = false;
  isOpen_ = true;
}

// A result of 1 reports success with lapsed set, 0 plain success, and a negative one false. Lapsed
// is cleared first, so it is valid on every return.
bool TEngineFile::SetIdle(bool idle, bool& lapsed) {
  lapsed = false;
  if (!isOpen_ || sharedFile_ == nullptr) return false;
  const std::int32_t result = sharedFile_->SetOpenerIdle(openerId_, idle);
  lapsed = result == 1;
  return result >= 0;
}

// May be called repeatedly: the cleared id and pointer make a second call, such as the
// destructor's, skip the release. The name and read-only state survive, so a later Open starts
// from them.
void TEngineFile::Close() {
  if (openerId_ > 0 && sharedFile_ != nullptr) {
    if (unregistered_) {
      sharedFile_->CloseFile(openerId_);
    } else {
      // Nothing to report: the opener is gone either way.
      GetFileRegistry(engine_, inMemory_).CloseFile(sharedFile_, openerId_);
    }
  }
  sharedFile_ = nullptr;
  openerId_ = 0;
  unregistered_ = false;
  flushFailed_ = false;
  writtenSinceFlush_ = false;
  isOpen_ = false;
}

// An open handle is closed before the registry is asked, so a failed create leaves it closed.
void TEngineFile::CreateFile() {
  if (isOpen_) TEngineFile::Close();
  TBaseFile* file = nullptr;
  const std::int32_t id =
      GetFileRegistry(engine_, inMemory_).CreateFile(fileName_, hidden_, temporary_, file);
  if (id <= 0 || file == nullptr) RaiseResult(id);
  sharedFile_ = file;
  openerId_ = id;
  readOnly_ = false;
  readOnlyOnDisk_ = false;
  unregistered_ = false;
  flushFailed_ = false;
  writtenSinceFlush_ = false;
  isOpen_ = true;
}

void TEngineFile::DeleteFile() {
  const std::int32_t result = GetFileRegistry(engine_, inMemory_).DeleteFile(fileName_);
  if (result < 0) RaiseResult(result);
}

void TEngineFile::RenameFile(const std::string& newName) {
  const std::int32_t result = GetFileRegistry(engine_, inMemory_).RenameFile(fileName_, newName);
  if (result < 0) RaiseResult(result);
  // Changed only after success, so a failed rename is reported under the old name, which stays in
  // use.
  fileName_ = newName;
}

void TEngineFile::CopyToFile(std::int32_t step, const CopyProgressHandler& callback, void* data,
                             std::int32_t level, const std::string& targetName) {
  TBaseFile& shared = RequireShared();
  // The qualifier is needed: inside the class the bare name finds this member. The copy goes to
  // the same kind of registry, disk or memory, as this file.
  const std::int32_t result = korvel::CopyToFile(engine_, shared, openerId_, step, callback, data,
                                                 level, targetName, inMemory_);
  if (result < 0) RaiseResult(result);
}

void TEngineFile::CopyFromFile(std::int32_t step, const CopyProgressHandler& callback, void* data,
                               const std::string& sourceName) {
  TBaseFile& shared = RequireShared();
  if (flushFailed_) RaiseFileError(KORVEL_WRITEERR);
  const std::int32_t result = korvel::CopyFromFile(engine_, shared, openerId_, step, callback,
                                                   data, sourceName, inMemory_);
  if (result < 0) RaiseResult(result);
}

// Appends at the target's current position. The copy is not flushed here, so the caller must flush
// the target once its contents are complete.
void TEngineFile::SaveToEngineFile(std::int32_t step, const CopyProgressHandler& callback,
                                   void* data, std::int32_t level, TEngineFile& target) {
  TBaseFile& shared = RequireShared();
  TBaseFile& targetShared = target.RequireShared();
  if (target.flushFailed_) target.RaiseFileError(KORVEL_WRITEERR);
  const std::int32_t result = korvel::SaveToEngineFile(engine_, shared, openerId_, step, callback,
                                                       data, level, targetShared,
                                                       target.openerId_);
  if (result < 0) RaiseResult(result);
}

// The size counts uncompressed bytes and must match exactly. For 100,000, a compressed copy must
// give slices of 65,536 and 34,464; a second slice of 30,000 raises.
void TEngineFile::LoadFromEngineFile(std::int32_t step, const CopyProgressHandler& callback,
                                     void* data, TEngineFile& source, std::int64_t size) {
  TBaseFile& shared = RequireShared();
  TBaseFile& sourceShared = source.RequireShared();
  if (flushFailed_) RaiseFileError(KORVEL_WRITEERR);
  const std::int32_t result =
      korvel::LoadFromEngineFile(engine_, shared, openerId_, step, callback, data, sourceShared,
                                 source.openerId_, size);
  if (result < 0) RaiseResult(result);
}

// Uses only the engine of this object; position and errors belong to the source. A compressed copy
// has no end mark, so its slices are inflated to find where it stops.
void TEngineFile::SkipEngineFileCopy(TEngineFile& source, std::int64_t size) {
  TBaseFile& sourceShared = source.RequireShared();
  const std::int32_t result =
      korvel::SkipEngineFileCopy(engine_, sourceShared, source.openerId_, size);
  if (result < 0) source.RaiseResult(result);
}

// If 10 of 16 bytes arrive, allowShort returns 10; without it the call raises.
std::int32_t TEngineFile::Read(void* buffer, std::int32_t count, bool allowShort) {
  if (sharedFile_ == nullptr) RaiseFileError(KORVEL_READERR);
  const std::int32_t done = sharedFile_->ReadFile(openerId_, buffer, count);
  if (done < 0 || (done != count && !allowShort)) RaiseFileError(KORVEL_READERR);
  return done;
}

void TEngineFile::Write(const void* buffer, std::int32_t count) {
  if (sharedFile_ == nullptr || flushFailed_) RaiseFileError(KORVEL_WRITEERR);
  writtenSinceFlush_ = true;  // also a failed write may have changed the file
  const std::int32_t done = sharedFile_->WriteFile(openerId_, buffer, count);
  if (done != count) RaiseFileError(KORVEL_WRITEERR);
}

void TEngineFile::Flush() {
  if (sharedFile_ == nullptr) return;
  // The kernel may have dropped the pages of a failed flush and reports the
  // failure once: a retry that succeeds proves nothing about them.
  if (flushFailed_) RaiseFileError(KORVEL_WRITEERR);
  if (!sharedFile_->FlushFile()) {
    // Set before raising, since the raise leaves the method.
    flushFailed_ = true;
    RaiseFileError(KORVEL_WRITEERR);
  }
  writtenSinceFlush_ = false;
}

std::int32_t TEngineFile::ReadAt(std::int64_t offset, void* buffer, std::int32_t count,
                                 bool allowShort) {
  if (sharedFile_ == nullptr) RaiseFileError(KORVEL_READERR);
  const std::int32_t done = sharedFile_->ReadFileAt(openerId_, offset, buffer, count);
  if (done < 0 || (done != count && !allowShort)) RaiseFileError(KORVEL_READERR);
  return done;
}

void TEngineFile::WriteAt(std::int64_t offset, const void* buffer, std::int32_t count) {
  if (sharedFile_ == nullptr || flushFailed_) RaiseFileError(KORVEL_WRITEERR);
  // Set before the call for the same reason as in Write.
  writtenSinceFlush_ = true;
  const std::int32_t done = sharedFile_->WriteFileAt(openerId_, offset, buffer, count);
  if (done != count) RaiseFileError(KORVEL_WRITEERR);
}

void TEngineFile::TruncateAt(std::int64_t size) {
  if (sharedFile_ == nullptr || flushFailed_) RaiseFileError(KORVEL_WRITEERR);
  writtenSinceFlush_ = true;
  if (sharedFile_->TruncateFileAt(openerId_, size) != 0) RaiseFileError(KORVEL_WRITEERR);
}

// A closed handle gives 0, which looks the same as a position at the start.
std::int64_t TEngineFile::Seek(std::int64_t offset, int origin) {
  if (sharedFile_ == nullptr) return 0;
  const std::int64_t position = sharedFile_->SeekFile(openerId_, origin, offset);
  if (position < 0) RaiseResult(position);
  return position;
}

// Measures by seeking to the end and back: from position 100 in a 4,096-byte file it returns 4,096
// and leaves the opener at 100. Nothing else may use this opener's position in between.
std::int64_t TEngineFile::GetSize() {
  if (sharedFile_ == nullptr) return 0;
  const std::int64_t position = sharedFile_->OpenerPosition(openerId_);
  std::int64_t size = 0;
  try {
    size = Seek(0, kSeekOriginEnd);
  } catch (...) {
    // The first error is the one to report; a failed restore adds nothing.
    (void)sharedFile_->SeekFile(openerId_, kSeekOriginBegin, position);
    throw;
  }
  const std::int64_t restored = sharedFile_->SeekFile(openerId_, kSeekOriginBegin, position);
  // Raises although the size is known, because the next sequential Read or Write would otherwise
  // start at the wrong place.
  if (restored < 0) RaiseResult(restored);
  return size;
}

// The region calls report failure, including a closed handle, by returning false, so callers must
// test the result.
bool TEngineFile::LockRegion(bool lock, std::int64_t offset, std::int64_t length) {
  if (sharedFile_ == nullptr) return false;
  return lock ? sharedFile_->LockRangeOf(openerId_, offset, length)
              : sharedFile_->UnlockRangeOf(openerId_, offset, length);
}

bool TEngineFile::UnlockRegionsWithin(std::int64_t offset, std::int64_t length) {
  if (sharedFile_ == nullptr) return false;
  return sharedFile_->UnlockRangesWithinOf(openerId_, offset, length);
}

bool TEngineFile::LockRegionOver(std::int64_t offset, std::int64_t length) {
  if (sharedFile_ == nullptr) return false;
  return sharedFile_->LockRangeOverOf(openerId_, offset, length);
}

bool TEngineFile::UnlockRegionKeeping(std::int64_t offset, std::int64_t length,
                                      const std::vector<std::int64_t>& keep) {
  if (sharedFile_ == nullptr) return false;
  return sharedFile_->UnlockRangeKeepingOf(openerId_, offset, length, keep);
}

// Asks by name, so it also works on a closed handle; Open relies on that.
bool TEngineFile::FileExists() { return GetFileRegistry(engine_, inMemory_).FileExists(fileName_); }

bool TEngineFile::FileExistsAsSpelled() {
  return GetFileRegistry(engine_, inMemory_).FileExistsAsSpelled(fileName_);
}

// The handle must stay on the same file until LeaveFileSection, which looks the pointer up again.
void TEngineFile::EnterFileSection() {
  if (sharedFile_ != nullptr) sharedFile_->EnterFileLock();
}

void TEngineFile::LeaveFileSection() {
  if (sharedFile_ != nullptr) sharedFile_->LeaveFileLock();
}

// Keeps its own pointer, so the destructor unlocks the file that was locked even if the handle is
// closed or reopened meanwhile. That file object must still exist then.
TFileSectionGuard::TFileSectionGuard(TEngineFile& file) : shared_(file.SharedFile()) {
  if (shared_ != nullptr) shared_->EnterFileLock();
}

TFileSectionGuard::~TFileSectionGuard() {
  if (shared_ != nullptr) shared_->LeaveFileLock();
}

}  // namespace korvel
