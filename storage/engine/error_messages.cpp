/*
 * Turns numeric engine error codes and server request codes into readable text, using two constant
 * tables that are searched by binary search. For an error, the matching row supplies a message
 * template and a list naming which context values fill its placeholders; the builder walks the
 * template once, asks one of two helpers for a text or a number, and cuts the result to a maximum
 * length. Names come straight from the same rows. A code without a row is an ordinary case,
 * answered with the unknown-error text, false or an empty string. Nothing here changes shared
 * state, so the calls can come in any order.
 */
#include "storage/engine/error_messages.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace korvel {
namespace {

// The context value that fills one placeholder.
enum class F : std::uint8_t {
  // The values from here to EventName are looked up by TextArg, so they belong to "%s"
  // placeholders. This first one has the value 0, which is also what the unused slots of a row's
  // args hold.
  ServerAddress,
  UserName,
  DatabaseName,
  TableName,
  FieldName,
  IndexName,
  DetailText,
  ProcedureName,
  EventName,
  // The last three values are looked up by NumberArg and belong to "%u" placeholders. A filler
  // paired with the wrong letter raises no error: under "%s" these give empty text, and a text
  // filler under "%u" prints 0.
  ErrorLine,
  ErrorColumn,
  OsErrorCode,
};

// One code with its name and message template. The name and the text may be missing independently:
// 11284 has a name but no text, 11299 has a text but no name, so both pointers need a null check
// before use. They point to string literals and are never freed.
struct ErrorRow {
  // The search key. Codes must be unique and ascending across the table, because FindErrorRow
  // relies on that order; a row added out of place could go unfound, and could hide its neighbours
  // too.
  ErrorCode code;
  const char* name;       // nullptr: the code has no name
  const char* text;       // nullptr: the code has no message of its own
  // Entry n fills the n-th placeholder of the text, whichever letter that placeholder has. For
  // 9729 the text names the index before the table, so the list is IndexName, TableName. Four is
  // the most a row can hold.
  std::array<F, 4> args;  // placeholder fillers, in order
  // Marks where the used part of args ends. It is needed because empty slots are zero and zero is
  // a real filler, ServerAddress, so the array alone can't show how many entries count.
  std::uint8_t argCount;
};

// Sorted by code.
constexpr ErrorRow kErrorRows[] = {
    {0, "KORVEL_NONE", nullptr, {}, 0},
    {8705, "KORVEL_BOF", "Beginning of table '%s' unexpectedly encountered", {F::TableName}, 1},
    {8706, "KORVEL_EOF", "End of table '%s' unexpectedly encountered", {F::TableName}, 1},
    {8708, "KORVEL_KEYORRECDELETED", "Record has been changed or deleted by another user, session, or table cursor in the table '%s'", {F::TableName}, 1},
    {8709, "KORVEL_NOCURRREC", "No current record in the table '%s'", {F::TableName}, 1},
    {8710, "KORVEL_RECNOTFOUND", "Record not found in the table '%s'", {F::TableName}, 1},
    {8711, "KORVEL_ENDOFBLOB", "End of BLOB field in the table '%s' reached prematurely", {F::TableName}, 1},
    {8961, "KORVEL_HEADERCORRUPT", "Header information corrupt in the table '%s'", {F::TableName}, 1},
    {8962, "KORVEL_FILECORRUPT", "Data record buffers corrupt in the table '%s'", {F::TableName}, 1},
    {8963, "KORVEL_MEMOCORRUPT", "BLOB block buffers corrupt in the table '%s'", {F::TableName}, 1},
    {8965, "KORVEL_INDEXCORRUPT", "Index page buffers corrupt in the table '%s'", {F::TableName}, 1},
    {9217, "KORVEL_READERR", "Error reading from the table or backup file '%s'", {F::TableName}, 1},
    {9218, "KORVEL_WRITEERR", "Error writing to the table or backup file '%s'", {F::TableName}, 1},
    {9477, "KORVEL_RECTOOBIG", "Maximum record size exceeded in the table '%s'", {F::TableName}, 1},
    {9479, "KORVEL_TABLEFULL", "The table '%s' is full and cannot contain any more data", {F::TableName}, 1},
    {9480, "KORVEL_DATABASEFULL", "The database '%s' is full and cannot contain any more tables", {F::DatabaseName}, 1},
    {9482, "KORVEL_INTERNALLIMIT", "Too many filters defined for the table '%s'", {F::TableName}, 1},
    {9487, "KORVEL_INDEXLIMIT", "Maximum or minimum limits on the index page size, the number of indexes, or the number of fields in an index exceeded in the table '%s'", {F::TableName}, 1},
    {9492, "KORVEL_FLDLIMIT", "Maximum or minimum limits on number of fields exceeded in the table '%s'", {F::TableName}, 1},
    {9494, "KORVEL_OPENBLOBLIMIT", "Too many BLOBs opened in the table '%s'", {F::TableName}, 1},
    {9498, "KORVEL_BLOBLIMIT", "Too many BLOB fields or invalid BLOB block size specified for the table '%s'", {F::TableName}, 1},
    {9729, "KORVEL_KEYVIOL", "Duplicate key found in the index '%s' of the table '%s'", {F::IndexName, F::TableName}, 2},
    {9730, "KORVEL_MINVALERR", "The value for the field '%s' in the table '%s' is below the minimum allowable value", {F::FieldName, F::TableName}, 2},
    {9731, "KORVEL_MAXVALERR", "The value for the field '%s' in the table '%s' is above the maximum allowable value", {F::FieldName, F::TableName}, 2},
    {9732, "KORVEL_REQDERR", "A value must be provided for the field '%s' in the table '%s'", {F::FieldName, F::TableName}, 2},
    {9985, "KORVEL_OUTOFRANGE", "Invalid field number or name '%s' specified for the table '%s'", {F::FieldName, F::TableName}, 2},
    {9993, "KORVEL_PRIMARYKEYREDEFINE", "A primary index is already defined for the table '%s' and cannot be added again", {F::TableName}, 1},
    {9998, "KORVEL_INVALIDBLOBOFFSET", "Invalid BLOB offset into the table '%s' specified", {F::TableName}, 1},
    {10000, "KORVEL_INVALIDFLDTYPE", "Invalid field definition specified for the field '%s' in the table '%s'", {F::FieldName, F::TableName}, 2},
    {10006, "KORVEL_INVALIDVCHKSTRUCT", "Invalid default expression or min/max constraint specified for the field '%s' in the table '%s'", {F::FieldName, F::TableName}, 2},
    {10010, "KORVEL_INDEXNAMEREQUIRED", "The secondary index name is missing or not specified for the table '%s'", {F::TableName}, 1},
    {10015, "KORVEL_INVALIDPASSWORD", "Password provided for the table '%s' is invalid", {F::TableName}, 1},
    {10022, "KORVEL_INVALIDINDEXNAME", "Invalid secondary index name '%s' specified for the table '%s'", {F::IndexName, F::TableName}, 2},
    {10023, "KORVEL_INVALIDIDXDESC", "Invalid field number '%s' specified in the index '%s' for the table '%s'", {F::FieldName, F::IndexName, F::TableName}, 3},
    {10026, "KORVEL_INVALIDKEY", "Invalid key size specified in the index '%s' for the table '%s'", {F::IndexName, F::TableName}, 2},
    {10027, "KORVEL_INDEXEXISTS", "The secondary index '%s' already exists for the table '%s'", {F::IndexName, F::TableName}, 2},
    {10029, "KORVEL_INVALIDBLOBLEN", "Invalid BLOB length in the table '%s'", {F::TableName}, 1},
    {10030, "KORVEL_INVALIDBLOBHANDLE", "Invalid BLOB handle for the table '%s' specified", {F::TableName}, 1},
    {10031, "KORVEL_TABLEOPEN", "The table '%s' is already in use", {F::TableName}, 1},
    {10038, "KORVEL_INVALIDFIELDNAME", "Invalid or duplicate field name '%s' specified for the table '%s'", {F::FieldName, F::TableName}, 2},
    {10050, "KORVEL_NOSUCHFILTER", "Invalid filter handle specified for the table '%s'", {F::TableName}, 1},
    {10051, "KORVEL_INVALIDFILTER", "Filter error for the table '%s' - %s at line %u, column %u", {F::TableName, F::DetailText, F::ErrorLine, F::ErrorColumn}, 4},
    {10221, "KORVEL_LOCKREADLOCK", "Cannot read lock the lock file for the database '%s'", {F::DatabaseName}, 1},
    {10222, "KORVEL_LOCKREADUNLOCK", "Cannot read unlock the lock file for the database '%s'", {F::DatabaseName}, 1},
    {10223, "KORVEL_LOCKWRITELOCK", "Cannot write lock the lock file for the database '%s'", {F::DatabaseName}, 1},
    {10224, "KORVEL_LOCKWRITEUNLOCK", "Cannot write unlock the lock file for the database '%s'", {F::DatabaseName}, 1},
    {10225, "KORVEL_READLOCK", "Cannot read lock the table '%s'", {F::TableName}, 1},
    {10226, "KORVEL_READUNLOCK", "Cannot read unlock the table '%s'", {F::TableName}, 1},
    {10227, "KORVEL_WRITELOCK", "Cannot write lock the table '%s'", {F::TableName}, 1},
    {10228, "KORVEL_WRITEUNLOCK", "Cannot write unlock the table '%s'", {F::TableName}, 1},
    {10229, "KORVEL_TRANSLOCK", "Transaction cannot lock the database '%s'", {F::DatabaseName}, 1},
    {10230, "KORVEL_TRANSUNLOCK", "Transaction cannot unlock the database '%s'", {F::DatabaseName}, 1},
    {10241, "KORVEL_LOCKED", "Cannot lock the table '%s'", {F::TableName}, 1},
    {10242, "KORVEL_UNLOCKFAILED", "Cannot unlock the table or record in the table '%s'", {F::TableName}, 1},
    {10253, "KORVEL_NEEDEXCLACCESS", "The table '%s' must be opened exclusively", {F::TableName}, 1},
    {10258, "KORVEL_RECLOCKFAILED", "Cannot lock record in the table '%s'", {F::TableName}, 1},
    {10498, "KORVEL_NOTSUFFTABLERIGHTS", "Insufficient rights to the table '%s', a password is required", {F::TableName}, 1},
    {10753, "KORVEL_NOTABLOB", "Invalid BLOB field '%s' specified for the table '%s'", {F::FieldName, F::TableName}, 2},
    {11010, "KORVEL_OSENOENT", "Table or backup file '%s' does not exist", {F::TableName}, 1},
    {11012, "KORVEL_OSEMFILE", "Too many operating system files open while attempting to open the table '%s'", {F::TableName}, 1},
    {11013, "KORVEL_OSEACCES", "Access denied to table or backup file '%s'", {F::TableName}, 1},
    {11014, "KORVEL_OSEBADF", "Invalid operating system file handle for the table '%s'", {F::TableName}, 1},
    {11016, "KORVEL_OSENOMEM", "There is insufficient operating system memory available for the current operation", {}, 0},
    {11023, "KORVEL_OSENODEV", "Access denied to logical operating system device for the table '%s'", {F::TableName}, 1},
    {11025, "KORVEL_OSENOTSAM", "The table or backup file '%s' has been moved", {F::TableName}, 1},
    {11047, "KORVEL_OSUNKNOWN", "An unknown operating system error %u occurred with the table or backup file '%s'", {F::OsErrorCode, F::TableName}, 2},
    {11276, "KORVEL_REMOTECOMMLOST", "The connection to the database server at '%s' has been lost", {F::ServerAddress}, 1},
    {11277, "KORVEL_REMOTEENCRYPTREQ", "The database server at '%s' requires an encrypted connection", {F::ServerAddress}, 1},
    {11279, "KORVEL_REMOTEUNKNOWN", "An unknown error ('%s') occurred with the connection to the database server at '%s', please check the server log", {F::DetailText, F::ServerAddress}, 2},
    {11280, "KORVEL_REMOTECONNECT", "A connection to the database server at '%s' cannot be established", {F::ServerAddress}, 1},
    {11281, "KORVEL_REMOTENOLOGIN", "A connection to the database server at '%s' cannot be established, the server is not accepting new logins", {F::ServerAddress}, 1},
    {11282, "KORVEL_REMOTEMAXCONNECT", "A connection to the database server at '%s' cannot be established, the maximum number of server or user connections has been reached", {F::ServerAddress}, 1},
    {11283, "KORVEL_REMOTEADDRESSBLOCK", "A connection to the database server at '%s' cannot be established, the client address is blocked", {F::ServerAddress}, 1},
    {11284, "KORVEL_REMOTECALLBACK", nullptr, {}, 0},
    {11285, "KORVEL_REMOTECALLBACKERR", "A server callback error occurred for the database server at '%s'", {F::ServerAddress}, 1},
    {11286, "KORVEL_REMOTEVERSION", "A call to the database server at '%s' failed, the client engine version does not match the server", {F::ServerAddress}, 1},
    {11287, "KORVEL_REMOTEINVLOGIN", "A connection to the database server at '%s' cannot be established, the login information provided is invalid", {F::ServerAddress}, 1},
    {11288, "KORVEL_REMOTENOTAUTH", "The user '%s' is not authorized to perform this operation with the database '%s' on the database server at '%s'", {F::UserName, F::DatabaseName, F::ServerAddress}, 3},
    {11289, "KORVEL_REMOTENOTADMIN", "The user '%s' is not authorized to perform administration functions on the database server at '%s'", {F::UserName, F::ServerAddress}, 2},
    {11290, "KORVEL_REMOTEINVUSER", "The user name is either invalid or blank", {}, 0},
    {11291, "KORVEL_REMOTENOUSER", "The user '%s' does not exist on the database server at '%s'", {F::UserName, F::ServerAddress}, 2},
    {11292, "KORVEL_REMOTEDUPUSER", "The user '%s' already exists on the database server at '%s'", {F::UserName, F::ServerAddress}, 2},
    {11293, "KORVEL_REMOTEINVDB", "The database name or directory is either invalid or blank", {}, 0},
    {11294, "KORVEL_REMOTENODB", "The database '%s' does not exist on the database server at '%s'", {F::DatabaseName, F::ServerAddress}, 2},
    {11295, "KORVEL_REMOTEDUPDB", "The database '%s' already exists on the database server at '%s'", {F::DatabaseName, F::ServerAddress}, 2},
    {11296, "KORVEL_REMOTEINVDBUSER", "The database user name is either invalid or blank", {}, 0},
    {11297, "KORVEL_REMOTENODBUSER", "The database user '%s' does not exist for the database '%s' on the database server at '%s'", {F::UserName, F::DatabaseName, F::ServerAddress}, 3},
    {11298, "KORVEL_REMOTEDUPDBUSER", "The database user '%s' already exists for the database '%s' on the database server at '%s'", {F::UserName, F::DatabaseName, F::ServerAddress}, 3},
    {11299, nullptr, "The procedure name is either invalid or blank", {}, 0},
    {11300, nullptr, "The procedure '%s' does not exist on the database server at '%s'", {F::ProcedureName, F::ServerAddress}, 2},
    {11301, nullptr, "The procedure '%s' already exists on the database server at '%s'", {F::ProcedureName, F::ServerAddress}, 2},
    {11302, nullptr, "The procedure user name is either invalid or blank", {}, 0},
    {11303, nullptr, "The procedure user '%s' does not exist for the database '%s' on the database server at '%s'", {F::UserName, F::ProcedureName, F::ServerAddress}, 3},
    {11304, nullptr, "The procedure user '%s' already exists for the database '%s' on the database server at '%s'", {F::UserName, F::ProcedureName, F::ServerAddress}, 3},
    {11305, nullptr, "The event name is either invalid or blank", {}, 0},
    {11306, nullptr, "The event '%s' does not exist on the database server at '%s'", {F::EventName, F::ServerAddress}, 2},
    {11307, nullptr, "The event '%s' already exists on the database server at '%s'", {F::EventName, F::ServerAddress}, 2},
    {11308, "KORVEL_REMOTEINVREQUEST", "An invalid or unknown request was made to the database server at '%s'", {F::ServerAddress}, 1},
    {11309, "KORVEL_IMPORTERROR", "An error occurred during the import into the table '%s' - %s", {F::TableName, F::DetailText, F::ErrorLine, F::ErrorColumn}, 4},
    {11310, "KORVEL_EXPORTERROR", "An error occurred during the export from the table '%s' - %s", {F::TableName, F::DetailText}, 2},
    {11312, "KORVEL_LOADSTREAMERROR", "An error occurred during the loading of a stream into the table '%s' - %s", {F::TableName, F::DetailText}, 2},
    {11313, "KORVEL_SAVESTREAMERROR", "An error occurred during the saving of the table '%s' to a stream - %s", {F::TableName, F::DetailText}, 2},
    {11314, "KORVEL_TRIGGERERROR", "An error occurred during a trigger on the table '%s' - %s", {F::TableName, F::DetailText}, 2},
    {11949, "KORVEL_SQLPARSE", "SQL parsing error - %s at line %u, column %u", {F::DetailText, F::ErrorLine, F::ErrorColumn}, 3},
    {11950, "KORVEL_SQLEXEC", "SQL execution error - %s", {F::DetailText}, 1},
    {12035, "KORVEL_OLDVERSION", "The table '%s' is not the correct version", {F::TableName}, 1},
    {12036, "KORVEL_BADSIGNATURE", "The table or backup file '%s' is not valid", {F::TableName}, 1},
    {12292, "KORVEL_SEARCHCOLREQD", "Invalid field '%s' specified for the index '%s' in the table '%s'", {F::FieldName, F::IndexName, F::TableName}, 3},
    {13060, "KORVEL_TABLEEXISTS", "The table '%s' already exists", {F::TableName}, 1},
    {15001, "KORVEL_COMPRESS", "Error compressing data", {}, 0},
    {15002, "KORVEL_UNCOMPRESS", "Error uncompressing data", {}, 0},
    {15878, "KORVEL_CANNOTLOADLDDRV", "The locale support for the table '%s' is not available or installed", {F::TableName}, 1},
};

// One request code with its name. Unlike the error rows, these all carry a name, so GetRequestName
// builds a string from the pointer without a null check; a row with a null name would break that.
struct RequestRow {
  std::uint16_t code;
  const char* name;
};

// Sorted by code. 840 is served by the database server but has no name.
constexpr RequestRow kRequestRows[] = {
    {0, "REQUEST_CONNECTPARAMS"},
    {1, "REQUEST_PING"},
    {10, "REQUEST_RECONNECT"},
    {20, "REQUEST_LOGIN"},
    {30, "REQUEST_LOGOUT"},
    {40, "REQUEST_SESSIONPARAMS"},
    {41, "REQUEST_DELALLMEMTABLES"},
    {50, "REQUEST_GETTABLENAMES"},
    {60, "REQUEST_OPENDATADIR"},
    {70, "REQUEST_CLOSEDATADIR"},
    {80, "REQUEST_ADDPASSWORD"},
    {90, "REQUEST_DELPASSWORD"},
    {100, "REQUEST_DELALLPASSWORDS"},
    {110, "REQUEST_STARTTRANS"},
    {120, "REQUEST_COMMITTRANS"},
    {130, "REQUEST_ROLLBACKTRANS"},
    {131, "REQUEST_BACKUP"},
    {132, "REQUEST_BACKUPINFO"},
    {133, "REQUEST_RESTORE"},
    {140, "REQUEST_CREATECURSOR"},
    {150, "REQUEST_OPENCURSOR"},
    {160, "REQUEST_CLOSECURSOR"},
    {170, "REQUEST_FREECURSOR"},
    {180, "REQUEST_SETINDEXNAME"},
    {190, "REQUEST_SETTOBEGIN"},
    {200, "REQUEST_SETTOEND"},
    {210, "REQUEST_SETTORECNO"},
    {220, "REQUEST_SETTOCURSOR"},
    {230, "REQUEST_GETCURRECORD"},
    {240, "REQUEST_CLONECURRECORD"},
    {250, "REQUEST_GETNEXTRECORD"},
    {260, "REQUEST_GETPRIORRECORD"},
    {270, "REQUEST_APPENDRECORD"},
    {280, "REQUEST_MODIFYRECORD"},
    {290, "REQUEST_DELETERECORD"},
    {300, "REQUEST_CANCELRECORD"},
    {310, "REQUEST_FLUSHBUFFERS"},
    {320, "REQUEST_FLUSHOSBUFFERS"},
    {330, "REQUEST_REFRESH"},
    {340, "REQUEST_SETTOBOOKMARK"},
    {350, "REQUEST_FIND"},
    {360, "REQUEST_LOCATE"},
    {370, "REQUEST_SETRANGE"},
    {380, "REQUEST_RESETRANGE"},
    {390, "REQUEST_LOCKTABLE"},
    {400, "REQUEST_UNLOCKTABLE"},
    {410, "REQUEST_UNLOCKRECORD"},
    {420, "REQUEST_LOCKSEMAPHORE"},
    {430, "REQUEST_UNLOCKSEMAPHORE"},
    {440, "REQUEST_GETDATAHEADER"},
    {450, "REQUEST_TABLEEXISTS"},
    {451, "REQUEST_TABLESIZE"},
    {470, "REQUEST_CREATETABLE"},
    {480, "REQUEST_ALTERTABLE"},
    {490, "REQUEST_REPAIRTABLE"},
    {500, "REQUEST_UPGRADETABLE"},
    {510, "REQUEST_EMPTYTABLE"},
    {520, "REQUEST_DELETETABLE"},
    {530, "REQUEST_RENAMETABLE"},
    {540, "REQUEST_OPTIMIZETABLE"},
    {550, "REQUEST_COPYTABLE"},
    {560, "REQUEST_IMPORTTABLE"},
    {570, "REQUEST_EXPORTTABLE"},
    {580, "REQUEST_LOADFROMSTREAM"},
    {590, "REQUEST_SAVETOSTREAM"},
    {600, "REQUEST_ADDPRIMARYINDEX"},
    {610, "REQUEST_ADDSECONDARYINDEX"},
    {620, "REQUEST_DELETEINDEX"},
    {630, "REQUEST_DELETEALLINDEXES"},
    {640, "REQUEST_OPENBLOB"},
    {650, "REQUEST_FREEBLOB"},
    {660, "REQUEST_FREEALLBLOBS"},
    {670, "REQUEST_GETBLOB"},
    {680, "REQUEST_PUTBLOB"},
    {690, "REQUEST_TRUNCATEBLOB"},
    {700, "REQUEST_GETBLOBSIZE"},
    {710, "REQUEST_TEXTINDEXPARAMS"},
    {720, "REQUEST_ADDEXPRFILTER"},
    {730, "REQUEST_ADDCALLBACKFILTER"},
    {740, "REQUEST_DROPFILTER"},
    {750, "REQUEST_ACTIVATEFILTER"},
    {760, "REQUEST_DEACTIVATEFILTER"},
    {770, "REQUEST_GETFILTEROPTIMIZELEVEL"},
    {780, "REQUEST_CALLBACKRESPONSE"},
    {790, "REQUEST_CREATESTMT"},
    {800, "REQUEST_PREPARESTMT"},
    {810, "REQUEST_EXECUTESTMT"},
    {820, "REQUEST_FREESTMT"},
    {830, "REQUEST_SAVERESULT"},
    {850, "REQUEST_GETUSERNAMES"},
    {860, "REQUEST_ADDUSER"},
    {870, "REQUEST_MODIFYUSER"},
    {880, "REQUEST_DELETEUSER"},
    {890, "REQUEST_GETUSER"},
    {900, "REQUEST_GETDBNAMES"},
    {901, "REQUEST_GETPROCNAMES"},
    {910, "REQUEST_ADDDB"},
    {911, "REQUEST_ADDPROC"},
    {920, "REQUEST_MODIFYDB"},
    {921, "REQUEST_MODIFYPROC"},
    {930, "REQUEST_DELETEDB"},
    {931, "REQUEST_DELETEPROC"},
    {940, "REQUEST_GETDB"},
    {941, "REQUEST_GETPROC"},
    {950, "REQUEST_GETDBUSERNAMES"},
    {951, "REQUEST_GETPROCUSERNAMES"},
    {960, "REQUEST_ADDDBUSER"},
    {961, "REQUEST_ADDPROCUSER"},
    {970, "REQUEST_MODIFYDBUSER"},
    {971, "REQUEST_MODIFYPROCUSER"},
    {980, "REQUEST_DELETEDBUSER"},
    {981, "REQUEST_DELETEPROCUSER"},
    {990, "REQUEST_GETDBUSER"},
    {991, "REQUEST_GETPROCUSER"},
    {1000, "REQUEST_GETEVENTNAMES"},
    {1010, "REQUEST_ADDEVENT"},
    {1020, "REQUEST_MODIFYEVENT"},
    {1030, "REQUEST_DELETEEVENT"},
    {1040, "REQUEST_GETEVENT"},
    {1050, "REQUEST_MODIFYCONFIG"},
    {1060, "REQUEST_GETCONFIG"},
    {1070, "REQUEST_GETLOGCOUNT"},
    {1080, "REQUEST_GETLOGRECORD"},
    {1090, "REQUEST_GETSERVERNAME"},
    {1100, "REQUEST_GETSERVERDESC"},
    {1110, "REQUEST_STARTSERVER"},
    {1120, "REQUEST_STOPSERVER"},
    {1130, "REQUEST_GETUPTIME"},
    {1140, "REQUEST_GETMEMORYUSAGE"},
    {1150, "REQUEST_GETMAINPORT"},
    {1160, "REQUEST_GETADMINPORT"},
    {1170, "REQUEST_GETMAINADDRESS"},
    {1171, "REQUEST_GETMAINTHREADCACHESIZE"},
    {1180, "REQUEST_GETADMINADDRESS"},
    {1181, "REQUEST_GETADMINTHREADCACHESIZE"},
    {1190, "REQUEST_GETSESSIONS"},
    {1200, "REQUEST_GETCONNECTEDSESSIONS"},
    {1210, "REQUEST_GETSESSIONINFO"},
    {1220, "REQUEST_DISCONNECTSESSION"},
    {1230, "REQUEST_REMOVESESSION"},
    {1240, "REQUEST_GETDATETIME"},
    {1250, "REQUEST_GETUTCDATETIME"},
    {1251, "REQUEST_PROCEDURE"},
    {1270, "REQUEST_READNEXTRECORDBLOCK"},
    {1280, "REQUEST_READPRIORRECORDBLOCK"},
    {1290, "REQUEST_READFIRSTRECORDBLOCK"},
    {1300, "REQUEST_READLASTRECORDBLOCK"},
    {1310, "REQUEST_READABSOLUTERECORDBLOCK"},
    {1320, "REQUEST_READBOOKMARKRECORDBLOCK"},
    {1330, "REQUEST_REFRESHRECORDBLOCK"},
    {1340, "REQUEST_ADDRECORDBLOCK"},
    {1350, "REQUEST_UPDATERECORDBLOCK"},
    {1360, "REQUEST_DELETERECORDBLOCK"},
};

// Finds the row for a code, or returns nullptr when the table has none. The row is part of a
// constant table, so the pointer stays valid for the whole run and callers must not free it.
// Finding a row does not mean that its name or text is set.
const ErrorRow* FindErrorRow(ErrorCode code) {
  const auto* end = std::end(kErrorRows);
  // lower_bound gives the first row whose code is not less than the wanted one, which may be a
  // different code. It takes a handful of comparisons instead of a scan, but only works while the
  // table is sorted.
  const auto* it = std::lower_bound(std::begin(kErrorRows), end, code,
                                    [](const ErrorRow& row, ErrorCode c) { return row.code < c; });
  // Both tests are needed, in this order. For 8707, which has no row, the search stops at 8708 and
  // the codes differ; for a code above 15878 it stops at the end, where reading the row would be
  // out of bounds.
  return (it != end && it->code == code) ? it : nullptr;
}

// Picks the context string for a "%s" placeholder. It returns a reference to avoid a copy, so the
// result must not outlive the context it was taken from; BuildEngineErrorMessage appends it at
// once.
const std::string& TextArg(const TErrorContext& c, F field) {
  switch (field) {
    case F::ServerAddress: return c.ServerAddress;
    case F::UserName: return c.UserName;
    case F::DatabaseName: return c.DatabaseName;
    case F::TableName: return c.TableName;
    case F::FieldName: return c.FieldName;
    case F::IndexName: return c.IndexName;
    case F::DetailText: return c.DetailText;
    case F::ProcedureName: return c.ProcedureName;
    case F::EventName: return c.EventName;
    // The numeric fillers land here and give empty text. A new text filler added to F also ends up
    // here, and silently vanishes from messages, until it gets a case of its own above.
    default: break;
  }
  // Static because the function returns a reference: a plain local would be destroyed on return
  // and leave the caller with a dangling one. It is const, so threads can share it, and the
  // language makes its first initialisation thread-safe.
  static const std::string empty;
  return empty;
}

// The counterpart of TextArg for "%u" placeholders. It brings the three numeric context values to
// one unsigned type, so that AppendNumber needs only a single form.
std::uint32_t NumberArg(const TErrorContext& c, F field) {
  switch (field) {
    case F::ErrorLine: return static_cast<std::uint32_t>(c.ErrorLine);
    case F::ErrorColumn: return static_cast<std::uint32_t>(c.ErrorColumn);
    case F::OsErrorCode: return c.OsErrorCode;
    // Text fillers have no number, so they print as 0 instead of failing. Building an error
    // message should not raise an error of its own over a mismatched row.
    default: return 0;
  }
}

// Appends the value in decimal, without padding, sign or digit grouping. to_chars ignores the
// locale, so 1234 comes out as "1234" whatever the host's regional settings are.
void AppendNumber(std::string& out, std::uint32_t value) {
  // The largest 32-bit value, 4294967295, has 10 digits, so 16 characters are enough and the
  // conversion can't run out of room. That is why the error code in the result is not examined.
  char digits[16];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  // to_chars writes no terminating zero. The end has to come from result.ptr, which points just
  // past the last digit; treating digits as a C string would read uninitialised characters.
  out.append(digits, result.ptr);
}

}  // namespace

