#pragma once

// Table names given to create, rename and copy become file names inside
// the database directory. A name that holds a path separator, a drive
// colon or a parent reference would put the files somewhere else (on a
// server, outside the database the user may reach): such names are
// refused before anything touches a file. So is a name longer than the
// table name field: cut to fit, two long names would name one table.

#include <string>
#include <string_view>

#include "storage/engine/data_engine.h"

namespace korvel {

// True when the name, without the engine's data extension, fits
// kMaxTableNameLength (cursor/core/data_cursor.h): what the lock file's slot
// list, the directory's table list and a cursor keep.
bool TableNameFits(TDataEngine& engine, std::string_view name);

// Raises 11013 (access denied, naming the table and location) unless
// TableNameFits.
void CheckTableNameLength(TDataEngine& engine, std::string_view name, const std::string& location);

// True when the name stays inside its directory: no "/", "\", ":" and no
// "..".
bool IsPlainTableName(std::string_view name);

// Raises 11013 (access denied, naming the table and location) unless
// IsPlainTableName and TableNameFits.
void CheckTableName(TDataEngine& engine, std::string_view name, const std::string& location);

}  // namespace korvel
