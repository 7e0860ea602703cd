/*
 * Works out a user's rights on a database and raises an error when a wanted right is missing. The
 * check goes through the same lookup, so "Memory" is answered before the configuration is asked in
 * both.
 */
#include "server/session_rights.h"

#include "foundation/error_codes.h"
#include "server/config_body.h"
#include "server/configuration.h"
#include "storage/engine/engine_error.h"

namespace korvel {

bool IsMemoryDatabase(const std::string& name) { return SameConfigName(name, "Memory"); }

std::uint32_t DatabaseRightsOf(const TConfiguration& configuration, const std::string& userName,
                               const std::string& databaseName) {
  if (IsMemoryDatabase(databaseName)) return TConfiguration::GetAllRights();
  return configuration.GetDatabaseRights(userName, databaseName);
}

void CheckDatabaseRight(const TConfiguration& configuration, const std::string& userName,
                        const std::string& databaseName, std::uint32_t right) {
  const std::uint32_t wanted = RightMask(right);
  if (wanted == 0) return;
  const std::uint32_t rights = DatabaseRightsOf(configuration, userName, databaseName);
  // One shared bit is enough: kAnyWriteRight covers bits 1 to 3 (mask 14), so rights of 5 leave 4
  // and pass, while rights of 1 leave 0 and raise.
  if ((rights & wanted) != 0) return;
  TErrorContext context;
  context.UserName = userName;
  context.DatabaseName = databaseName;
  throw EKORVELEngineError(KORVEL_REMOTENOTAUTH, context);
}

}  // namespace korvel
