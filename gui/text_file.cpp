/*
 * Reads a whole file into one buffer, and replaces a whole file by way of a temporary one, turning
 * platform error numbers into exceptions with readable text. A replacement runs in a fixed order:
 * create a fresh name in the target's directory, write the pieces, flush, close, copy the
 * permission bits, then put the new file in the target's place. The target is touched only in that
 * last step, and an exception on the way there leads to the deletion of the temporary file.
 */
#include "gui/text_file.h"

#include <sys/stat.h>

#include <random>

#include "gui/memo.h"
#include "platform/file.h"
#include "platform/last_error.h"

namespace korvel {

namespace pf = korvel::platform;

namespace {

std::string OpenErrorText(const std::string& path, pf::OsError error) {
  return "Cannot open file \"" + path + "\". " + OsErrorText(error);
}

std::string CreateErrorText(const std::string& path, pf::OsError error) {
  return "Cannot create file \"" + path + "\". " + OsErrorText(error);
}

// Closes on every path; a failed close of a file only read is harmless.
class THandleGuard {
 public:
  explicit THandleGuard(pf::FileHandle handle) : handle_(handle) {}
  ~THandleGuard() {
    if (handle_ != pf::kInvalidFileHandle) (void)pf::CloseHandle(handle_);
  }
  THandleGuard(const THandleGuard&) = delete;
  THandleGuard& operator=(const THandleGuard&) = delete;
  // Gives up the handle before closing it, so the destructor finds an invalid one and does not
  // close it a second time. A writer needs the result, since it counts a failed close as a failed
  // write.
  [[nodiscard]] bool Close() {
    const pf::FileHandle handle = handle_;
    handle_ = pf::kInvalidFileHandle;
    return pf::CloseHandle(handle);
  }

 private:
  pf::FileHandle handle_;
};

// The name stays in the target's directory because a rename cannot cross file systems.
// "docs/notes.txt" gives a name like "docs/.notes.txt.00000000000000ff.tmp"; the part after the
// slash has at most 1 + 32 + 1 + 16 + 4 = 54 characters.
std::string TemporaryNameBeside(const std::string& path) {
  static std::mt19937_64 random{std::random_device{}()};
  const std::size_t slash = path.find_last_of('/');
  const std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
  // Short enough for the platform's path limit even with a long name.
  return directory + "." + name.substr(0, 32) + "." + suffix + ".tmp";
}

}  // namespace

std::string OsErrorText(std::uint32_t error) {
  switch (error) {
    case pf::kErrorFileNotFound:
      return "The system cannot find the file specified";
    case pf::kErrorPathNotFound:
      return "The system cannot find the path specified";
    case pf::kErrorAccessDenied:
      return "Access is denied";
    case pf::kErrorSharingViolation:
      return "The process cannot access the file because it is being used by another process";
    case pf::kErrorDiskFull:
      return "There is not enough space on the disk";
    case pf::kErrorInvalidName:
      return "The filename, directory name, or volume label syntax is incorrect";
    case pf::kErrorFilenameExcedRange:
      return "The filename or extension is too long";
    case pf::kErrorFileTooLarge:
      return "The file size exceeds the limit allowed";
    default:
      return "System error " + std::to_string(error);
  }
}

platform::LargeBuffer ReadWholeFile(const std::string& path, std::int64_t maxSize) {
  const pf::FileHandle handle =
      pf::CreateFile(path, pf::FileAccess::kRead, pf::FileShare::kReadWrite, pf::FileDisposition::kOpenExisting, 0);
  if (handle == pf::kInvalidFileHandle) throw EFOpenError(OpenErrorText(path, pf::GetLastOsError()));
  THandleGuard guard(handle);
  std::int64_t size = 0;
  if (!pf::GetFileSize(handle, &size)) throw EFOpenError(OpenErrorText(path, pf::GetLastOsError()));
  // Checked before the buffer is allocated. With a limit of 100, a file of 100 bytes is read and
  // one of 101 is refused.
  if (size > maxSize) throw EFOpenError(OpenErrorText(path, pf::kErrorFileTooLarge));
  platform::LargeBuffer bytes(static_cast<std::size_t>(size));
  while (bytes.Room() > 0) {
    std::size_t got = 0;
    if (!pf::ReadFileAt(handle, static_cast<std::int64_t>(bytes.Size()), bytes.Data() + bytes.Size(), bytes.Room(),
                        &got)) {
      throw EReadError();
    }
    if (got == 0) break;  // the file shrank under us: take what is there
    bytes.Resize(bytes.Size() + got);
  }
  return bytes;
}

// Hands the text over as one piece and then answers an empty one to end the loop. An empty text
// ends it at once and leaves an empty file.
void ReplaceWholeFile(const std::string& path, std::string_view bytes) {
  bool given = false;
  ReplaceWholeFile(path, [&]() -> std::string_view {
    if (given) return {};
    given = true;
    return bytes;
  });
}

void ReplaceWholeFile(const std::string& path, const std::function<std::string_view()>& nextPiece) {
  std::string temporary;
  pf::FileHandle handle = pf::kInvalidFileHandle;
  for (int attempt = 0; attempt < 8 && handle == pf::kInvalidFileHandle; ++attempt) {
    temporary = TemporaryNameBeside(path);
    handle = pf::CreateFile(temporary, pf::FileAccess::kReadWrite, pf::FileShare::kNone,
                            pf::FileDisposition::kCreateNew, 0);
    // Only a name already taken is worth another random name; other errors would come back each
    // time. The error reported below names the target, not the temporary file.
    if (handle == pf::kInvalidFileHandle && pf::GetLastOsError() != pf::kErrorFileExists) break;
  }
  if (handle == pf::kInvalidFileHandle) throw EFCreateError(CreateErrorText(path, pf::GetLastOsError()));

  try {
    THandleGuard guard(handle);
    for (std::string_view bytes = nextPiece(); !bytes.empty(); bytes = nextPiece()) {
      std::size_t done = 0;
      while (done < bytes.size()) {
        std::size_t put = 0;
        // A write that makes no progress counts as a failure, otherwise this loop would not end.
        if (!pf::WriteFile(handle, bytes.data() + done, bytes.size() - done, &put) || put == 0) throw EWriteError();
        done += put;
      }
    }
    if (!pf::FlushFileBuffers(handle)) throw EWriteError();
    // Must come before ReplaceFile, which asks for the temporary file exclusively and would meet
    // this handle's own share lock.
    if (!guard.Close()) throw EWriteError();
    // A read-only target is refused by the replace; a writable one passes
    // its permission bits on.
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) && (old.st_mode & S_IWUSR) != 0) {
      (void)::chmod(temporary.c_str(), old.st_mode & 07777);
    }
    if (!pf::ReplaceFile(temporary, path)) throw EFCreateError(CreateErrorText(path, pf::GetLastOsError()));
  } catch (...) {
    (void)pf::DeleteFile(temporary);
    // The guard lives inside the try block, so the handle is closed before DeleteFile asks for
    // exclusive use of the file.
    throw;
  }
}

}  // namespace korvel
