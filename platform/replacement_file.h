#pragma once

// A file that takes the place of another one safely: the new contents are
// written under a fresh name in the target's directory, flushed, and only
// then put in the target's place through ReplaceFile (platform/file.h). Until
// Commit succeeds the target is untouched; whatever fails, the temporary
// file is removed again, so a failed replacement leaves nothing behind.
//
// The temporary file takes the target's permission bits, so a rewritten
// file keeps its mode. Like every call of this layer, failures are reported
// by return value with the thread's last error set; nothing here throws.
//
// Invariants (CheckInvariants):
//  1. While a temporary file is open its name is known and lies in the
//     target's directory.
//  2. Once committed, no handle is open.

#include <cstddef>
#include <functional>
#include <string>

#include "platform/file.h"

namespace korvel::platform {

class ReplacementFile {
 public:
  ReplacementFile() = default;
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // Creates the temporary file for `target` (which need not exist yet).
  [[nodiscard]] bool Begin(const std::string& target);
  // Appends bytes to the temporary file.
  [[nodiscard]] bool Write(const void* data, std::size_t count);
  [[nodiscard]] bool Write(const std::string& bytes) { return Write(bytes.data(), bytes.size()); }
  // Flushes the temporary file and puts it in the target's place. On
  // failure the target is as it was and the temporary file is gone.
  [[nodiscard]] bool Commit();
  // Drops the temporary file (also done by the destructor when not
  // committed).
  void Discard();

  const std::string& TemporaryPath() const { return temporaryPath_; }
  void CheckInvariants() const;

 private:
  std::string target_;
  std::string temporaryPath_;
  FileHandle handle_ = kInvalidFileHandle;
  bool committed_ = false;
};

// For tests only: asked before each step of a replacement; answering true
// makes that step fail with a disk error. Null (the default) fails nothing.
enum class ReplacementStep { kCreate, kWrite, kFlush, kReplace };
using ReplacementFaultHook = std::function<bool(ReplacementStep step)>;
void SetReplacementFaultHookForTesting(ReplacementFaultHook hook);

}  // namespace korvel::platform
