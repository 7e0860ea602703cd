#pragma once
// Names, rights and places: how a database name given by a statement, a
// request or a component becomes a directory, and which right its user
// holds there. The session (TDataSession) owns the one resolver every caller
// goes through (OpenDatabase, CheckRight, CheckDatabaseRight,
// DatabaseOfPath); a local session resolves names as paths of its own
// machine ("Memory" the in-memory database, empty the current directory),
// and a session a server runs for a client is given an IDatabaseResolver
// that knows the configured databases, the user's rights on each and the
// session's own in-memory directory.
//
// Invariants (of a resolver's answers, checked by its tests):
//  1. Locate either raises or gives a place whose name is not empty and
//     whose path ends with a separator.
//  2. A right the user lacks is refused by CheckRight before any file of
//     the database is touched; rights above kRightKinds pass.
//  3. No name holding a byte below 0x20 (NUL among them) is located: it is
//     refused, never cut.

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel {

class TDataEngine;

// One bit per right kind in a user's rights set on a database.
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

// The bits a right asks for (0 for kinds that need none).
std::uint32_t RightMask(std::uint32_t right);

// True when every byte of the name can stand in a file name: none below
// 0x20 (a NUL would cut the name at the file layer) and at most 255 bytes.
bool IsKeepableName(std::string_view name);

// Raises 11013 naming the name and the location unless IsKeepableName.
void CheckKeepableName(TDataEngine& engine, std::string_view name, const std::string& location);

// Where a database lives: the name its directory is opened under and the
// directory's path (with a trailing separator).
struct TDatabasePlace {
  std::string Name;
  std::string Path;
};

// The server side of the session's resolver (see the top of this file).
class IDatabaseResolver {
 public:
  virtual ~IDatabaseResolver() = default;
  // The place of a database the user may read; raises the unknown-database
  // error for any other name (unconfigured, unreadable, path-like, bad
  // bytes).
  virtual TDatabasePlace Locate(std::string_view database) const = 0;
  // Raises the missing-right error unless the user holds the right on the
  // database.
  virtual void CheckRight(std::string_view database, std::uint32_t right) const = 0;
  // The user's rights set on the database.
  virtual std::uint32_t Rights(std::string_view database) const = 0;
};

}  // namespace korvel
