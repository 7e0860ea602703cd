// The session's resolver: database names to directories, and the user's
// rights on them (database_resolver.h).

#include <string>

#include "foundation/error_codes.h"
#include "foundation/locale_collation.h"
#include "foundation/paths.h"
#include "storage/engine/engine_error.h"
#include "storage/session/data_session.h"

namespace korvel {

namespace {
constexpr std::string_view kMemoryDatabase = "Memory";
}  // namespace

// With a resolver the right is checked on the located name before the directory opens, so a
// refusal opens nothing. Without one the directory is opened first, because the local check works
// on a directory object.
TDataDirectory& TDataSession::OpenDatabase(std::string_view database, std::uint32_t right,
                                           std::uint8_t flag) {
  CheckKeepableName(Engine(), database, std::string());
  if (resolver_ != nullptr) {
    const TDatabasePlace place = resolver_->Locate(database);
    resolver_->CheckRight(place.Name, right);
    return OpenDirectory(place.Name, place.Path, true, false, flag);
  }
  // A remote session passes the name on as given and asks for no right here; CheckRight leaves
  // remote directories alone as well.
  if (IsRemote()) return OpenDirectory(database, "", false, false, flag);
  TDataDirectory& directory =
      IsMemoryDirectory(database)
          ? OpenDirectory(kMemoryDatabase, "", false, false, flag)
          : OpenDirectory("", RemoveTrailingBackslashes(database), false, false, flag);
  try {
    CheckRight(directory, right);
  } catch (...) {
    // Gives back the reference OpenDirectory took, since the caller never receives the directory
    // when the right is refused.
    CloseDirectory(&directory, true);
    throw;
  }
  return directory;
}

void TDataSession::CheckRight(TDataDirectory& directory, std::uint32_t right) {
  // kNoRightCheck lies outside the right kinds, so its mask is 0 and nothing is asked; rkUpdate
  // (2) gives mask 4 and goes on.
  if (RightMask(right) == 0 || directory.DirectoryRemote()) return;
  if (resolver_ != nullptr) {
    resolver_->CheckRight(directory.Name(), right);
    return;
  }
  // Starts as granted, so a check that leaves the flag untouched refuses nothing.
  bool granted = true;
  CheckUserRight(directory, right, granted);
  if (granted) return;
  // A handler that answers "no" without raising must still stop the work.
  TErrorContext context;
  context.DatabaseName = directory.GetLocation();
  Engine().RaiseDataEngineError(KORVEL_NOTSUFFTABLERIGHTS, context);
}

void TDataSession::CheckDatabaseRight(TDataDirectory& own, std::string_view database,
                                      std::uint32_t right) {
  CheckKeepableName(Engine(), database, own.GetLocation());
  if (IsDatabaseOf(own, database)) {
    CheckRight(own, right);
    return;
  }
  if (resolver_ == nullptr) return;
  // An unknown or unreadable name is refused as unknown before its right.
  const TDatabasePlace place = resolver_->Locate(database);
  resolver_->CheckRight(place.Name, right);
}

std::string TDataSession::DatabaseOfPath(std::string_view path) const {
  // Names stay names here: "Db\" becomes "Db". In a local session "C:\dir\" becomes the path
  // "C:\dir".
  if (resolver_ != nullptr || IsRemote()) return TrimBackslashes(path);
  if (IsMemoryDirectory(path)) return std::string(kMemoryDatabase);
  return RemoveTrailingBackslashes(path);
}

std::string TDataSession::DatabaseOf(const TDataDirectory& directory) const {
  if (resolver_ != nullptr || IsRemote()) return directory.Name();
  if (directory.IsMemory()) return std::string(kMemoryDatabase);
  return RemoveTrailingBackslashes(directory.Path());
}

bool TDataSession::IsDatabaseOf(const TDataDirectory& directory, std::string_view database) const {
  // DatabaseOf tells the same three cases apart as DatabaseOfPath, which is what makes the two
  // strings comparable.
  return database.empty() || CompareNames(database, DatabaseOf(directory)) == 0;
}

}  // namespace korvel
