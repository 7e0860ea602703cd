#pragma once
// Rights of a server session's user on a database: eleven bits, one per
// right kind. The rights are looked up in the configuration at every check,
// not copied at open, so an administrator's change reaches open sessions at
// their next request. "Memory" has every right; administrators have every
// right on configured databases. TSessionResolver is the session's resolver
// for the engine session a server runs for one client.

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/session/database_resolver.h"

namespace korvel {

class TConfiguration;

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

// The resolver of a data session (database_resolver.h): configured
// databases the user may read, the session's own "Memory" directory, the
// user's rights looked up at each check.
class TSessionResolver : public IDatabaseResolver {
 public:
  // `userName` is read at each call (it changes at login).
  TSessionResolver(const TConfiguration& configuration, const std::string& userName,
                   std::string memoryPath)
      : configuration_(configuration), userName_(userName), memoryPath_(std::move(memoryPath)) {}
  TDatabasePlace Locate(std::string_view database) const override;
  void CheckRight(std::string_view database, std::uint32_t right) const override;
  std::uint32_t Rights(std::string_view database) const override;

 private:
  const TConfiguration& configuration_;
  const std::string& userName_;
  std::string memoryPath_;
};

}  // namespace korvel
