// The session and directory requests of a data connection: the dispatcher
// has checked the right the request needs (request_routes.h); every handler
// reads its handle (checked against the session's own handles), reads its
// parameters, calls the engine and writes its reply. Errors become the error reply (the
// dispatcher's catch); a directory opened by a failing request is closed.
#include <algorithm>

#include "foundation/error_codes.h"
#include "server/config_body.h"
#include "server/connection_threads.h"
#include "server/data_server.h"
#include "server/session_rights.h"
#include "storage/engine/engine_error.h"
#include "storage/engine/request_codes.h"
#include "storage/io/file_registry.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "storage/session/database_resolver.h"

namespace korvel {

namespace {

// Serves a number of the wrong size, a list count that cannot fit, another session's directory and
// a table name that leaves the directory. The context stays empty, so no user, database or file
// name goes with the error.
[[noreturn]] void RaiseInvalidRequest() {
  throw EKORVELEngineError(KORVEL_REMOTEINVREQUEST, TErrorContext{});
}

// A file name that would reach outside the database's own directory: none,
// a separator, a drive colon or "..".
bool LeavesDirectory(const std::string& name) {
  // The test is purely textual: two dots in a row anywhere refuse a name, so "a..b" fails as
  // "../a" does, while "orders.bak" passes.
  return name.empty() || name.find_first_of("\\/:") != std::string::npos ||
         name.find("..") != std::string::npos;
}

// Backup files of a client stay in the database's own directory.
std::string ConfinedFileName(TDataDirectory& directory, const std::string& userName,
                             const std::string& fileName) {
  // A byte the file layer would cut the name at is refused, never cut.
  CheckKeepableName(directory.Session().Engine(), fileName, directory.Name());
  // A memory database, or one without a path, has no directory on disk to hold the file, so even a
  // plain name is refused for it.
  if (LeavesDirectory(fileName) || directory.IsMemory() || directory.Path().empty()) {
    TErrorContext context;
    context.UserName = userName;
    context.DatabaseName = directory.Name();
    context.DetailText = fileName;
    throw EKORVELEngineError(KORVEL_REMOTENOTAUTH, context);
  }
  // Nothing is put between the two parts, so Path() has to end in its separator for the file to
  // land inside the directory.
  return directory.Path() + fileName;
}

// data is the session pointer that InstallBackupCallbacks stored. The thread is looked up at each
// call rather than stored with the handler; when the session has no TServerThread at that moment,
// the progress step is dropped and the backup goes on.
void BackupProgress(void* data, const std::string& text, std::uint16_t percent) {
  auto& session = *static_cast<TServerSession*>(data);
  if (auto* thread = dynamic_cast<TServerThread*>(session.Thread())) {
    thread->BackupProgressCallback(text, percent);
  }
}

// Takes the same session pointer as BackupProgress, and likewise drops a log line when no
// TServerThread is attached.
void BackupLog(void* data, const std::string& text) {
  auto& session = *static_cast<TServerSession*>(data);
  if (auto* thread = dynamic_cast<TServerThread*>(session.Thread())) thread->BackupLogCallback(text);
}

}  // namespace

// ---------------------------------------------------------------------------
// Parameters

std::string TServerThread::ReadText() {
  char text[wire::kMaxShortText];
  // The size ReadRequestBlock returns becomes the string's length, so the block needs no
  // terminator and zero bytes inside it are kept. Callers that build file names have to check for
  // such bytes themselves.
  return std::string(text, ReadRequestBlock(text, sizeof text));
}

std::uint8_t TServerThread::ReadByte() {
  std::uint8_t value = 0;
  // Any returned size but 1 is refused, so an empty block is not mistaken for the value 0.
  if (ReadRequestBlock(&value, 1) != 1) RaiseInvalidRequest();
  return value;
}

std::int16_t TServerThread::ReadInt16() {
  std::int16_t value = 0;
  // The bytes land in the integer as they came, so the client has to send them in this machine's
  // byte order. The same holds for ReadInt32 and for the numbers the handlers write.
  if (ReadRequestBlock(&value, 2) != 2) RaiseInvalidRequest();
  return value;
}

std::int32_t TServerThread::ReadInt32() {
  std::int32_t value = 0;
  if (ReadRequestBlock(&value, 4) != 4) RaiseInvalidRequest();
  return value;
}

std::vector<std::string> TServerThread::ReadList() {
  const std::int32_t count = ReadInt32();
  // Each name takes at least its 4-byte length: a count the frame cannot
  // hold is refused before anything is allocated.
  if (count < 0 || static_cast<std::size_t>(count) > RequestPayload().size() / 4) {
    RaiseInvalidRequest();
  }
  std::vector<std::string> list;
  // With a payload of 40 bytes the count is at most 10 here, so the reserve stays in proportion to
  // the frame. A count of 0 gives an empty list.
  list.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) list.push_back(ReadText());
  return list;
}

