/*
 * Maps each data port request code to its handler and to the right that must be held before the
 * handler runs. The table is built and sorted once, on first use, and every lookup is a binary
 * search in that one shared copy. DispatchPortRequest finds the row, lets CheckRouteRight test the
 * right against the row's subject, and then calls the handler. A separate check walks the table
 * for rows that contradict themselves. Ping, handshake, login and logout have no rows, because
 * DispatchRequest deals with them before it asks the table.
 */
#include "server/request_routes.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/connection_threads.h"
#include "server/session_rights.h"
#include "storage/engine/request_codes.h"

namespace korvel {

namespace {

using T = TServerThread;
using S = TRightSubject;

// Adapters from the handlers' own signatures to the table's.
template <void (TServerThread::*Handle)()>
void Plain(TServerThread& thread, std::uint16_t) {
  (thread.*Handle)();
}
// Hands the request code on, so that one handler can serve several requests: HandleTransaction
// gets start, commit and rollback and tells them apart by the code. The handler is a template
// argument, so each use gives a separate function with the table's signature and no state to
// carry.
template <void (TServerThread::*Handle)(std::uint16_t)>
void Coded(TServerThread& thread, std::uint16_t code) {
  (thread.*Handle)(code);
}

}  // namespace

// A friend of the thread: the rows name its private handlers.
std::vector<TRequestRoute> MakeDataPortRoutes() {
  // Short name to keep the rows readable. It goes together with S::kNone; CheckRequestRoutes
  // refuses a row that has one without the other.
  constexpr std::uint32_t kNo = kNoRightCheck;
  // Each row gives code, right, subject and handler. The subject says what CheckRouteRight reads
  // from the start of the request, so it must match the argument order the handler expects: a
  // cursor, a directory, or a statement followed by a database name. A row with kNo runs its
  // handler without a check at this level, so a right that such a request needs has to be tested
  // further in. Reading shows the pattern: opening a cursor asks for rkRead, the navigation rows
  // ask for nothing more, while each record write names its own right. Rows may be added in any
  // place, since the list is sorted below.
  std::vector<TRequestRoute> routes = {
      // Sessions, directories, transactions, backup
      {REQUEST_SESSIONPARAMS, kNo, S::kNone, Plain<&T::HandleSessionParams>},
      {REQUEST_DELALLMEMTABLES, kNo, S::kNone, Plain<&T::HandleDeleteMemoryTables>},
      {REQUEST_GETTABLENAMES, kNo, S::kNone, Plain<&T::HandleGetTableNames>},
      {REQUEST_OPENDATADIR, kNo, S::kNone, Plain<&T::HandleOpenDirectory>},
      {REQUEST_CLOSEDATADIR, kNo, S::kNone, Plain<&T::HandleCloseDirectory>},
      {REQUEST_ADDPASSWORD, kNo, S::kNone, Coded<&T::HandlePassword>},
      {REQUEST_DELPASSWORD, kNo, S::kNone, Coded<&T::HandlePassword>},
      {REQUEST_DELALLPASSWORDS, kNo, S::kNone, Coded<&T::HandlePassword>},
      {REQUEST_STARTTRANS, kNo, S::kNone, Coded<&T::HandleTransaction>},
      {REQUEST_COMMITTRANS, kNo, S::kNone, Coded<&T::HandleTransaction>},
      {REQUEST_ROLLBACKTRANS, kNo, S::kNone, Coded<&T::HandleTransaction>},
      {REQUEST_BACKUP, rkBackup, S::kDirectory, Plain<&T::HandleBackup>},
      {REQUEST_BACKUPINFO, rkRestore, S::kDirectory, Plain<&T::HandleBackupInfo>},
      {REQUEST_RESTORE, rkRestore, S::kDirectory, Plain<&T::HandleRestore>},
      {REQUEST_TABLEEXISTS, kNo, S::kNone, Plain<&T::HandleTableExists>},
      // 840: a user changes their own password.
      {840, kNo, S::kNone, Plain<&T::HandleChangeOwnPassword>},
      {REQUEST_GETDBNAMES, kNo, S::kNone, Coded<&T::HandleGetNames>},
      {REQUEST_GETPROCNAMES, kNo, S::kNone, Coded<&T::HandleGetNames>},
      {REQUEST_GETDBUSER, kNo, S::kNone, Plain<&T::HandleGetDatabaseUser>},
      // Cursors
      {REQUEST_CREATECURSOR, kNo, S::kNone, Plain<&T::HandleCreateCursor>},
      {REQUEST_OPENCURSOR, rkRead, S::kCursor, Plain<&T::HandleOpenCursor>},
      {REQUEST_CLOSECURSOR, kNo, S::kNone, [](T& t, std::uint16_t) { t.HandleCloseCursor(false); }},
      {REQUEST_FREECURSOR, kNo, S::kNone, [](T& t, std::uint16_t) { t.HandleCloseCursor(true); }},
      {REQUEST_SETINDEXNAME, kNo, S::kNone, Coded<&T::HandleNavigation>},
      {REQUEST_SETTOBEGIN, kNo, S::kNone, Coded<&T::HandleNavigation>},
      {REQUEST_SETTOEND, kNo, S::kNone, Coded<&T::HandleNavigation>},
      {REQUEST_SETTORECNO, kNo, S::kNone, Coded<&T::HandleNavigation>},
      {REQUEST_REFRESH, kNo, S::kNone, Coded<&T::HandleNavigation>},
      {REQUEST_RESETRANGE, kNo, S::kNone, Coded<&T::HandleNavigation>},
      {REQUEST_SETTOCURSOR, kNo, S::kNone, Plain<&T::HandleSetToCursor>},
      {REQUEST_GETCURRECORD, kNo, S::kNone, Plain<&T::HandleGetCurRecord>},
      {REQUEST_CLONECURRECORD, kNo, S::kNone, Plain<&T::HandleCloneCurRecord>},
      {REQUEST_GETNEXTRECORD, kNo, S::kNone, [](T& t, std::uint16_t) { t.HandleReadAhead(true); }},
      {REQUEST_GETPRIORRECORD, kNo, S::kNone, [](T& t, std::uint16_t) { t.HandleReadAhead(false); }},
      {REQUEST_APPENDRECORD, rkInsert, S::kCursor, Coded<&T::HandleRecordWrite>},
      {REQUEST_MODIFYRECORD, rkUpdate, S::kCursor, Coded<&T::HandleRecordWrite>},
      {REQUEST_DELETERECORD, rkDelete, S::kCursor, Coded<&T::HandleRecordWrite>},
      {REQUEST_CANCELRECORD, kNo, S::kNone, Coded<&T::HandleRecordWrite>},
      {REQUEST_FLUSHBUFFERS, kNo, S::kNone, Coded<&T::HandleFlush>},
      {REQUEST_FLUSHOSBUFFERS, kNo, S::kNone, Coded<&T::HandleFlush>},
      {REQUEST_SETTOBOOKMARK, kNo, S::kNone, Plain<&T::HandleSetToBookmark>},
      {REQUEST_FIND, kNo, S::kNone, Plain<&T::HandleFind>},
      {REQUEST_LOCATE, kNo, S::kNone, Plain<&T::HandleLocate>},
      {REQUEST_SETRANGE, kNo, S::kNone, Plain<&T::HandleSetRange>},
      // Locks that keep writers out need a write right.
      {REQUEST_LOCKTABLE, kAnyWriteRight, S::kCursor, Coded<&T::HandleLocks>},
      {REQUEST_UNLOCKTABLE, kNo, S::kNone, Coded<&T::HandleLocks>},
      {REQUEST_UNLOCKRECORD, kNo, S::kNone, Coded<&T::HandleLocks>},
      {REQUEST_LOCKSEMAPHORE, kAnyWriteRight, S::kCursor, Coded<&T::HandleLocks>},
      {REQUEST_UNLOCKSEMAPHORE, kNo, S::kNone, Coded<&T::HandleLocks>},
      {REQUEST_TEXTINDEXPARAMS, kNo, S::kNone, Plain<&T::HandleTextIndexParams>},
      // Tables and indexes
      {REQUEST_GETDATAHEADER, kNo, S::kNone, Plain<&T::HandleGetDataHeader>},
      {REQUEST_TABLESIZE, kNo, S::kNone, Plain<&T::HandleTableSize>},
      {REQUEST_CREATETABLE, rkCreate, S::kCursor, Plain<&T::HandleCreateTable>},
      {REQUEST_ALTERTABLE, rkAlter, S::kCursor, Plain<&T::HandleAlterTable>},
      {REQUEST_REPAIRTABLE, rkMaintain, S::kCursor, Coded<&T::HandleRepairOrUpgrade>},
      {REQUEST_UPGRADETABLE, rkMaintain, S::kCursor, Coded<&T::HandleRepairOrUpgrade>},
      {REQUEST_EMPTYTABLE, rkDelete, S::kCursor, Plain<&T::HandleEmptyTable>},
      {REQUEST_DELETETABLE, rkDrop, S::kCursor, Coded<&T::HandleTableMaintenance>},
      {REQUEST_RENAMETABLE, rkRename, S::kCursor, Coded<&T::HandleTableMaintenance>},
      {REQUEST_OPTIMIZETABLE, rkMaintain, S::kCursor, Coded<&T::HandleTableMaintenance>},
      {REQUEST_COPYTABLE, rkCreate, S::kCursor, Plain<&T::HandleCopyTable>},
      {REQUEST_IMPORTTABLE, rkInsert, S::kCursor, [](T& t, std::uint16_t) { t.HandleTextTransfer(true); }},
      {REQUEST_EXPORTTABLE, kNo, S::kNone, [](T& t, std::uint16_t) { t.HandleTextTransfer(false); }},
      {REQUEST_LOADFROMSTREAM, rkInsert, S::kCursor, Plain<&T::HandleLoadFromStream>},
      {REQUEST_SAVETOSTREAM, kNo, S::kNone, Plain<&T::HandleSaveToStream>},
      {REQUEST_ADDPRIMARYINDEX, rkCreate, S::kCursor, [](T& t, std::uint16_t) { t.HandleAddIndex(true); }},
      {REQUEST_ADDSECONDARYINDEX, rkCreate, S::kCursor,
       [](T& t, std::uint16_t) { t.HandleAddIndex(false); }},
      {REQUEST_DELETEINDEX, rkDrop, S::kCursor, Coded<&T::HandleDeleteIndex>},
      {REQUEST_DELETEALLINDEXES, rkDrop, S::kCursor, Coded<&T::HandleDeleteIndex>},
      // BLOBs and filters
      {REQUEST_OPENBLOB, kNo, S::kNone, Coded<&T::HandleBlob>},
      {REQUEST_FREEBLOB, kNo, S::kNone, Coded<&T::HandleBlob>},
      {REQUEST_FREEALLBLOBS, kNo, S::kNone, Coded<&T::HandleBlob>},
      {REQUEST_GETBLOB, kNo, S::kNone, Coded<&T::HandleBlob>},
      {REQUEST_PUTBLOB, kNo, S::kNone, Coded<&T::HandleBlob>},
      {REQUEST_TRUNCATEBLOB, kNo, S::kNone, Coded<&T::HandleBlob>},
      {REQUEST_GETBLOBSIZE, kNo, S::kNone, Coded<&T::HandleBlob>},
      {REQUEST_ADDEXPRFILTER, kNo, S::kNone, Plain<&T::HandleAddExpressionFilter>},
      {REQUEST_ADDCALLBACKFILTER, kNo, S::kNone, Plain<&T::HandleAddCallbackFilter>},
      {REQUEST_DROPFILTER, kNo, S::kNone, Coded<&T::HandleFilterChange>},
      {REQUEST_ACTIVATEFILTER, kNo, S::kNone, Coded<&T::HandleFilterChange>},
      {REQUEST_DEACTIVATEFILTER, kNo, S::kNone, Coded<&T::HandleFilterChange>},
      // Record blocks
      {REQUEST_READNEXTRECORDBLOCK, kNo, S::kNone, Coded<&T::HandleBlockRead>},
      {REQUEST_READPRIORRECORDBLOCK, kNo, S::kNone, Coded<&T::HandleBlockRead>},
      {REQUEST_READFIRSTRECORDBLOCK, kNo, S::kNone, Coded<&T::HandleBlockRead>},
      {REQUEST_READLASTRECORDBLOCK, kNo, S::kNone, Coded<&T::HandleBlockRead>},
      {REQUEST_READABSOLUTERECORDBLOCK, kNo, S::kNone, Coded<&T::HandleBlockRead>},
      {REQUEST_READBOOKMARKRECORDBLOCK, kNo, S::kNone, Coded<&T::HandleBlockRead>},
      {REQUEST_REFRESHRECORDBLOCK, kNo, S::kNone, Plain<&T::HandleRefreshBlock>},
      {REQUEST_ADDRECORDBLOCK, rkInsert, S::kCursor, Coded<&T::HandleBlockWrite>},
      {REQUEST_UPDATERECORDBLOCK, rkUpdate, S::kCursor, Coded<&T::HandleBlockWrite>},
      {REQUEST_DELETERECORDBLOCK, rkDelete, S::kCursor, Plain<&T::HandleDeleteBlock>},
      // Statements, procedures, information
      {REQUEST_CREATESTMT, kNo, S::kNone, Plain<&T::HandleCreateStatement>},
      {REQUEST_PREPARESTMT, kNo, S::kNone, Plain<&T::HandlePrepareStatement>},
      {REQUEST_EXECUTESTMT, kNo, S::kNone, Plain<&T::HandleExecuteStatement>},
      {REQUEST_FREESTMT, kNo, S::kNone, Plain<&T::HandleFreeStatement>},
      {REQUEST_SAVERESULT, rkCreate, S::kNamedDatabase, Plain<&T::HandleSaveResult>},
      {REQUEST_PROCEDURE, kNo, S::kNone, Plain<&T::HandleProcedure>},
      {REQUEST_GETSERVERNAME, kNo, S::kNone, Coded<&T::HandleServerText>},
      {REQUEST_GETSERVERDESC, kNo, S::kNone, Coded<&T::HandleServerText>},
      {REQUEST_GETDATETIME, kNo, S::kNone, Coded<&T::HandleServerTime>},
      {REQUEST_GETUTCDATETIME, kNo, S::kNone, Coded<&T::HandleServerTime>},
  };
  // FindRequestRoute searches by halving and would miss rows in an unsorted table. Sorting also
  // puts two rows with the same code next to each other, which is where CheckRequestRoutes looks
  // for them.
  std::sort(routes.begin(), routes.end(),
            [](const TRequestRoute& a, const TRequestRoute& b) { return a.Code < b.Code; });
  return routes;
}

// Gives a view of the one table. The vector is a local static that is never changed after it is
// built, so the span, and the row pointers taken from it, stay valid while the program runs.
std::span<const TRequestRoute> DataPortRoutes() {
  // The language guarantees that a local static is initialised once even when several threads
  // arrive together, so connection threads need no lock here.
  static const std::vector<TRequestRoute> routes = MakeDataPortRoutes();
  return routes;
}

// Returns the row for a code, or null when the table has none; DispatchPortRequest reports null as
// an unknown request. The pointer refers into the shared table and must not be freed.
const TRequestRoute* FindRequestRoute(std::uint16_t code) {
  const std::span<const TRequestRoute> routes = DataPortRoutes();
  // Finds the first row whose code is not below the one asked for. With rows 10, 20 and 30, a
  // search for 20 stops at 20, one for 25 stops at 30, and one for 40 reaches the end.
  auto it = std::lower_bound(routes.begin(), routes.end(), code,
                             [](const TRequestRoute& route, std::uint16_t c) { return route.Code < c; });
  // The end must be ruled out before the row is read, and the codes compared because the search
  // may have stopped at the next higher one, as 25 does at 30.
  return it != routes.end() && it->Code == code ? &*it : nullptr;
}

// Tests the table's own consistency and throws std::logic_error at the first bad row, with that
// row's code in the text. It looks at no request and changes nothing, so it can be run at any
// time.
void CheckRequestRoutes() {
  const std::span<const TRequestRoute> routes = DataPortRoutes();
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const TRequestRoute& route = routes[i];
    const std::string row = "request route " + std::to_string(route.Code);
    // The first row has no predecessor to compare with. As the table is already sorted, a code
    // entered twice shows up here as two equal neighbours.
    if (i > 0 && routes[i - 1].Code >= route.Code) throw std::logic_error(row + ": out of order or twice");
    const bool checked = route.Right != kNoRightCheck;
    // Both must be present or both absent. With rkRead and kNone the comparison is true against
    // false and throws; in CheckRouteRight that row would fall into the empty kNone case and its
    // handler would run unchecked. A subject without a right would be skipped there just as
    // silently.
    if (checked != (route.Subject != TRightSubject::kNone)) {
      throw std::logic_error(row + ": a right without a subject, or a subject without a right");
    }
    // Asked only for rows with a right, since kNoRightCheck is a marker and not a right. An empty
    // mask would leave nothing to test a user against.
    if (checked && RightMask(route.Right) == 0) throw std::logic_error(row + ": no such right");
    // DispatchPortRequest calls the handler without testing it first.
    if (route.Handler == nullptr) throw std::logic_error(row + ": no handler");
  }
}

// Gives the right a request is checked for, such as kAnyWriteRight for REQUEST_LOCKTABLE. An
// unknown code and a row without a check both give kNoRightCheck; a caller that must tell them
// apart needs FindRequestRoute.
std::uint32_t RightForRequest(std::uint16_t code) {
  const TRequestRoute* route = FindRequestRoute(code);
  return route != nullptr ? route->Right : kNoRightCheck;
}

}  // namespace korvel
