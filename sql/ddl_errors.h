#pragma once

// The two errors of the structure statements: preparation errors (11949)
// carry the place in the statement text and end with the statement's
// context ("... in ALTER TABLE SQL statement"), as every parse error does;
// execution errors (11950) carry their message alone.

#include <cstdint>
#include <string>
#include <string_view>

#include "sql/ddl_statement.h"

namespace korvel {

// "CREATE TABLE", "ALTER TABLE", ... "COMMIT".
std::string_view DdlKindText(SqlStatementKind kind);

[[noreturn]] void RaiseDdlError(SqlStatementKind kind, std::string_view message, const TTextPlace& place);
// "Expected <item> but instead found <found> in <kind> SQL statement".
[[noreturn]] void RaiseDdlExpected(SqlStatementKind kind, std::string_view item, std::string_view found,
                                   const TTextPlace& place);
class TDataDirectory;
// The database's location goes with the message.
[[noreturn]] void RaiseDdlExecError(const TDataDirectory& directory, std::string_view message);

}  // namespace korvel