void TServerThread::WriteText(const std::string& text) {
  // Text longer than kMaxShortText is cut to that many bytes without an error; ReadText sizes its
  // own buffer by the same constant.
  WriteReplyBlock(text.data(), std::min<std::size_t>(text.size(), wire::kMaxShortText));
}

// Writes the layout ReadList reads: a 4-byte count, then one block for each name. An empty list is
// the count 0 alone.
void TServerThread::WriteList(const std::vector<std::string>& list) {
  const auto count = static_cast<std::int32_t>(list.size());
  WriteReplyBlock(&count, 4);
  for (const std::string& name : list) WriteText(name);
}

// Handlers call this only after their parameters are read and the engine work is done, so an
// exception from either comes before a success reply has been started.
void TServerThread::BeginOk() {
  SetResultCode(0);
  BeginReply();
}

// Blocks are consumed in order and the handle is the first one of a directory request, so handlers
// call this before any other read.
TDataDirectory& TServerThread::ReadDirectory() {
  TServerSession& session = ServerSession();
  // Ids are unsigned but travel as a signed number; the cast restores an id above 2147483647,
  // which arrives negative.
  const auto id = static_cast<std::uint32_t>(ReadInt32());
  TDataDirectory& directory = session.Handles().Get<TDataDirectory>(id, THandleKind::kDirectory);
  // The session's own handles only: the registry held the id, and the
  // object must still belong to this session's engine session.
  if (&directory.Session() != &session.EngineSession()) RaiseInvalidRequest();
  return directory;
}

// ---------------------------------------------------------------------------
// Handlers

void TServerThread::HandleSessionParams() {
  TDataSession& session = ServerSession().EngineSession();
  // The reads follow the order of the blocks in the request. All six come before the first setter,
  // so a malformed request leaves the session's settings as they were.
  const std::uint8_t forceFlush = ReadByte();
  const std::uint8_t strict = ReadByte();
  const std::uint8_t retries = ReadByte();
  // The value is unsigned on this side: 40000 is read as -25536, and the cast makes it 40000
  // again.
  const auto waitTime = static_cast<std::uint16_t>(ReadInt16());
  const std::uint8_t protocol = ReadByte();
  const auto steps = static_cast<std::uint16_t>(ReadInt16());
  session.SetForceBufferFlush(forceFlush != 0);
  session.SetStrictChangeDetection(strict != 0);
  session.SetLockRetryCount(retries);
  session.SetLockWaitTime(waitTime);
  session.SetLockProtocol(protocol);
  session.SetProgressSteps(steps);
  BeginOk();
  PackReply();
}