// Builds the message for a code from its template and the context. With code 9729, IndexName
// "ByDate" and TableName "db\orders", the result is: Duplicate key found in the index 'ByDate' of
// the table 'db/orders'. Context fields that the row doesn't list are ignored, so a caller need
// only fill those its code uses.
std::string BuildEngineErrorMessage(ErrorCode code, const TErrorContext& context) {
  const ErrorRow* row = FindErrorRow(code);
  // Two cases share the fallback text: a code with no row, and a row without a message, which are
  // 0 and 11284. HasErrorMessage lets a caller tell beforehand whether this fallback would be
  // returned.
  if (row == nullptr || row->text == nullptr) return std::string(kUnknownErrorText);

  // Placeholders take the listed context values in order; the texts never
  // go through printf, so a '%' in a table name is just a character.
  std::string out;
  // Counts the placeholders filled so far and indexes the row's args. It moves on for "%s" and
  // "%u" alike, since both draw from the same list.
  std::size_t next = 0;
  for (const char* p = row->text; *p != '\0'; ++p) {
    // Looking at p[1] is within bounds even for the last character, because p[0] is not the
    // terminator here and so p[1] is at worst the terminator itself. A '%' followed by any other
    // character is not a placeholder and is copied as it stands.
    if (p[0] == '%' && (p[1] == 's' || p[1] == 'u')) {
      // Guards the args array when a text has more placeholders than the row has fillers. The
      // surplus placeholder is then dropped from the message instead of being shown raw or filled
      // from an unused slot.
      if (next < row->argCount) {
        if (p[1] == 's') {
          const F field = row->args[next];
          // Remembers where the inserted value begins, as an offset and not an iterator, because
          // the append on the next line may reallocate the string and invalidate iterators.
          const std::size_t from = out.size();
          out += TextArg(context, field);
          // Table and database names are paths in the engine's form, which
          // takes "\" as well as "/"; a message shows them with "/".
          if (field == F::TableName || field == F::DatabaseName) {
            // Only the part just appended is converted. Backslashes in values placed earlier, such
            // as a detail text, keep their form, and the context's own string is untouched because
            // the change is made on the copy in out.
            std::replace(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), '\\', '/');
          }
        } else {
          AppendNumber(out, NumberArg(context, row->args[next]));
        }
        ++next;
      }
      // Steps from the '%' to its letter; the loop's own increment then moves past the letter. It
      // stands outside the argument check so that a placeholder without a filler is skipped as
      // well, and not copied out as text.
      ++p;
      continue;
    }
    out += *p;
  }
  // The limit applies to the finished message, after the values are in, since a long path or
  // detail text can make it far longer than its template. It counts bytes of the string and cuts
  // off the tail, so the beginning of the message survives.
  if (out.size() > kMaxErrorMessage) out.resize(kMaxErrorMessage);
  return out;
}

