/*
 * Keeps one error number per thread and translates errno values into the Windows numbers the file
 * layer reports. OsErrorFromErrno only maps and leaves the stored number alone, while
 * SetLastOsErrorFromErrno stores the result as well. Several errno values share one number, so the
 * errno cannot always be recovered from it.
 */
#include "platform/last_error.h"

#include <cerrno>

namespace korvel::platform {

namespace {
// Per thread: another thread's failure must never be reported with ours.
thread_local OsError t_last_error = kErrorSuccess;
}  // namespace

OsError GetLastOsError() {
  return t_last_error;
}

void SetLastOsError(OsError error) {
  t_last_error = error;
}

OsError OsErrorFromErrno(int errorNumber) {
  switch (errorNumber) {
    case 0:
      return kErrorSuccess;
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EMFILE:
    case ENFILE:
      return kErrorTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
    // A read-only medium refuses like a read-only file does, so that the
    // engine's "retry read-only" path applies.
    case EROFS:
      return kErrorAccessDenied;
    case EBADF:
      return kErrorInvalidHandle;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case ENODEV:
    case ENXIO:
      return kErrorInvalidDrive;
    case EXDEV:
      return kErrorNotSameDevice;
    case EBUSY:
    case ETXTBSY:
      return kErrorSharingViolation;
    // A non-blocking lock request reports EAGAIN when another holder has the range, hence 33 here
    // and not the sharing violation 32.
    case EAGAIN:
      return kErrorLockViolation;
    case ENOSYS:
    case EOPNOTSUPP:
      return kErrorNotSupported;
    case EEXIST:
      return kErrorFileExists;
    case EINVAL:
    case EOVERFLOW:
      return kErrorInvalidParameter;
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    case ENOTEMPTY:
      return kErrorDirNotEmpty;
    case ENAMETOOLONG:
      return kErrorFilenameExcedRange;
    case EFBIG:
      return kErrorFileTooLarge;
    case EIO:
      return kErrorIoDevice;
    case ELOOP:
      return kErrorCantResolveFilename;
    default:
      // For example EINTR, 4 on Linux, becomes 0x20000004 and so cannot be mistaken for
      // kErrorTooManyOpenFiles, which is plain 4.
      return kErrnoFlag | static_cast<OsError>(errorNumber);
  }
}

OsError SetLastOsErrorFromErrno(int errorNumber) {
  OsError mapped = OsErrorFromErrno(errorNumber);
  t_last_error = mapped;
  return mapped;
}

}  // namespace korvel::platform
