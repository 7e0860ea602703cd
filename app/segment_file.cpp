#include "app/segment_file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "framework/db_errors.h"
#include "platform/file.h"
#include "platform/large_buffer.h"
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

platform::LargeBuffer ReadSegmentFile(const std::string& path) {
  const platform::FileHandle handle =
      platform::CreateFile(path, platform::FileAccess::kRead, platform::FileShare::kReadWrite,
                           platform::FileDisposition::kOpenExisting, 0);
  if (handle == platform::kInvalidFileHandle) RaiseInOut("open", path);
  platform::LargeBuffer bytes;
  std::int64_t size = 0;
  bool ok = platform::GetFileSize(handle, &size);
  if (ok && size > kMaxSegmentFileSize) {
    (void)platform::CloseHandle(handle);
    throw EInOutError("\"" + path + "\" is larger than " + std::to_string(kMaxSegmentFileSize) +
                          " bytes and is not normalised",
                      static_cast<int>(platform::kErrorFileTooLarge));
  }
  if (ok) {
    bytes = platform::LargeBuffer(static_cast<std::size_t>(size));
    while (ok && bytes.Room() > 0) {
      std::size_t got = 0;
      ok = platform::ReadFile(handle, bytes.Data() + bytes.Size(), bytes.Room(), &got);
      if (ok && got == 0) break;  // shorter than its size said: take what is there
      if (ok) bytes.Resize(bytes.Size() + got);
    }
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

namespace {

const char* FindByte(const char* from, const char* end, char byte) {
  const void* found = std::memchr(from, byte, static_cast<std::size_t>(end - from));
  return found == nullptr ? end : static_cast<const char*>(found);
}

// The normalised form of `input`, handed to `take` piece by piece (views
// into `input` or into short literals). False, with nothing handed over,
// when the input has no terminator to learn.
template <typename Take>
bool NormalizeSegments(std::string_view input, Take&& take) {
  if (!input.empty() && input.back() == kCtrlZ) input.remove_suffix(1);  // the end mark
  std::string header;
  std::size_t at = 0;
  // Header: line breaks among the first 104 counted characters are dropped;
  // the 105th and 106th are taken whatever they are.
  while (at < input.size() && header.size() < kIsaSegmentLength) {
    const char c = input[at++];
    if (header.size() < kIsaSegmentLength - 2 && IsLineBreak(c)) continue;
    header.push_back(c);
  }
  if (header.size() < kIsaSegmentLength || header.compare(0, 3, "ISA") != 0) return false;
  const char terminator = header.back();
  const bool breakTerminator = IsLineBreak(terminator);
  if (!breakTerminator) header.push_back(kCr);
  take(std::string_view(header));

  // The body: runs of ordinary bytes pass whole; a terminator is followed
  // by LF (unless it is a line break itself); other line breaks go.
  static constexpr char kTerminatorEnd[] = {kLf};
  const char* p = input.data() + at;
  const char* const end = input.data() + input.size();
  const char* nextCr = FindByte(p, end, kCr);
  const char* nextLf = FindByte(p, end, kLf);
  const char* nextTerminator = breakTerminator ? end : FindByte(p, end, terminator);
  while (true) {
    const char* const special = std::min({nextCr, nextLf, nextTerminator});
    if (special != p) take(std::string_view(p, static_cast<std::size_t>(special - p)));
    if (special == end) break;
    if (*special == terminator) {
      take(std::string_view(special, 1));
      if (!breakTerminator) take(std::string_view(kTerminatorEnd, 1));
    }
    p = special + 1;
    if (nextCr < p) nextCr = FindByte(p, end, kCr);
    if (nextLf < p) nextLf = FindByte(p, end, kLf);
    if (nextTerminator < p) nextTerminator = FindByte(p, end, terminator);
  }
  return true;
}

// Writes the normalised text of a file through the crash-safe replace, a
// piece at a time, and only from the first byte that differs: a file that
// is already normalised is never rewritten.
class TNormalizedWriter {
 public:
  TNormalizedWriter(std::string_view input, const std::string& path) : input_(input), path_(path) {
    pending_.reserve(kPieceSize);
  }

  void Take(std::string_view piece) {
    pending_.append(piece);
    if (pending_.size() >= kPieceSize) Flush();
  }

  // Ends the text; false when the file can stay as it is (already
  // normalised, or a folder that refuses the new file).
  [[nodiscard]] bool Finish() {
    Flush();
    if (!started_ && written_ == input_.size()) return false;
    if (!started_ && !Start()) return false;
    if (!replacement_.Commit()) RaiseInOut("write", path_);
    return true;
  }

 private:
  static constexpr std::size_t kPieceSize = std::size_t{1} << 20;

  void Flush() {
    if (!started_) {
      // Still the same bytes as the file's own: nothing to write yet.
      if (input_.substr(written_, pending_.size()) == pending_) {
        written_ += pending_.size();
        pending_.clear();
        return;
      }
      if (!Start()) {
        refused_ = true;
        pending_.clear();
        return;
      }
    }
    if (!refused_ && !replacement_.Write(pending_)) RaiseInOut("write", path_);
    written_ += pending_.size();
    pending_.clear();
  }

  // Creates the new file and writes the unchanged beginning into it.
  [[nodiscard]] bool Start() {
    if (refused_) return false;
    if (!replacement_.Begin(path_)) {
      // A folder that refuses new files cannot take the rewrite either: the
      // file stays as it is.
      if (platform::GetLastOsError() == platform::kErrorAccessDenied) return false;
      RaiseInOut("write", path_);
    }
    started_ = true;
    if (!replacement_.Write(input_.data(), written_)) RaiseInOut("write", path_);
    return true;
  }

  std::string_view input_;
  const std::string& path_;
  platform::ReplacementFile replacement_;
  std::string pending_;
  std::size_t written_ = 0;  // normalised bytes handed on (or found unchanged)
  bool started_ = false;
  bool refused_ = false;
};

}  // namespace

bool NormalizeSegmentBytes(std::string_view input, std::string& output) {
  std::string result;
  result.reserve(input.size() + input.size() / 16 + 2);
  if (!NormalizeSegments(input, [&](std::string_view piece) { result.append(piece); })) return false;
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
  const platform::LargeBuffer bytes = ReadSegmentFile(path);
  const std::string_view input(bytes.Data(), bytes.Size());
  TNormalizedWriter writer(input, path);
  if (!NormalizeSegments(input, [&](std::string_view piece) { writer.Take(piece); })) return;
  (void)writer.Finish();
}

namespace {

// Hands each element of `line` to `add`, in order (the cut of
// SplitSegmentElements).
template <class Add>
void CutElements(std::string_view line, std::string_view separator, std::string_view terminator, Add add) {
  if (!separator.empty()) {
    for (std::size_t at = line.find(separator); at != std::string_view::npos; at = line.find(separator)) {
      add(line.substr(0, at));
      line.remove_prefix(at + separator.size());
    }
  }
  const std::size_t end = terminator.empty() ? std::string_view::npos : line.find(terminator);
  add(end != std::string_view::npos && end > 0 ? line.substr(0, end) : line);
}

}  // namespace

void SplitSegmentElements(std::string_view line, std::string_view separator, std::string_view terminator,
                          std::vector<std::string_view>& elements) {
  elements.clear();
  CutElements(line, separator, terminator, [&](std::string_view element) { elements.push_back(element); });
}

void SplitSegmentElements(std::string_view line, std::string_view separator, std::string_view terminator,
                          std::vector<std::string>& elements) {
  elements.clear();
  CutElements(line, separator, terminator, [&](std::string_view element) { elements.emplace_back(element); });
}

void SplitSegmentElements(std::string_view line, std::string_view separator, std::string_view terminator,
                          TStrings& elements) {
  elements.Clear();
  CutElements(line, separator, terminator, [&](std::string_view element) { elements.Add(std::string(element)); });
}

}  // namespace korvel
