#pragma once

// The byte layout of a database directory's lock file (docs/formats/
// lock-file.md), little-endian:
//
//   0  int32  change counter: 1 more at each write (2147483647 -> 1);
//              a new file holds 1
//   4  int32  L: the bytes from offset 4 to the end of the entries,
//              = 4 + sum over entries of (1 + name length)
//   8  L - 4  entries in slot order: a length byte, then the table name
//
// The slot of a table is the 1-based position of its entry. Entries are
// only appended, so a slot keeps its number for the life of the file.
// Bytes past 4 + L are not part of the file's contents: an append that
// crashed before its header write leaves them there, and the next append
// writes over them.
//
// Everything read is bounded before use: L from 4 to kMaxLockFileLength and
// within the file, each entry within L, at most 4096 entries, no empty or
// duplicate name.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvel {

inline constexpr std::int64_t kLockFileCounterOffset = 0;
inline constexpr std::int64_t kLockFileLengthOffset = 4;
inline constexpr std::int64_t kLockFileHeaderSize = 8;
inline constexpr std::int64_t kLockFileEntriesOffset = 8;
inline constexpr std::int32_t kMaxLockFileEntries = 4096;
inline constexpr std::int32_t kMaxLockFileLength = 4 + kMaxLockFileEntries * 256;
inline constexpr std::size_t kMaxLockFileName = 255;

// The entry bytes of the names (each cut to 255 characters).
std::vector<std::uint8_t> EncodeLockFileEntries(const std::vector<std::string>& names);
// A whole file: header with the counter and L, then the entries.
std::vector<std::uint8_t> BuildLockFile(std::int32_t counter, const std::vector<std::string>& names);

// Whether a length L read from a file of fileSize bytes can be trusted.
[[nodiscard]] bool ValidLockFileLength(std::int32_t length, std::int64_t fileSize);
// Walks the L - 4 entry bytes into names; false on an entry past the end,
// an empty name, a name seen before (CompareNames) or more than 4096
// entries.
[[nodiscard]] bool ParseLockFileEntries(std::span<const std::uint8_t> entries,
                                        std::vector<std::string>& names);

}  // namespace korvel
