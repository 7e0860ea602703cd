#include "storage/session/database_resolver.h"

#include <algorithm>

#include "foundation/error_codes.h"
#include "foundation/locale_collation.h"
#include "foundation/paths.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"

namespace korvel {

namespace {

constexpr std::string_view kMemoryDatabase = "Memory";

bool Unkeepable(char c) { return static_cast<unsigned char>(c) < 0x20; }

// A remote session's names go to its server, which places them and checks
// the user's rights: the question here is only "is the server elsewhere".
bool ServerPlacesNames(const TDataSession& session) { return session.IsRemote(); }

// Names are database names, never paths: a server's session for a client,
// or a remote one (its server places them).
bool ByName(const TDataSession& session) {
  return ServerPlacesNames(session) || session.IsServerClientSession();
}

[[noreturn]] void RaiseUnknown(TDataSession& session, std::string_view database) {
  TErrorContext context;
  context.DatabaseName = std::string(database.substr(0, 255));
  session.Engine().RaiseDataEngineError(KORVEL_REMOTENODB, context);
}

// A server's session: the user's rights on the named database.
void CheckNamedRight(TDataSession& session, const std::string& database, std::uint32_t right) {
  const std::uint32_t wanted = RightMask(right);
  if (wanted == 0) return;
  // A session without a rights handler (one a host runs for itself) is
  // refused nothing.
  std::uint32_t rights = ~0u;
  session.GetUserDatabaseRights(database, rights);
  if ((rights & wanted) != 0) return;
  TErrorContext context;
  context.DatabaseName = database;
  session.Engine().RaiseDataEngineError(KORVEL_REMOTENOTAUTH, context);
}

// A server's session: the configured place of a name (11294 without one).
std::string PlaceOf(TDataSession& session, std::string_view database) {
  std::string path;
  if (IsKeepableName(database) && !database.empty()) session.GetDatabasePath(std::string(database), path);
  if (path.empty()) RaiseUnknown(session, database);
  return path;
}

// A local session's directory, given back again when the right is refused.
TDataDirectory& OpenChecked(TDataSession& session, std::string_view name, std::string_view path,
                            std::uint32_t right, std::uint8_t flag) {
  TDataDirectory& directory = session.OpenDirectory(name, path, false, false, flag);
  try {
    CheckRight(session, directory, right);
  } catch (...) {
    session.CloseDirectory(&directory, true);
    throw;
  }
  return directory;
}

}  // namespace

std::uint32_t RightMask(std::uint32_t right) {
  if (right == kAnyWriteRight) return (1u << rkInsert) | (1u << rkUpdate) | (1u << rkDelete);
  return right < kRightKinds ? 1u << right : 0u;
}

bool IsKeepableName(std::string_view name) {
  return name.size() <= 255 && std::none_of(name.begin(), name.end(), Unkeepable);
}

void CheckKeepableName(TDataEngine& engine, std::string_view name, const std::string& location) {
  if (IsKeepableName(name)) return;
  TErrorContext context;
  // The name as far as it can be shown: up to its first unkeepable byte.
  const auto bad = std::find_if(name.begin(), name.end(), Unkeepable);
  context.TableName = std::string(name.begin(), bad).substr(0, 255);
  context.DatabaseName = location;
  engine.RaiseDataEngineError(KORVEL_OSEACCES, context);
}

TDataDirectory& OpenDatabase(TDataSession& session, std::string_view database, std::uint32_t right,
                             std::uint8_t flag) {
  CheckKeepableName(session.Engine(), database, std::string());
  if (ServerPlacesNames(session)) return session.OpenDirectory(database, "", false, false, flag);
  if (session.IsServerClientSession()) {
    const std::string path = PlaceOf(session, database);
    const std::string name = IsMemoryDirectory(database) ? std::string(kMemoryDatabase)
                                                         : std::string(database);
    CheckNamedRight(session, name, right);
    return session.OpenDirectory(name, path, true, false, flag);
  }
  if (IsMemoryDirectory(database)) return OpenChecked(session, kMemoryDatabase, "", right, flag);
  return OpenChecked(session, "", RemoveTrailingBackslashes(database), right, flag);
}

TDataDirectory& OpenDatabaseAt(TDataSession& session, std::string_view name, std::string_view path,
                               std::uint32_t right, std::uint8_t flag) {
  if (ByName(session) || IsMemoryDirectory(name)) {
    return OpenDatabase(session, name, right, flag);
  }
  CheckKeepableName(session.Engine(), name, std::string());
  CheckKeepableName(session.Engine(), path, std::string());
  return OpenChecked(session, name, path, right, flag);
}

void CheckRight(TDataSession& session, TDataDirectory& directory, std::uint32_t right) {
  if (RightMask(right) == 0 || directory.DirectoryRemote()) return;
  // The right-check handler decides: a server's raises 11288 itself.
  bool granted = true;
  session.CheckUserRight(directory, right, granted);
  if (granted) return;
  // A handler that answers "no" without raising must still stop the work.
  TErrorContext context;
  context.DatabaseName = directory.GetLocation();
  session.Engine().RaiseDataEngineError(KORVEL_NOTSUFFTABLERIGHTS, context);
}

void CheckDatabaseRight(TDataSession& session, TDataDirectory& own, std::string_view database,
                        std::uint32_t right) {
  CheckKeepableName(session.Engine(), database, own.GetLocation());
  if (IsDatabaseOf(session, own, database)) {
    CheckRight(session, own, right);
    return;
  }
  if (!session.IsServerClientSession()) return;
  // An unknown or unreadable name is refused as unknown before its right.
  (void)PlaceOf(session, database);
  CheckNamedRight(session, IsMemoryDirectory(database) ? std::string(kMemoryDatabase)
                                                       : std::string(database),
                  right);
}

std::string DatabaseOfPath(const TDataSession& session, std::string_view path) {
  if (ByName(session)) return TrimBackslashes(path);
  if (IsMemoryDirectory(path)) return std::string(kMemoryDatabase);
  return RemoveTrailingBackslashes(path);
}

std::string DatabaseOf(const TDataSession& session, const TDataDirectory& directory) {
  if (ByName(session)) return directory.Name();
  if (directory.IsMemory()) return std::string(kMemoryDatabase);
  return RemoveTrailingBackslashes(directory.Path());
}

bool IsDatabaseOf(const TDataSession& session, const TDataDirectory& directory,
                  std::string_view database) {
  return database.empty() || CompareNames(database, DatabaseOf(session, directory)) == 0;
}

}  // namespace korvel
