#include "server/session_rights.h"

#include "foundation/error_codes.h"
#include "server/config_body.h"
#include "server/configuration.h"
#include "storage/engine/engine_error.h"
#include "storage/engine/request_codes.h"

namespace korvel {

std::uint32_t RightForRequest(std::uint16_t code) {
  switch (code) {
    case REQUEST_OPENCURSOR:
      return rkRead;
    case REQUEST_APPENDRECORD:
    case REQUEST_ADDRECORDBLOCK:
    case REQUEST_IMPORTTABLE:
    case REQUEST_LOADFROMSTREAM:
      return rkInsert;
    case REQUEST_MODIFYRECORD:
    case REQUEST_UPDATERECORDBLOCK:
      return rkUpdate;
    case REQUEST_DELETERECORD:
    case REQUEST_DELETERECORDBLOCK:
    case REQUEST_EMPTYTABLE:
      return rkDelete;
    case REQUEST_CREATETABLE:
    case REQUEST_COPYTABLE:
    case REQUEST_ADDPRIMARYINDEX:
    case REQUEST_ADDSECONDARYINDEX:
    case REQUEST_SAVERESULT:
      return rkCreate;
    case REQUEST_ALTERTABLE:
      return rkAlter;
    case REQUEST_DELETETABLE:
    case REQUEST_DELETEINDEX:
    case REQUEST_DELETEALLINDEXES:
      return rkDrop;
    case REQUEST_RENAMETABLE:
      return rkRename;
    case REQUEST_REPAIRTABLE:
    case REQUEST_UPGRADETABLE:
    case REQUEST_OPTIMIZETABLE:
      return rkMaintain;
    case REQUEST_BACKUP:
      return rkBackup;
    case REQUEST_BACKUPINFO:
    case REQUEST_RESTORE:
      return rkRestore;
    case REQUEST_LOCKTABLE:
    case REQUEST_LOCKSEMAPHORE:
      return kAnyWriteRight;
    default:
      return kNoRightCheck;
  }
}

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
  if ((rights & wanted) != 0) return;
  TErrorContext context;
  context.UserName = userName;
  context.DatabaseName = databaseName;
  throw EKORVELEngineError(KORVEL_REMOTENOTAUTH, context);
}

}  // namespace korvel
