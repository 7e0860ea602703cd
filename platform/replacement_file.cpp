/*
 * Replaces a file by writing the new content to a temporary file beside it and swapping that in at
 * the end. Begin creates the temporary file, Write fills it and Commit flushes, closes and
 * replaces, in that order. Discard is the shared cleanup, run by the destructor, by a new Begin
 * and by a failed Commit. Failures return false with the reason in the last OS error, which
 * Discard preserves.
 */
#include "platform/replacement_file.h"

#include <sys/stat.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <utility>

#include <unistd.h>

#include "platform/last_error.h"

namespace korvel::platform {
namespace {

ReplacementFaultHook& FaultHook() {
  // A local static is built on first use, so the hook can be set whatever the order of static
  // initialisation.
  static ReplacementFaultHook hook;
  return hook;
}

// True when a test wants this step to fail; the error is then set.
bool Injected(ReplacementStep step) {
  const ReplacementFaultHook& hook = FaultHook();
  if (hook && hook(step)) {
    SetLastOsError(kErrorDiskFull);
    return true;
  }
  return false;
}

// A name no other writer picks: process id, a per-process counter and the
// clock, in hex. kCreateNew still guards against a clash.
std::string FreshSuffix() {
  // Atomic, so two threads asking at the same moment still get different names.
  static std::atomic<std::uint64_t> counter{0};
  const auto now = static_cast<std::uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  char text[64];
  std::snprintf(text, sizeof text, ".%lx-%llx-%llx.tmp", static_cast<unsigned long>(::getpid()),
                static_cast<unsigned long long>(counter.fetch_add(1)),
                static_cast<unsigned long long>(now & 0xFFFFFFu));
  return text;
}

}  // namespace

void SetReplacementFaultHookForTesting(ReplacementFaultHook hook) { FaultHook() = std::move(hook); }

ReplacementFile::~ReplacementFile() { Discard(); }

bool ReplacementFile::Begin(const std::string& target) {
  Discard();
  committed_ = false;
  target_ = target;
  if (Injected(ReplacementStep::kCreate)) return false;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string candidate = target + FreshSuffix();
    if (candidate.size() > kMaxPathLength) {
      // A long name: a short one of its own in the same directory.
      const std::size_t slash = target.find_last_of("/\\");
      // The directory part keeps its separator, and substr(1) drops the suffix's dot: dir/name
      // becomes dir/~ plus the hex parts and .tmp.
      candidate = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + "~" +
                  FreshSuffix().substr(1);
    }
    const FileHandle handle = CreateFile(candidate, FileAccess::kReadWrite, FileShare::kNone,
                                         FileDisposition::kCreateNew, 0);
    if (handle == kInvalidFileHandle) {
      // Only a name clash is worth another try; other errors would come back.
      if (GetLastOsError() == kErrorFileExists) continue;
      return false;
    }
    handle_ = handle;
    if (!GetHandlePath(handle, &temporaryPath_)) temporaryPath_ = candidate;
    // The replacement keeps the mode of the file it replaces.
    std::string onDisk;
    struct stat targetStat;
    if (ResolveExistingPath(target, &onDisk) && ::stat(onDisk.c_str(), &targetStat) == 0 &&
        ::chmod(temporaryPath_.c_str(), targetStat.st_mode & 07777) != 0) {
      // Saved first, since the calls in Discard may change errno.
      const int error = errno;
      Discard();
      SetLastOsErrorFromErrno(error);
      return false;
    }
    return true;
  }
  // Sixteen clashes in a row; the last OS error is still kErrorFileExists.
  return false;
}

bool ReplacementFile::Write(const void* data, std::size_t count) {
  if (handle_ == kInvalidFileHandle) {
    SetLastOsError(kErrorInvalidHandle);
    return false;
  }
  const auto* bytes = static_cast<const char*>(data);
  // One call may take fewer bytes than asked: of 10, 4 written leaves 6 for the next round. A
  // count of 0 succeeds at once.
  while (count > 0) {
    if (Injected(ReplacementStep::kWrite)) return false;
    std::size_t written = 0;
    if (!WriteFile(handle_, bytes, count, &written)) return false;
    // Without this, a call that makes no progress would repeat for ever.
    if (written == 0) {
      SetLastOsError(kErrorDiskFull);
      return false;
    }
    bytes += written;
    count -= written;
  }
  return true;
}

bool ReplacementFile::Commit() {
  if (handle_ == kInvalidFileHandle) {
    SetLastOsError(kErrorInvalidHandle);
    return false;
  }
  auto fail = [this] {
    const OsError error = GetLastOsError();
    Discard();
    SetLastOsError(error);
    return false;
  };
  // Flushed before the swap, so the target's name is not given to content still waiting to be
  // written.
  if (Injected(ReplacementStep::kFlush) || !FlushFileBuffers(handle_)) return fail();
  // Cleared before closing, so that Discard does not close the handle a second time if CloseHandle
  // fails.
  const FileHandle handle = std::exchange(handle_, kInvalidFileHandle);
  if (!CloseHandle(handle)) return fail();
  if (Injected(ReplacementStep::kReplace) || !ReplaceFile(temporaryPath_, target_)) return fail();
  // Set only after the swap; until then a failure makes Discard remove the temporary file.
  committed_ = true;
  temporaryPath_.clear();
  return true;
}

void ReplacementFile::Discard() {
  // Kept and restored, so cleanup does not hide the error the caller is about to read.
  const OsError saved = GetLastOsError();
  if (handle_ != kInvalidFileHandle) {
    (void)CloseHandle(handle_);
    handle_ = kInvalidFileHandle;
  }
  // unlink rather than DeleteFile: the temporary file may carry a
  // read-only mode taken from its target.
  if (!committed_ && !temporaryPath_.empty()) {
    (void)::unlink(temporaryPath_.c_str());
  }
  temporaryPath_.clear();
  SetLastOsError(saved);
}

void ReplacementFile::CheckInvariants() const {
  if (handle_ != kInvalidFileHandle) {
    assert(!temporaryPath_.empty());
    assert(temporaryPath_.size() > target_.size() || target_.empty());
  }
  if (committed_) assert(handle_ == kInvalidFileHandle);
}

}  // namespace korvel::platform