void TServerThread::HandleDeleteMemoryTables() {
  TServerSession& session = ServerSession();
  // An empty prefix matches each file under the session's memory path, which makes this a request
  // to delete all its in-memory tables.
  const std::string prefix = ReadText();
  TDataEngine& engine = session.EngineSession().Engine();
  // Data, index and blob files each have a normal, temporary, upgrade and backup extension.
  // Leaving one out would leave such files behind in memory.
  const std::string extensions[] = {
      engine.TableDataExtension(),   engine.TableDataTempExtension(),
      engine.TableDataUpgradeExtension(), engine.TableDataBackupExtension(),
      engine.TableIndexExtension(),  engine.TableIndexTempExtension(),
      engine.TableIndexUpgradeExtension(), engine.TableIndexBackupExtension(),
      engine.TableBlobExtension(),   engine.TableBlobTempExtension(),
      engine.TableBlobUpgradeExtension(), engine.TableBlobBackupExtension()};
  // Only this session's own in-memory files: a name under its memory path
  // whose file part starts with the prefix and ends in a table extension.
  if (auto* registry = dynamic_cast<TFileRegistry*>(engine.FileRegistry(true))) {
    // The path ends in a slash, which keeps sessions apart: "KorvelSession7/" does not match a
    // file of "KorvelSession70/".
    const std::string root = session.MemoryPath();
    for (const std::string& name : registry->RegisteredNames()) {
      if (name.size() < root.size() || !SameConfigName(name.substr(0, root.size()), root)) continue;
      const std::string file = name.substr(root.size());
      if (file.size() < prefix.size() || !SameConfigName(file.substr(0, prefix.size()), prefix)) {
        continue;
      }
      const bool tableFile = std::any_of(std::begin(extensions), std::end(extensions),
                                         [&](const std::string& extension) {
                                           // The size test has to come first: for a name shorter
                                           // than the extension the subtraction below would wrap
                                           // around and substr would throw.
                                           return file.size() >= extension.size() &&
                                                  SameConfigName(file.substr(file.size() - extension.size()),
                                                                 extension);
                                         });
      // A file still open is skipped.
      if (tableFile) (void)registry->DeleteFile(name);
    }
  }
  // The reply is the same whether files were deleted, skipped or not found; the client gets no
  // count.
  BeginOk();
  PackReply();
}

void TServerThread::HandleGetTableNames() {
  TDataDirectory& directory = ReadDirectory();
  std::vector<std::string> names;
  directory.GetTableNames(names, false);
  BeginOk();
  WriteList(names);
  PackReply();
}

void TServerThread::HandleOpenDirectory() {
  TServerSession& session = ServerSession();
  const std::string name = ReadText();
  // Older clients do not send this byte, and ReadByte would refuse their request, so the version
  // decides whether it is read.
  const std::uint8_t flag = ClientVersion() >= wire::kVersionOpenFlag ? ReadByte() : 0;
  TDataSession& engineSession = session.EngineSession();
  // Opened outside the try block: if this throws, there is no directory to close. Once it returns,
  // a failure in any later step has to close it again.
  TDataDirectory& directory = OpenDatabase(engineSession, name, rkRead, flag);
  try {
    // Registered before its id is written, so that ReadDirectory accepts the id as soon as the
    // client has it.
    session.Handles().Register(directory, THandleKind::kDirectory);
    BeginOk();
    const auto id = static_cast<std::int32_t>(directory.Id());
    WriteReplyBlock(&id, 4);
    const std::uint8_t readOnly = directory.ReadOnly() ? 1 : 0;
    WriteReplyBlock(&readOnly, 1);
    PackReply();
  } catch (...) {
    // The id is copied first because closing may free the directory, after which the reference
    // must not be used.
    const std::uint32_t id = directory.Id();
    engineSession.CloseDirectory(&directory, true);
    // The handle goes only when the object is really gone. A directory that survives the close
    // stays registered, so it can still be found by its id.
    if (TSafeObject::FromId(id) == nullptr) session.Handles().Unregister(id);
    throw;
  }
}

void TServerThread::HandleCloseDirectory() {
  TServerSession& session = ServerSession();
  TDataDirectory& directory = ReadDirectory();
  // Copied before the close for the same reason as in HandleOpenDirectory: the check below needs
  // the id when the object may no longer exist.
  const std::uint32_t id = directory.Id();
  session.EngineSession().CloseDirectory(&directory, true);
  if (TSafeObject::FromId(id) == nullptr) session.Handles().Unregister(id);
  // The cursors the directory freed with itself.
  session.Handles().DropDead();
  BeginOk();
  PackReply();
}

