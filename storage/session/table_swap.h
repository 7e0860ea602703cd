#pragma once

// The one way a rebuilt table takes the place of an existing one (optimise,
// copy onto an existing table, and later alter and restore): a table that
// was written completely under a name of its own in the same directory
// replaces the table of another name, or simply takes that name when no
// such table exists.
//
// Order, so that a failure or a crash never leaves a table that opens half
// old and half new:
//  1. The new files reach the disk (disk directories).
//  2. The old data file is moved aside first, then its index and BLOB
//     files: from the first move on, the name has no data file, and a table
//     without its data file never opens (nobody reads it or re-makes its
//     index from a foreign data file).
//  3. The new BLOB and index files move in, the new data file last.
//  4. Only then the old files are deleted, or take the backup extensions
//     (replacing older backups).
// A failure in 1-3 moves back whatever moved, in reverse order, and raises:
// the old table is whole again and the new one keeps its own name. A
// failure in 4 raises with the new table in place and the old files still
// under their aside name.
//
// Both tables must be closed or idle (an idle listed table is closed and
// unlisted first); a table with cursors or in a transaction raises 11013,
// as does a read-only directory. Remote directories have no files: 11280.

#include <functional>
#include <string>
#include <string_view>

#include "foundation/error_codes.h"

namespace korvel {

class TDataDirectory;

// Puts the table `newName` of the directory in the place of `tableName`.
// With keepBackup the old files stay under the backup extensions; else they
// are deleted.
void SwapTableIn(TDataDirectory& directory, std::string_view newName, std::string_view tableName,
                 bool keepBackup);

// For tests only: called before every file move of a swap (the moves that
// put files back included) with the full names; a code other than 0 makes
// that move fail with it. An empty function (the default) fails nothing.
using TableSwapMoveHook = std::function<ErrorCode(const std::string& from, const std::string& to)>;
void SetTableSwapMoveHookForTesting(TableSwapMoveHook hook);

}  // namespace korvel
