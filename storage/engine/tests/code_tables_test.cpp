// Every code of the two vocabularies against its text: the error name and
// filled message of each engine error code, and the name of each request code.
// Names come from the constants themselves (#code), so a renumbered constant
// or table row shows as a mismatch.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "foundation/error_codes.h"
#include "storage/engine/error_messages.h"
#include "storage/engine/request_codes.h"
#include "storage/engine/tests/error_context_sample.h"

namespace korvel {
namespace {

TErrorContext DistinctContext() { return testing::DistinctErrorContext(); }

// One expectation row: a code with the exact name and the exact filled message it must produce.
// The pointers refer to string literals, which live for the whole program, so a row owns nothing
// and needs no cleanup.
struct ErrorCase {
  ErrorCode code;
  // An empty string here is itself an expectation: GetErrorName must return empty for that code,
  // even if the code does have a message.
  const char* name;
  // Holds the text after the placeholders are filled from DistinctContext, not the raw template.
  // It also decides what HasErrorMessage must return, since a row holding the unknown-error text
  // stands for a code without a template.
  const char* message;
};

// The # operator takes the argument as it is spelled, so NAMED(KORVEL_BOF, "x") becomes {
// KORVEL_BOF, "KORVEL_BOF", "x" }. Name and number therefore cannot drift apart through a typing
// slip in a row. Commas inside a message are harmless, because a string literal counts as a single
// macro argument.
#define NAMED(code, message) \
  { code, #code, message }

// The table serves twice: its rows are checked one by one, and its codes are then left out of the
// sweep over the remaining values. A new code with a name or a template therefore needs a row
// here, or the sweep fails on it. Rows 11299 to 11307 are written without the macro because they
// expect a message but an empty name. KORVEL_NONE and KORVEL_REMOTECALLBACK are the reverse: a
// name, but the fallback text. Row order has no effect on the result.
const ErrorCase kErrorCases[] = {
    NAMED(KORVEL_NONE, "An unknown error occurred"),
    NAMED(KORVEL_BOF, "Beginning of table 'T' unexpectedly encountered"),
    NAMED(KORVEL_EOF, "End of table 'T' unexpectedly encountered"),
    NAMED(KORVEL_KEYORRECDELETED, "Record has been changed or deleted by another user, session, or table cursor in the table 'T'"),
    NAMED(KORVEL_NOCURRREC, "No current record in the table 'T'"),
    NAMED(KORVEL_RECNOTFOUND, "Record not found in the table 'T'"),
    NAMED(KORVEL_ENDOFBLOB, "End of BLOB field in the table 'T' reached prematurely"),
    NAMED(KORVEL_HEADERCORRUPT, "Header information corrupt in the table 'T'"),
    NAMED(KORVEL_FILECORRUPT, "Data record buffers corrupt in the table 'T'"),
    NAMED(KORVEL_MEMOCORRUPT, "BLOB block buffers corrupt in the table 'T'"),
    NAMED(KORVEL_INDEXCORRUPT, "Index page buffers corrupt in the table 'T'"),
    NAMED(KORVEL_READERR, "Error reading from the table or backup file 'T'"),
    NAMED(KORVEL_WRITEERR, "Error writing to the table or backup file 'T'"),
    NAMED(KORVEL_RECTOOBIG, "Maximum record size exceeded in the table 'T'"),
    NAMED(KORVEL_TABLEFULL, "The table 'T' is full and cannot contain any more data"),
    NAMED(KORVEL_DATABASEFULL, "The database 'Claims' is full and cannot contain any more tables"),
    NAMED(KORVEL_INTERNALLIMIT, "Too many filters defined for the table 'T'"),
    NAMED(KORVEL_INDEXLIMIT, "Maximum or minimum limits on the index page size, the number of indexes, or the number of fields in an index exceeded in the table 'T'"),
    NAMED(KORVEL_FLDLIMIT, "Maximum or minimum limits on number of fields exceeded in the table 'T'"),
    NAMED(KORVEL_OPENBLOBLIMIT, "Too many BLOBs opened in the table 'T'"),
    NAMED(KORVEL_BLOBLIMIT, "Too many BLOB fields or invalid BLOB block size specified for the table 'T'"),
    NAMED(KORVEL_KEYVIOL, "Duplicate key found in the index 'I' of the table 'T'"),
    NAMED(KORVEL_MINVALERR, "The value for the field 'F' in the table 'T' is below the minimum allowable value"),
    NAMED(KORVEL_MAXVALERR, "The value for the field 'F' in the table 'T' is above the maximum allowable value"),
    NAMED(KORVEL_REQDERR, "A value must be provided for the field 'F' in the table 'T'"),
    NAMED(KORVEL_OUTOFRANGE, "Invalid field number or name 'F' specified for the table 'T'"),
    NAMED(KORVEL_PRIMARYKEYREDEFINE, "A primary index is already defined for the table 'T' and cannot be added again"),
    NAMED(KORVEL_INVALIDBLOBOFFSET, "Invalid BLOB offset into the table 'T' specified"),
    NAMED(KORVEL_INVALIDFLDTYPE, "Invalid field definition specified for the field 'F' in the table 'T'"),
    NAMED(KORVEL_INVALIDVCHKSTRUCT, "Invalid default expression or min/max constraint specified for the field 'F' in the table 'T'"),
    NAMED(KORVEL_INDEXNAMEREQUIRED, "The secondary index name is missing or not specified for the table 'T'"),
    NAMED(KORVEL_INVALIDPASSWORD, "Password provided for the table 'T' is invalid"),
    NAMED(KORVEL_INVALIDINDEXNAME, "Invalid secondary index name 'I' specified for the table 'T'"),
    NAMED(KORVEL_INVALIDIDXDESC, "Invalid field number 'F' specified in the index 'I' for the table 'T'"),
    NAMED(KORVEL_INVALIDKEY, "Invalid key size specified in the index 'I' for the table 'T'"),
    NAMED(KORVEL_INDEXEXISTS, "The secondary index 'I' already exists for the table 'T'"),
    NAMED(KORVEL_INVALIDBLOBLEN, "Invalid BLOB length in the table 'T'"),
    NAMED(KORVEL_INVALIDBLOBHANDLE, "Invalid BLOB handle for the table 'T' specified"),
    NAMED(KORVEL_TABLEOPEN, "The table 'T' is already in use"),
    NAMED(KORVEL_INVALIDFIELDNAME, "Invalid or duplicate field name 'F' specified for the table 'T'"),
    NAMED(KORVEL_NOSUCHFILTER, "Invalid filter handle specified for the table 'T'"),
    NAMED(KORVEL_INVALIDFILTER, "Filter error for the table 'T' - bad token at line 3, column 14"),
    NAMED(KORVEL_LOCKREADLOCK, "Cannot read lock the lock file for the database 'Claims'"),
    NAMED(KORVEL_LOCKREADUNLOCK, "Cannot read unlock the lock file for the database 'Claims'"),
    NAMED(KORVEL_LOCKWRITELOCK, "Cannot write lock the lock file for the database 'Claims'"),
    NAMED(KORVEL_LOCKWRITEUNLOCK, "Cannot write unlock the lock file for the database 'Claims'"),
    NAMED(KORVEL_READLOCK, "Cannot read lock the table 'T'"),
    NAMED(KORVEL_READUNLOCK, "Cannot read unlock the table 'T'"),
    NAMED(KORVEL_WRITELOCK, "Cannot write lock the table 'T'"),
    NAMED(KORVEL_WRITEUNLOCK, "Cannot write unlock the table 'T'"),
    NAMED(KORVEL_TRANSLOCK, "Transaction cannot lock the database 'Claims'"),
    NAMED(KORVEL_TRANSUNLOCK, "Transaction cannot unlock the database 'Claims'"),
    NAMED(KORVEL_LOCKED, "Cannot lock the table 'T'"),
    NAMED(KORVEL_UNLOCKFAILED, "Cannot unlock the table or record in the table 'T'"),
    NAMED(KORVEL_NEEDEXCLACCESS, "The table 'T' must be opened exclusively"),
    NAMED(KORVEL_RECLOCKFAILED, "Cannot lock record in the table 'T'"),
    NAMED(KORVEL_NOTSUFFTABLERIGHTS, "Insufficient rights to the table 'T', a password is required"),
    NAMED(KORVEL_NOTABLOB, "Invalid BLOB field 'F' specified for the table 'T'"),
    NAMED(KORVEL_OSENOENT, "Table or backup file 'T' does not exist"),
    NAMED(KORVEL_OSEMFILE, "Too many operating system files open while attempting to open the table 'T'"),
    NAMED(KORVEL_OSEACCES, "Access denied to table or backup file 'T'"),
    NAMED(KORVEL_OSEBADF, "Invalid operating system file handle for the table 'T'"),
    NAMED(KORVEL_OSENOMEM, "There is insufficient operating system memory available for the current operation"),
    NAMED(KORVEL_OSENODEV, "Access denied to logical operating system device for the table 'T'"),
    NAMED(KORVEL_OSENOTSAM, "The table or backup file 'T' has been moved"),
    NAMED(KORVEL_OSUNKNOWN, "An unknown operating system error 11047 occurred with the table or backup file 'T'"),
    NAMED(KORVEL_REMOTECOMMLOST, "The connection to the database server at '10.0.0.7' has been lost"),
    NAMED(KORVEL_REMOTEENCRYPTREQ, "The database server at '10.0.0.7' requires an encrypted connection"),
    NAMED(KORVEL_REMOTEUNKNOWN, "An unknown error ('bad token') occurred with the connection to the database server at '10.0.0.7', please check the server log"),
    NAMED(KORVEL_REMOTECONNECT, "A connection to the database server at '10.0.0.7' cannot be established"),
    NAMED(KORVEL_REMOTENOLOGIN, "A connection to the database server at '10.0.0.7' cannot be established, the server is not accepting new logins"),
    NAMED(KORVEL_REMOTEMAXCONNECT, "A connection to the database server at '10.0.0.7' cannot be established, the maximum number of server or user connections has been reached"),
    NAMED(KORVEL_REMOTEADDRESSBLOCK, "A connection to the database server at '10.0.0.7' cannot be established, the client address is blocked"),
    NAMED(KORVEL_REMOTECALLBACK, "An unknown error occurred"),
    NAMED(KORVEL_REMOTECALLBACKERR, "A server callback error occurred for the database server at '10.0.0.7'"),
    NAMED(KORVEL_REMOTEVERSION, "A call to the database server at '10.0.0.7' failed, the client engine version does not match the server"),
    NAMED(KORVEL_REMOTEINVLOGIN, "A connection to the database server at '10.0.0.7' cannot be established, the login information provided is invalid"),
    NAMED(KORVEL_REMOTENOTAUTH, "The user 'Ann' is not authorized to perform this operation with the database 'Claims' on the database server at '10.0.0.7'"),
    NAMED(KORVEL_REMOTENOTADMIN, "The user 'Ann' is not authorized to perform administration functions on the database server at '10.0.0.7'"),
    NAMED(KORVEL_REMOTEINVUSER, "The user name is either invalid or blank"),
    NAMED(KORVEL_REMOTENOUSER, "The user 'Ann' does not exist on the database server at '10.0.0.7'"),
    NAMED(KORVEL_REMOTEDUPUSER, "The user 'Ann' already exists on the database server at '10.0.0.7'"),
    NAMED(KORVEL_REMOTEINVDB, "The database name or directory is either invalid or blank"),
    NAMED(KORVEL_REMOTENODB, "The database 'Claims' does not exist on the database server at '10.0.0.7'"),
    NAMED(KORVEL_REMOTEDUPDB, "The database 'Claims' already exists on the database server at '10.0.0.7'"),
    NAMED(KORVEL_REMOTEINVDBUSER, "The database user name is either invalid or blank"),
    NAMED(KORVEL_REMOTENODBUSER, "The database user 'Ann' does not exist for the database 'Claims' on the database server at '10.0.0.7'"),
    NAMED(KORVEL_REMOTEDUPDBUSER, "The database user 'Ann' already exists for the database 'Claims' on the database server at '10.0.0.7'"),
    {11299, "", "The procedure name is either invalid or blank"},
    {11300, "", "The procedure 'P' does not exist on the database server at '10.0.0.7'"},
    {11301, "", "The procedure 'P' already exists on the database server at '10.0.0.7'"},
    {11302, "", "The procedure user name is either invalid or blank"},
    {11303, "", "The procedure user 'Ann' does not exist for the database 'P' on the database server at '10.0.0.7'"},
    {11304, "", "The procedure user 'Ann' already exists for the database 'P' on the database server at '10.0.0.7'"},
    {11305, "", "The event name is either invalid or blank"},
    {11306, "", "The event 'E' does not exist on the database server at '10.0.0.7'"},
    {11307, "", "The event 'E' already exists on the database server at '10.0.0.7'"},
    NAMED(KORVEL_REMOTEINVREQUEST, "An invalid or unknown request was made to the database server at '10.0.0.7'"),
    NAMED(KORVEL_IMPORTERROR, "An error occurred during the import into the table 'T' - bad token"),
    NAMED(KORVEL_EXPORTERROR, "An error occurred during the export from the table 'T' - bad token"),
    NAMED(KORVEL_LOADSTREAMERROR, "An error occurred during the loading of a stream into the table 'T' - bad token"),
    NAMED(KORVEL_SAVESTREAMERROR, "An error occurred during the saving of the table 'T' to a stream - bad token"),
    NAMED(KORVEL_TRIGGERERROR, "An error occurred during a trigger on the table 'T' - bad token"),
    NAMED(KORVEL_SQLPARSE, "SQL parsing error - bad token at line 3, column 14"),
    NAMED(KORVEL_SQLEXEC, "SQL execution error - bad token"),
    NAMED(KORVEL_OLDVERSION, "The table 'T' is not the correct version"),
    NAMED(KORVEL_BADSIGNATURE, "The table or backup file 'T' is not valid"),
    NAMED(KORVEL_SEARCHCOLREQD, "Invalid field 'F' specified for the index 'I' in the table 'T'"),
    NAMED(KORVEL_TABLEEXISTS, "The table 'T' already exists"),
    NAMED(KORVEL_COMPRESS, "Error compressing data"),
    NAMED(KORVEL_UNCOMPRESS, "Error uncompressing data"),
    NAMED(KORVEL_CANNOTLOADLDDRV, "The locale support for the table 'T' is not available or installed"),
};

#undef NAMED

// Works in two passes that must stay in this order. The first checks each row and records its
// code; the second walks the values 0 to 65535 and requires the ones not recorded to be blank.
// Together they catch a wrong entry as well as an extra one that nobody listed.
TEST(ErrorCodeTable, EveryCodeHasItsNameAndMessage) {
  // The same filled context is used for the unlisted codes too, so the sweep also shows that the
  // fallback text stays unchanged when there are values available to fill in.
  const TErrorContext context = DistinctContext();
  // Filled by the first loop and read by the second. If it were left empty, the sweep would reach
  // KORVEL_NONE and fail on its name.
  std::set<ErrorCode> listed;
  for (const ErrorCase& c : kErrorCases) {
    // Attaches the numeric code to any failure raised in this iteration, since the checks below do
    // not print it themselves. The trace ends with the loop body, so it does not carry over to the
    // next row or into the sweep.
    SCOPED_TRACE(c.code);
    // The set keeps one entry per code however many rows name it; each row is still checked
    // separately against its own texts.
    listed.insert(c.code);
    // Compares characters, not pointers, because the left side is a std::string. EXPECT rather
    // than ASSERT lets the loop go on, so one run reports all the rows that differ.
    EXPECT_EQ(GetErrorName(c.code), c.name);
    // The whole text must match, including quotes and punctuation. For KORVEL_KEYVIOL the index
    // has to land in the first pair of quotes and the table in the second; swapped arguments would
    // give 'T' and 'I' instead.
    EXPECT_EQ(BuildEngineErrorMessage(c.code, context), c.message);
    // The expected flag is worked out from the row, so no extra column is needed. For KORVEL_BOF
    // the text differs from kUnknownErrorText and the flag must be true; for KORVEL_NONE the two
    // are equal and it must be false. This ties HasErrorMessage to what BuildEngineErrorMessage
    // really returns.
    EXPECT_EQ(HasErrorMessage(c.code), std::string(c.message) != kUnknownErrorText);
  }
  // Codes outside the vocabulary have neither.
  for (int code = 0; code <= 0xFFFF; ++code) {
    // The counter is a plain int and is converted only here. It has to reach 65536 for the loop to
    // end; a 16-bit counter would wrap from 65535 to 0 and run forever.
    const auto c = static_cast<ErrorCode>(code);
    // Listed codes were already checked against their own rows and would fail the blank checks
    // below.
    if (listed.count(c) != 0) continue;
    // ASSERT stops at the first unexpected code, so one broken default case does not print tens of
    // thousands of failures. The streamed number identifies the code, as the trace of the first
    // loop is no longer active. A named constant without a row in kErrorCases ends up here.
    ASSERT_EQ(GetErrorName(c), "") << code;
    // Checked apart from the name because the two can differ: 11299 has a message and no name, so
    // an empty name alone does not prove that a template is absent.
    ASSERT_FALSE(HasErrorMessage(c)) << code;
    // Confirms that a code without a template gives the full fallback sentence rather than an
    // empty string, which callers could otherwise show as a blank error.
    ASSERT_EQ(BuildEngineErrorMessage(c, context), kUnknownErrorText) << code;
  }
}

// Covers a failure raised with nothing known about it. The fixed wording and the quotes must
// survive when there is no value to put between them, so the message keeps its shape.
TEST(ErrorCodeTable, EmptyContextLeavesPlaceholdersEmpty) {
  // A const object without an initializer compiles here because the numeric members of
  // TErrorContext have default values. A new numeric member declared without one would break this
  // line.
  const TErrorContext empty;
  // Uses a template with two text placeholders, so both the index and the table must collapse to
  // an empty pair of quotes.
  EXPECT_EQ(BuildEngineErrorMessage(KORVEL_KEYVIOL, empty), "Duplicate key found in the index '' of the table ''");
  // A number has no empty form, so the default OsErrorCode prints as 0. The same error code gives
  // 11047 with the filled context, which shows that the printed number comes from the context and
  // not from the code argument.
  EXPECT_EQ(BuildEngineErrorMessage(KORVEL_OSUNKNOWN, empty),
            "An unknown operating system error 0 occurred with the table or backup file ''");
}

// The request counterpart of ErrorCase. Request codes have a name but no message, so no context is
// involved in checking them.
struct RequestCase {
  RequestCode code;
  // Points to the literal made by the macro below, prefix included, so GetRequestName must return
  // the full REQUEST_ spelling.
  const char* name;
};

// REQUEST(REQUEST_PING) becomes { REQUEST_PING, "REQUEST_PING" }. The macro is undefined again
// right after the table, which keeps such a short, general name away from the code that follows.
#define REQUEST(code) \
  { code, #code }

// Each row expects a name, so unlike the error table there are no hand-written blank entries. A
// request code that gains a name must be added here, otherwise the sweep in the test below rejects
// it. The order of rows does not matter, since the numbers come from the constants.
const RequestCase kRequestCases[] = {
    REQUEST(REQUEST_CONNECTPARAMS),
    REQUEST(REQUEST_PING),
    REQUEST(REQUEST_RECONNECT),
    REQUEST(REQUEST_LOGIN),
    REQUEST(REQUEST_LOGOUT),
    REQUEST(REQUEST_SESSIONPARAMS),
    REQUEST(REQUEST_DELALLMEMTABLES),
    REQUEST(REQUEST_GETTABLENAMES),
    REQUEST(REQUEST_OPENDATADIR),
    REQUEST(REQUEST_CLOSEDATADIR),
    REQUEST(REQUEST_ADDPASSWORD),
    REQUEST(REQUEST_DELPASSWORD),
    REQUEST(REQUEST_DELALLPASSWORDS),
    REQUEST(REQUEST_STARTTRANS),
    REQUEST(REQUEST_COMMITTRANS),
    REQUEST(REQUEST_ROLLBACKTRANS),
    REQUEST(REQUEST_BACKUP),
    REQUEST(REQUEST_BACKUPINFO),
    REQUEST(REQUEST_RESTORE),
    REQUEST(REQUEST_CREATECURSOR),
    REQUEST(REQUEST_OPENCURSOR),
    REQUEST(REQUEST_CLOSECURSOR),
    REQUEST(REQUEST_FREECURSOR),
    REQUEST(REQUEST_SETINDEXNAME),
    REQUEST(REQUEST_SETTOBEGIN),
    REQUEST(REQUEST_SETTOEND),
    REQUEST(REQUEST_SETTORECNO),
    REQUEST(REQUEST_SETTOCURSOR),
    REQUEST(REQUEST_GETCURRECORD),
    REQUEST(REQUEST_CLONECURRECORD),
    REQUEST(REQUEST_GETNEXTRECORD),
    REQUEST(REQUEST_GETPRIORRECORD),
    REQUEST(REQUEST_APPENDRECORD),
    REQUEST(REQUEST_MODIFYRECORD),
    REQUEST(REQUEST_DELETERECORD),
    REQUEST(REQUEST_CANCELRECORD),
    REQUEST(REQUEST_FLUSHBUFFERS),
    REQUEST(REQUEST_FLUSHOSBUFFERS),
    REQUEST(REQUEST_REFRESH),
    REQUEST(REQUEST_SETTOBOOKMARK),
    REQUEST(REQUEST_FIND),
    REQUEST(REQUEST_LOCATE),
    REQUEST(REQUEST_SETRANGE),
    REQUEST(REQUEST_RESETRANGE),
    REQUEST(REQUEST_LOCKTABLE),
    REQUEST(REQUEST_UNLOCKTABLE),
    REQUEST(REQUEST_UNLOCKRECORD),
    REQUEST(REQUEST_LOCKSEMAPHORE),
    REQUEST(REQUEST_UNLOCKSEMAPHORE),
    REQUEST(REQUEST_GETDATAHEADER),
    REQUEST(REQUEST_TABLEEXISTS),
    REQUEST(REQUEST_TABLESIZE),
    REQUEST(REQUEST_CREATETABLE),
    REQUEST(REQUEST_ALTERTABLE),
    REQUEST(REQUEST_REPAIRTABLE),
    REQUEST(REQUEST_UPGRADETABLE),
    REQUEST(REQUEST_EMPTYTABLE),
    REQUEST(REQUEST_DELETETABLE),
    REQUEST(REQUEST_RENAMETABLE),
    REQUEST(REQUEST_OPTIMIZETABLE),
    REQUEST(REQUEST_COPYTABLE),
    REQUEST(REQUEST_IMPORTTABLE),
    REQUEST(REQUEST_EXPORTTABLE),
    REQUEST(REQUEST_LOADFROMSTREAM),
    REQUEST(REQUEST_SAVETOSTREAM),
    REQUEST(REQUEST_ADDPRIMARYINDEX),
    REQUEST(REQUEST_ADDSECONDARYINDEX),
    REQUEST(REQUEST_DELETEINDEX),
    REQUEST(REQUEST_DELETEALLINDEXES),
    REQUEST(REQUEST_OPENBLOB),
    REQUEST(REQUEST_FREEBLOB),
    REQUEST(REQUEST_FREEALLBLOBS),
    REQUEST(REQUEST_GETBLOB),
    REQUEST(REQUEST_PUTBLOB),
    REQUEST(REQUEST_TRUNCATEBLOB),
    REQUEST(REQUEST_GETBLOBSIZE),
    REQUEST(REQUEST_TEXTINDEXPARAMS),
    REQUEST(REQUEST_ADDEXPRFILTER),
    REQUEST(REQUEST_ADDCALLBACKFILTER),
    REQUEST(REQUEST_DROPFILTER),
    REQUEST(REQUEST_ACTIVATEFILTER),
    REQUEST(REQUEST_DEACTIVATEFILTER),
    REQUEST(REQUEST_GETFILTEROPTIMIZELEVEL),
    REQUEST(REQUEST_CALLBACKRESPONSE),
    REQUEST(REQUEST_CREATESTMT),
    REQUEST(REQUEST_PREPARESTMT),
    REQUEST(REQUEST_EXECUTESTMT),
    REQUEST(REQUEST_FREESTMT),
    REQUEST(REQUEST_SAVERESULT),
    REQUEST(REQUEST_GETUSERNAMES),
    REQUEST(REQUEST_ADDUSER),
    REQUEST(REQUEST_MODIFYUSER),
    REQUEST(REQUEST_DELETEUSER),
    REQUEST(REQUEST_GETUSER),
    REQUEST(REQUEST_GETDBNAMES),
    REQUEST(REQUEST_GETPROCNAMES),
    REQUEST(REQUEST_ADDDB),
    REQUEST(REQUEST_ADDPROC),
    REQUEST(REQUEST_MODIFYDB),
    REQUEST(REQUEST_MODIFYPROC),
    REQUEST(REQUEST_DELETEDB),
    REQUEST(REQUEST_DELETEPROC),
    REQUEST(REQUEST_GETDB),
    REQUEST(REQUEST_GETPROC),
    REQUEST(REQUEST_GETDBUSERNAMES),
    REQUEST(REQUEST_GETPROCUSERNAMES),
    REQUEST(REQUEST_ADDDBUSER),
    REQUEST(REQUEST_ADDPROCUSER),
    REQUEST(REQUEST_MODIFYDBUSER),
    REQUEST(REQUEST_MODIFYPROCUSER),
    REQUEST(REQUEST_DELETEDBUSER),
    REQUEST(REQUEST_DELETEPROCUSER),
    REQUEST(REQUEST_GETDBUSER),
    REQUEST(REQUEST_GETPROCUSER),
    REQUEST(REQUEST_GETEVENTNAMES),
    REQUEST(REQUEST_ADDEVENT),
    REQUEST(REQUEST_MODIFYEVENT),
    REQUEST(REQUEST_DELETEEVENT),
    REQUEST(REQUEST_GETEVENT),
    REQUEST(REQUEST_MODIFYCONFIG),
    REQUEST(REQUEST_GETCONFIG),
    REQUEST(REQUEST_GETLOGCOUNT),
    REQUEST(REQUEST_GETLOGRECORD),
    REQUEST(REQUEST_GETSERVERNAME),
    REQUEST(REQUEST_GETSERVERDESC),
    REQUEST(REQUEST_STARTSERVER),
    REQUEST(REQUEST_STOPSERVER),
    REQUEST(REQUEST_GETUPTIME),
    REQUEST(REQUEST_GETMEMORYUSAGE),
    REQUEST(REQUEST_GETMAINPORT),
    REQUEST(REQUEST_GETADMINPORT),
    REQUEST(REQUEST_GETMAINADDRESS),
    REQUEST(REQUEST_GETMAINTHREADCACHESIZE),
    REQUEST(REQUEST_GETADMINADDRESS),
    REQUEST(REQUEST_GETADMINTHREADCACHESIZE),
    REQUEST(REQUEST_GETSESSIONS),
    REQUEST(REQUEST_GETCONNECTEDSESSIONS),
    REQUEST(REQUEST_GETSESSIONINFO),
    REQUEST(REQUEST_DISCONNECTSESSION),
    REQUEST(REQUEST_REMOVESESSION),
    REQUEST(REQUEST_GETDATETIME),
    REQUEST(REQUEST_GETUTCDATETIME),
    REQUEST(REQUEST_PROCEDURE),
    REQUEST(REQUEST_READNEXTRECORDBLOCK),
    REQUEST(REQUEST_READPRIORRECORDBLOCK),
    REQUEST(REQUEST_READFIRSTRECORDBLOCK),
    REQUEST(REQUEST_READLASTRECORDBLOCK),
    REQUEST(REQUEST_READABSOLUTERECORDBLOCK),
    REQUEST(REQUEST_READBOOKMARKRECORDBLOCK),
    REQUEST(REQUEST_REFRESHRECORDBLOCK),
    REQUEST(REQUEST_ADDRECORDBLOCK),
    REQUEST(REQUEST_UPDATERECORDBLOCK),
    REQUEST(REQUEST_DELETERECORDBLOCK),
};

#undef REQUEST

// Follows the same two passes as the error table test, and additionally requires the listed codes
// to be distinct. The number alone selects the name in GetRequestName, so two requests sharing one
// could not be told apart.
TEST(RequestCodeTable, EveryRequestCodeHasItsName) {
  // Does double duty: it detects repeated codes while being filled, then tells the sweep which
  // values to pass over.
  std::set<RequestCode> listed;
  for (const RequestCase& c : kRequestCases) {
    // insert returns a pair whose second member is false when the value was already present. If
    // two constants had the same number, the later row would fail here and the message would show
    // that number.
    EXPECT_TRUE(listed.insert(c.code).second) << "code used twice: " << c.code;
    // Runs even when the uniqueness check above has failed, so a clash is reported together with
    // the name the lookup really gives for that code.
    EXPECT_EQ(GetRequestName(c.code), c.name) << c.code;
  }
  // Covers the full range of the 16-bit parameter of GetRequestName, both ends included. The int
  // counter can step past 0xFFFF, which is what ends the loop.
  for (int code = 0; code <= 0xFFFF; ++code) {
    // The cast gives the lookup the same type as the set's elements. Codes found there are known
    // to have names and would fail the empty check.
    if (listed.count(static_cast<RequestCode>(code)) != 0) continue;
    // An unlisted value must give an empty string, not a placeholder or the name of a neighbouring
    // code. The first one that does not ends the test, with its number in the output.
    ASSERT_EQ(GetRequestName(static_cast<RequestCode>(code)), "") << code;
  }
}

}  // namespace
}  // namespace korvel