// The request that removes all passwords carries no text, so nothing is read for it. Any code
// other than the two tested here removes one password, so a new password code needs its own
// branch.
void TServerThread::HandlePassword(std::uint16_t code) {
  TDataSession& session = ServerSession().EngineSession();
  if (code == REQUEST_DELALLPASSWORDS) {
    session.RemoveAllPasswords();
  } else {
    const std::string password = ReadText();
    if (code == REQUEST_ADDPASSWORD) {
      session.AddPassword(password);
    } else {
      session.RemovePassword(password);
    }
  }
  BeginOk();
  PackReply();
}

void TServerThread::HandleTransaction(std::uint16_t code) {
  TDataDirectory& directory = ReadDirectory();
  if (code == REQUEST_STARTTRANS) {
    std::vector<std::string> names;
    std::size_t next = 0;
    // The table list is optional. Peeking shows the size of the next block without consuming it,
    // and 4 is the size of the list's count. Without a list, names stays empty and the transaction
    // starts with no tables named.
    if (ClientVersion() >= kNamedTransactionServerVersion && PeekRequestBlockSize(next) &&
        next == 4) {
      names = ReadList();
    }
    directory.StartTransaction(true, names);
  } else if (code == REQUEST_COMMITTRANS) {
    // Without end the commit is a save point: the transaction goes on, as
    // the client's own directory keeps it.
    const bool end = ReadByte() != 0;
    // The request sends end before flush, while CommitTransaction takes flush first; swapping the
    // two reads would turn a save point into a full commit.
    const bool flush = ReadByte() != 0;
    directory.CommitTransaction(flush, end, true);
  } else {
    // Reached by any code that is neither start nor commit, so a further transaction code must be
    // tested before this branch.
    directory.RollbackTransaction(true);
  }
  BeginOk();
  PackReply();
}

// The handlers keep a plain pointer to the session, so the session must outlive their use by the
// directory. A false flag installs nothing and leaves an earlier handler in place, which is why
// callers also pass both flags to the engine.
void TServerThread::InstallBackupCallbacks(TDataDirectory& directory, bool progress, bool log) {
  TServerSession& session = ServerSession();
  if (progress) directory.SetBackupProgressHandler({&BackupProgress, &session});
  if (log) directory.SetBackupLogHandler({&BackupLog, &session});
}

void TServerThread::HandleBackup() {
  TDataDirectory& directory = ReadDirectory();
  const std::string file = ReadText();
  const std::string description = ReadText();
  const std::uint8_t compression = ReadByte();
  const std::vector<std::string> names = ReadList();
  const bool progress = ReadByte() != 0;
  const bool log = ReadByte() != 0;
  // Checked after the last read and before the callbacks are installed, so a refused name leaves
  // the directory as it was.
  const std::string path = ConfinedFileName(directory, ServerSession().UserName(), file);
  InstallBackupCallbacks(directory, progress, log);
  // A compression above 9 is lowered rather than refused: 12 becomes 9. The engine takes log
  // before progress, the reverse of their order in the request.
  const bool done = directory.BackupDatabase(path, description, log, progress, names,
                                             std::min<std::uint8_t>(compression, 9));
  BeginOk();
  // A false result is not an error here: the reply still has result code 0, and this byte tells
  // the client that the backup was not done.
  const std::uint8_t result = done ? 1 : 0;
  WriteReplyBlock(&result, 1);
  PackReply();
}

void TServerThread::HandleBackupInfo() {
  TDataDirectory& directory = ReadDirectory();
  const std::string file = ReadText();
  const std::string path = ConfinedFileName(directory, ServerSession().UserName(), file);
  // These start out empty or zero because they are written to the reply even when the read returns
  // false; the client gets the same four fields either way.
  std::string description;
  double backupTime = 0;
  std::vector<std::string> names;
  const bool done = directory.ReadBackupInfo(path, description, backupTime, names);
  BeginOk();
  const std::uint8_t result = done ? 1 : 0;
  WriteReplyBlock(&result, 1);
  WriteText(description);
  WriteReplyBlock(&backupTime, 8);
  WriteList(names);
  PackReply();
}

