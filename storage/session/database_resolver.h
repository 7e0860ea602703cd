#pragma once
// Names, rights and places: the one way a database name given by a
// statement, a request or a component becomes a directory of a session,
// with the user's right on it checked. Nothing else turns a name into a
// path or asks for a right.
//
// A local session reads names as paths of its own machine: "Memory" is the
// in-memory database, an empty name the current directory, anything else a
// directory path; its right-check handler, when one is installed, is asked.
// A session a server runs for a client (TDataSession::IsServerClientSession)
// reads names as database names only: its database-path handler places a
// name (the server's: a configured database the user may read, or the
// session's own "Memory"; else 11294), and its rights and right-check
// handlers give the user's rights on it (a missing right: 11288). Without
// a path handler such a session places no name but its own directory's.
//
// Invariants (checked by the tests of both kinds of session):
//  1. A directory comes back only after the right asked for was granted
//     on its database; a refusal opens and touches nothing.
//  2. A session a server runs never takes a name as a path: a name its
//     server does not place is refused as unknown.
//  3. No name holding a byte below 0x20 (NUL among them), or longer than
//     255 bytes, is placed: it is refused, never cut.

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel {

class TDataEngine;
class TDataDirectory;
class TDataSession;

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

// The directory of a database (one more reference; CloseDirectory gives it
// back), after the right was checked (see the top of this file).
TDataDirectory& OpenDatabase(TDataSession& session, std::string_view database, std::uint32_t right,
                             std::uint8_t flag);

// A database a caller names and places itself (a database component: its
// name and its directory). A local session opens the directory at `path`
// under that name ("Memory" by any spelling: the in-memory database) after
// the right was checked; a session a server runs and a remote one take the
// name alone, as OpenDatabase does: a path is not theirs to give.
TDataDirectory& OpenDatabaseAt(TDataSession& session, std::string_view name, std::string_view path,
                               std::uint32_t right, std::uint8_t flag);

// Raises unless the session's user holds the right on the directory's
// database: the right-check handler's error (a server's: 11288), or 10498
// when it says no without one. Remote directories are the server's to
// check.
void CheckRight(TDataSession& session, TDataDirectory& directory, std::uint32_t right);

// The same for a database named beside `own` (the directory a statement or
// request runs on), without opening it: own's check when the name is own's
// database; in a session a server runs the name is placed first (11294).
void CheckDatabaseRight(TDataSession& session, TDataDirectory& own, std::string_view database,
                        std::uint32_t right);

// The database a path part of a table name stands for ("Db\\" or
// "C:\\dir\\"): in a session a server runs the name with its backslashes
// trimmed; locally "Memory" or the path without trailing backslashes.
std::string DatabaseOfPath(const TDataSession& session, std::string_view path);

// The name statements give the directory's database by.
std::string DatabaseOf(const TDataSession& session, const TDataDirectory& directory);

// True when the name stands for the directory's database (or is empty).
bool IsDatabaseOf(const TDataSession& session, const TDataDirectory& directory,
                  std::string_view database);

}  // namespace korvel
