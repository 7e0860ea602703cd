#include "app/segment_file.h"

#include <cstdint>
#include <string>

#include "framework/db_errors.h"
#include "platform/file.h"
#include "platform/last_error.h"
#include "platform/replacement_file.h"

namespace korvel {
namespace {

constexpr char kCr = '\r';
constexpr char kLf = '\n';
constexpr char kCtrlZ = '\x1A';

bool IsLineBreak(char c) { return c == kCr || c == kLf; }

[[noreturn]] void RaiseInOut(const std::string& what, const std::string& path) {
  const auto error = static_cast<int>(platform::GetLastOsError());
  throw EInOutError("I/O error " + std::to_string(error) + ": cannot " + what + " \"" + path + "\"", error);
}

std::string ReadSegmentFile(const std::string& path) {
  const platform::FileHandle handle =
      platform::CreateFile(path, platform::FileAccess::kRead, platform::FileShare::kReadWrite,
                           platform::FileDisposition::kOpenExisting, 0);
  if (handle == platform::kInvalidFileHandle) RaiseInOut("open", path);
  std::string bytes;
  std::int64_t size = 0;
  bool ok = platform::GetFileSize(handle, &size);
  if (ok && size > kMaxSegmentFileSize) {
    (void)platform::CloseHandle(handle);
    throw EInOutError("\"" + path + "\" is larger than " + std::to_string(kMaxSegmentFileSize) +
                          " bytes and is not normalised",
                      static_cast<int>(platform::kErrorFileTooLarge));
  }
  if (ok) {
    bytes.resize(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
      std::size_t got = 0;
      ok = platform::ReadFile(handle, bytes.data() + done, bytes.size() - done, &got);
      if (ok && got == 0) break;  // shorter than its size said: take what is there
      done += got;
    }
    bytes.resize(done);
  }
  if (!ok) {
    const platform::OsError error = platform::GetLastOsError();
    (void)platform::CloseHandle(handle);
    platform::SetLastOsError(error);
    RaiseInOut("read", path);
  }
  if (!platform::CloseHandle(handle)) RaiseInOut("read", path);
  return bytes;
}

}  // namespace

bool NormalizeSegmentBytes(std::string_view input, std::string& output) {
  if (!input.empty() && input.back() == kCtrlZ) input.remove_suffix(1);  // the end mark
  std::string result;
  result.reserve(input.size() + input.size() / 16 + 2);
  std::size_t at = 0;
  std::size_t counted = 0;
  // Header: line breaks among the first 104 counted characters are dropped;
  // the 105th and 106th are taken whatever they are.
  while (at < input.size() && counted < kIsaSegmentLength) {
    const char c = input[at++];
    if (counted < kIsaSegmentLength - 2 && IsLineBreak(c)) continue;
    result.push_back(c);
    ++counted;
  }
  if (counted < kIsaSegmentLength || result.compare(0, 3, "ISA") != 0) return false;
  const char terminator = result.back();
  const bool breakTerminator = IsLineBreak(terminator);
  if (!breakTerminator) result.push_back(kCr);
  for (; at < input.size(); ++at) {
    const char c = input[at];
    if (c == terminator) {
      result.push_back(c);
      if (!breakTerminator) result.push_back(kLf);
    } else if (!IsLineBreak(c)) {
      result.push_back(c);
    }
  }
  output = std::move(result);
  return true;
}

void NormalizeSegmentFile(const std::string& path) {
  const std::uint32_t attributes = platform::GetFileAttributes(path);
  if (attributes == platform::kInvalidAttributes) {
    const platform::OsError error = platform::GetLastOsError();
    if (error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound) return;
    RaiseInOut("open", path);
  }
  if ((attributes & platform::kAttributeDirectory) != 0) {
    platform::SetLastOsError(platform::kErrorAccessDenied);
    RaiseInOut("open", path);
  }
  // A file the user keeps read-only is left as it is, unnormalised; the
  // caller shows it as it stands.
  if ((attributes & platform::kAttributeReadOnly) != 0) return;
  const std::string input = ReadSegmentFile(path);
  std::string output;
  if (!NormalizeSegmentBytes(input, output) || output == input) return;

  platform::ReplacementFile replacement;
  if (!replacement.Begin(path)) {
    // A folder that refuses new files cannot take the rewrite either: the
    // file stays as it is.
    if (platform::GetLastOsError() == platform::kErrorAccessDenied) return;
    RaiseInOut("write", path);
  }
  if (!replacement.Write(output) || !replacement.Commit()) RaiseInOut("write", path);
}

void SplitSegmentElements(std::string_view line, std::string_view separator, std::string_view terminator,
                          std::vector<std::string>& elements) {
  elements.clear();
  if (!separator.empty()) {
    for (std::size_t at = line.find(separator); at != std::string_view::npos; at = line.find(separator)) {
      elements.emplace_back(line.substr(0, at));
      line.remove_prefix(at + separator.size());
    }
  }
  const std::size_t end = terminator.empty() ? std::string_view::npos : line.find(terminator);
  elements.emplace_back(end != std::string_view::npos && end > 0 ? line.substr(0, end) : line);
}

void SplitSegmentElements(std::string_view line, std::string_view separator, std::string_view terminator,
                          TStrings& elements) {
  elements.Clear();
  if (!separator.empty()) {
    for (std::size_t at = line.find(separator); at != std::string_view::npos; at = line.find(separator)) {
      elements.Add(std::string(line.substr(0, at)));
      line.remove_prefix(at + separator.size());
    }
  }
  const std::size_t end = terminator.empty() ? std::string_view::npos : line.find(terminator);
  elements.Add(std::string(end != std::string_view::npos && end > 0 ? line.substr(0, end) : line));
}

}  // namespace korvel