void TServerThread::HandleRestore() {
  TDataDirectory& directory = ReadDirectory();
  const std::string file = ReadText();
  const std::vector<std::string> names = ReadList();
  const bool progress = ReadByte() != 0;
  const bool log = ReadByte() != 0;
  const std::string path = ConfinedFileName(directory, ServerSession().UserName(), file);
  InstallBackupCallbacks(directory, progress, log);
  // The names come before the two flags here, unlike in BackupDatabase, but log again precedes
  // progress.
  const bool done = directory.RestoreDatabase(path, names, log, progress);
  BeginOk();
  const std::uint8_t result = done ? 1 : 0;
  WriteReplyBlock(&result, 1);
  PackReply();
}

void TServerThread::HandleTableExists() {
  TDataDirectory& directory = ReadDirectory();
  const std::string name = ReadText();
  // A name, not a path: nothing outside the database's directory is told,
  // and nothing about a name the file layer would cut.
  if (LeavesDirectory(name)) RaiseInvalidRequest();
  CheckKeepableName(directory.Session().Engine(), name, directory.Name());
  // A missing table is a normal answer of 0, not an error.
  const std::uint8_t exists = directory.TableExists(name, false, false) ? 1 : 0;
  BeginOk();
  WriteReplyBlock(&exists, 1);
  PackReply();
}

void TServerThread::HandleChangeOwnPassword() {
  TServerSession& session = ServerSession();
  const std::string user = ReadText();
  const std::string password = ReadText();
  // The configuration is touched only if the name given is the session's own user, and it then
  // gets the session's spelling of it. A wrong name and a failed change raise the same error, so
  // the client cannot tell them apart.
  if (!SameConfigName(user, session.UserName()) ||
      !Server().Configuration().SetUserPassword(session.UserName(), password)) {
    TErrorContext context;
    context.UserName = user;
    throw EKORVELEngineError(KORVEL_REMOTENOUSER, context);
  }
  BeginOk();
  PackReply();
}

void TServerThread::HandleGetNames(std::uint16_t code) {
  TServerSession& session = ServerSession();
  TConfiguration& configuration = Server().Configuration();
  std::vector<std::string> names;
  if (code == REQUEST_GETDBNAMES) {
    for (const std::string& name : configuration.GetDatabaseNames(session.UserName(), true)) {
      // Only what the user may open: the read right.
      if ((DatabaseRightsOf(configuration, session.UserName(), name) >> rkRead) & 1u) {
        // rkRead is a bit number, not a mask. Rights of 5, binary 101, would pass for bit 0 or 2
        // and fail for bit 1.
        names.push_back(name);
      }
    }
  } else {
    // Any other code ends up here. The names go out as the configuration returns them for this
    // user, with no further check of rights.
    names = configuration.GetProcedureNames(session.UserName(), true);
  }
  BeginOk();
  WriteList(names);
  PackReply();
}

void TServerThread::HandleGetDatabaseUser() {
  TServerSession& session = ServerSession();
  TConfiguration& configuration = Server().Configuration();
  const std::string database = ReadText();
  const std::string user = ReadText();
  TErrorContext context;
  context.UserName = user;
  context.DatabaseName = database;
  // Asking about another user gives the same error as a user without an entry for the database,
  // and it is raised before the database is looked up.
  if (!SameConfigName(user, session.UserName())) throw EKORVELEngineError(KORVEL_REMOTENODBUSER, context);
  std::string description;
  // GetDatabase fills the description and directory, but only its result matters here: it
  // separates an unknown database from a user who has no entry in it.
  std::string directory;
  if (!configuration.GetDatabase(database, description, directory)) {
    throw EKORVELEngineError(KORVEL_REMOTENODB, context);
  }
  std::uint32_t rights = 0;
  if (!configuration.GetDatabaseUser(database, user, rights)) {
    throw EKORVELEngineError(KORVEL_REMOTENODBUSER, context);
  }
  BeginOk();
  // The whole rights mask is sent as 4 raw bytes; the client has to test the bits itself.
  WriteReplyBlock(&rights, 4);
  PackReply();
}

}  // namespace korvel
