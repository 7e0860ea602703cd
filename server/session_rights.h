#pragma once
// Rights of a server session's user on a database: eleven bits, one per
// right kind. The rights are looked up in the configuration at every check,
// not copied at open, so an administrator's change reaches open sessions at
// their next request. "Memory" has every right; administrators have every
// right on configured databases. The right kinds themselves belong to the
// session's resolver (storage/session/database_resolver.h), which asks these
// rules through the engine session's handlers (server_callbacks.cpp).

#include <cstdint>
#include <string>

#include "storage/session/database_resolver.h"

namespace korvel {

class TConfiguration;

// The right a request code needs before any work, or kNoRightCheck (the
// data port's table says, request_routes.h).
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
