#pragma once

// What the file layer did since the process started, counted exactly where
// a clock would only guess: the calls that force data to the disk
// (fdatasync and fsync of files and directories), the opens of files by
// CreateFile, and the byte-range lock requests (LockFile and LockFileOver,
// granted or not). Tests read them to show what a piece of work pays for
// durability, for reaching its files and for its locks.

#include <cstdint>

namespace korvel::platform {

std::uint64_t SyncCallCount();
std::uint64_t FileOpenCount();
std::uint64_t LockCallCount();

}  // namespace korvel::platform
