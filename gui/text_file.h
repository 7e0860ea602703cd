#pragma once

// Whole-file reads and crash-safe whole-file writes for the GUI's text
// areas, on the platform layer's files.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/large_buffer.h"

namespace korvel {

// The bytes of a file; raises EFOpenError (memo.h) when it cannot be read
// or is larger than `maxSize`.
platform::LargeBuffer ReadWholeFile(const std::string& path, std::int64_t maxSize);

// Writes `bytes` under a fresh name beside `path`, flushes it and puts it in
// the place of `path` (platform ReplaceFile), keeping an existing file's
// permission bits. Raises EFCreateError or EWriteError; the file at `path`
// and the directory are then as they were.
void ReplaceWholeFile(const std::string& path, std::string_view bytes);
// The same with the bytes given piece by piece: `nextPiece` is called until
// it answers an empty piece (a large text need not be joined first).
void ReplaceWholeFile(const std::string& path, const std::function<std::string_view()>& nextPiece);

// A short text for a platform error number, as a message shows it.
std::string OsErrorText(std::uint32_t error);

}  // namespace korvel
