/*
 * Turns table names into the bytes of a lock file and back, without touching a file itself.
 * BuildLockFile puts the header before the bytes from EncodeLockFileEntries. On reading, the
 * stored length has to pass ValidLockFileLength before it is used to pick out the entries for
 * ParseLockFileEntries. The functions share no state.
 */
#include "storage/session/lock_file.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "foundation/locale_collation.h"
#include "storage/format/little_endian.h"

namespace korvel {

std::vector<std::uint8_t> EncodeLockFileEntries(const std::vector<std::string>& names) {
  std::vector<std::uint8_t> bytes;
  for (const std::string& name : names) {
    // The length must fit one byte: a 300-byte name is stored as its first 255.
    const std::size_t length = std::min(name.size(), kMaxLockFileName);
    bytes.push_back(static_cast<std::uint8_t>(length));
    bytes.insert(bytes.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(length));
  }
  return bytes;
}

std::vector<std::uint8_t> BuildLockFile(std::int32_t counter,
                                        const std::vector<std::string>& names) {
  const std::vector<std::uint8_t> entries = EncodeLockFileEntries(names);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kLockFileHeaderSize) + entries.size());
  le::Store32(bytes.data(), static_cast<std::uint32_t>(counter));
  // The length counts its own four bytes: "ab" and "cde" take 3 + 4 entry bytes, giving 11 in a
  // 15-byte file.
  le::Store32(bytes.data() + 4, static_cast<std::uint32_t>(4 + entries.size()));
  std::copy(entries.begin(), entries.end(), bytes.begin() + kLockFileHeaderSize);
  return bytes;
}

bool ValidLockFileLength(std::int32_t length, std::int64_t fileSize) {
  return length >= 4 && length <= kMaxLockFileLength &&
         kLockFileLengthOffset + static_cast<std::int64_t>(length) <= fileSize;
}

bool ParseLockFileEntries(std::span<const std::uint8_t> entries, std::vector<std::string>& names) {
  names.clear();
  auto less = [](const std::string& a, const std::string& b) { return CompareNames(a, b) < 0; };
  std::set<std::string, decltype(less)> seen(less);
  std::size_t pos = 0;
  while (pos < entries.size()) {
    const std::size_t length = entries[pos];
    // Cannot wrap, as pos is below the size here.
    if (length == 0 || length > entries.size() - pos - 1) return false;
    if (names.size() >= static_cast<std::size_t>(kMaxLockFileEntries)) return false;
    std::string name(reinterpret_cast<const char*>(entries.data() + pos + 1), length);
    // On failure, names keeps the entries read so far.
    if (!seen.insert(name).second) return false;
    names.push_back(std::move(name));
    pos += 1 + length;
  }
  return true;
}

}  // namespace korvel