// Uses the same test as the fallback in BuildEngineErrorMessage, turned around; the two must stay
// in step. It is false for unlisted codes and also for 0 and 11284, which are listed but have no
// text.
bool HasErrorMessage(ErrorCode code) {
  const ErrorRow* row = FindErrorRow(code);
  return row != nullptr && row->text != nullptr;
}

// Returns the symbolic name without regard to the message: 11284 gives "KORVEL_REMOTECALLBACK"
// although it has no text. An empty result means either an unlisted code or one of the nameless
// rows, 11299 to 11307, so it does not prove that the code is unknown.
std::string GetErrorName(ErrorCode code) {
  const ErrorRow* row = FindErrorRow(code);
  // The null test on the name matters for those nameless rows, since constructing a std::string
  // from a null pointer is undefined behaviour.
  return (row != nullptr && row->name != nullptr) ? std::string(row->name) : std::string();
}

// Looks up a request code in the same way as FindErrorRow does for errors, but over its own table.
// The two number ranges are separate: 0 is "REQUEST_CONNECTPARAMS" here and "KORVEL_NONE" as an
// error code.
std::string GetRequestName(std::uint16_t code) {
  const auto* end = std::end(kRequestRows);
  // Depends on kRequestRows staying in ascending order. The codes have uneven gaps, such as 40,
  // 41, 50, so a code can't be turned into an index by arithmetic and has to be searched for.
  const auto* it = std::lower_bound(std::begin(kRequestRows), end, code,
                                    [](const RequestRow& row, std::uint16_t c) { return row.code < c; });
  // A code that falls in a gap must not take the name of the next row. For 840 the search stops at
  // 850, the comparison fails and the result is empty; above 1360 the search stops at the end and
  // nothing is read.
  return (it != end && it->code == code) ? std::string(it->name) : std::string();
}

}  // namespace korvel
