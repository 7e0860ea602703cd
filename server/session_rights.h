#pragma once
// Rights of a server session's user on a database: eleven bits, one per
// right kind. The rights are looked up in the configuration at every check,
// not copied at open, so an administrator's change reaches open sessions at
// their next request. "Memory" has every right; administrators have every
// right on configured databases.

#include <cstdint>
#include <string>

namespace korvel {

class TConfiguration;

enum TRightKind : std::uint32_t {
  rkRead = 0,
  rkInsert = 1,
  rkUpdate = 2,
  rkDelete = 3,
  rkCreate = 4,
  rkAlter = 5,
  rkDrop = 6,
  rkRename = 7,
  rkMaintain = 8,
  rkBackup = 9,
  rkRestore = 10,
};
inline constexpr std::uint32_t kRightKinds = 11;
inline constexpr std::uint32_t kNoRightCheck = 0xFFFFFFFFu;
// Any of insert, update or delete: locks that keep writers out.
inline constexpr std::uint32_t kAnyWriteRight = 0xFFFFFFFEu;

// The right a request code needs before any work, or kNoRightCheck.
std::uint32_t RightForRequest(std::uint16_t code);

bool IsMemoryDatabase(const std::string& name);

// The user's rights on a database: all for "Memory", else the
// configuration's (all for administrators, else the entry, else none).
std::uint32_t DatabaseRightsOf(const TConfiguration& configuration, const std::string& userName,
                               const std::string& databaseName);

// Raises 11288 naming the database and the user when the right's bit is
// clear (kAnyWriteRight: when bits 1, 2 and 3 are all clear); other kinds
// above 10 pass.
void CheckDatabaseRight(const TConfiguration& configuration, const std::string& userName,
                        const std::string& databaseName, std::uint32_t right);

}  // namespace korvel
