#pragma once

// Table names given to create, rename and copy become file names inside
// the database directory. A name that holds a path separator, a drive
// colon or a parent reference would put the files somewhere else (on a
// server, outside the database the user may reach): such names are
// refused before anything touches a file.

#include <string>
#include <string_view>

#include "storage/engine/data_engine.h"

namespace korvel {

// True when the name stays inside its directory and is kept whole: no "/",
// "\", ":", no "..", no byte below 0x20 (a NUL would cut it at the file
// layer) and no longer than a table name may be (kMaxTableNameLength).
bool IsPlainTableName(std::string_view name);

// Raises 11013 (access denied, naming the table and location) unless
// IsPlainTableName.
void CheckTableName(TDataEngine& engine, std::string_view name, const std::string& location);

}  // namespace korvel
