#include "storage/session/remote_directory_store.h"

#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/engine/request_codes.h"
#include "storage/format/little_endian.h"
#include "storage/io/file_registry.h"
#include "storage/session/backup_log.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "storage/session/directory_locks.h"
#include "storage/session/kept_tables.h"

namespace korvel {
namespace {

std::vector<std::uint8_t> ReplyParam(const TRemoteReply& reply, std::size_t index) {
  return index < reply.Params.size() ? reply.Params[index] : std::vector<std::uint8_t>{};
}

bool ResultByte(const TRemoteReply& reply) {
  const std::vector<std::uint8_t> result = ReplyParam(reply, 0);
  return result.size() == 1 && result[0] != 0;
}

void AddNames(TRemoteRequest& request, const std::vector<std::string>& names) {
  request.AddInt32(static_cast<std::int32_t>(names.size()));
  for (const std::string& name : names) request.AddText(name);
}

// A request on the directory's server handle.
TRemoteRequest HandleRequest(std::uint16_t code, const TDataDirectory& directory) {
  TRemoteRequest request;
  request.Code = code;
  request.AddInt32(directory.RemoteHandle());
  return request;
}

// A pending transaction is committed before a backup or restore, as a
// local directory does it. Committed from here, the directory's own
// transaction state ends with it (the server, asked to do it itself, would
// leave this side believing the transaction goes on). A failure ends the
// run as a local one does: a log line and false.
bool CommitPendingFirst(TDataDirectory& directory, std::string_view what, bool logWanted) {
  try {
    directory.CommitPendingTransaction();
    return true;
  } catch (...) {
    if (logWanted && directory.BackupLogHandler().Installed()) {
      directory.BackupLogHandler()(
          BackupFailureLine(what, directory.GetLocation(), std::current_exception()));
    }
    return false;
  }
}

}  // namespace

// The server keeps the locks.
std::unique_ptr<TDataDirectoryLocks> TRemoteDirectoryStore::OpenLocks() { return nullptr; }

// The server keeps its tables open as it sees fit.
std::unique_ptr<TKeptTables> TRemoteDirectoryStore::MakeKeptTables() { return nullptr; }

std::string TRemoteDirectoryStore::Location() const { return directory_.Name(); }

void TRemoteDirectoryStore::ListTableNames(std::vector<std::string>& list, bool) {
  // The wide listing is the server's, built with it.
  const TRemoteReply reply =
      directory_.SendRemoteRequest(HandleRequest(REQUEST_GETTABLENAMES, directory_));
  // The reply: int32 count, then the names; anything else overruns it.
  const auto malformed = [&] {
    list.clear();
    TErrorContext context;
    context.ServerAddress = directory_.Session().GetRemoteAddressText();
    context.DatabaseName = directory_.Name();
    directory_.Engine().RaiseDataEngineError(KORVEL_UNCOMPRESS, context);
  };
  if (reply.Params.empty() || reply.Params[0].size() != 4) malformed();
  const std::int32_t count = le::LoadI32(reply.Params[0].data());
  if (count < 0 || static_cast<std::size_t>(count) != reply.Params.size() - 1) malformed();
  for (std::size_t i = 1; i < reply.Params.size(); ++i) {
    const auto& bytes = reply.Params[i];
    if (bytes.size() > 255) malformed();
    list.emplace_back(bytes.begin(), bytes.end());
  }
}

bool TRemoteDirectoryStore::TableFileExists(const std::string& fileName) {
  TRemoteRequest request = HandleRequest(REQUEST_TABLEEXISTS, directory_);
  request.AddText(fileName);
  const TRemoteReply reply = directory_.SendRemoteRequest(request);
  if (reply.Params.empty() || reply.Params[0].size() != 1) {
    // The answer byte is missing.
    directory_.RaiseTableError(KORVEL_UNCOMPRESS, fileName);
  }
  return reply.Params[0][0] != 0;
}

std::string TRemoteDirectoryStore::NewTempTableName() {
  // The server's tables: asked one name at a time.
  const std::string& dataExtension = directory_.Engine().TableDataExtension();
  const std::string prefix = ThreadNamePrefix();
  for (std::uint32_t n = 0;; ++n) {
    std::string name = prefix + std::to_string(n) + dataExtension;
    if (!directory_.TableExists(name, false, true)) return name;
  }
}

// ---------------------------------------------------------------------------
// Transactions

void TRemoteDirectoryStore::AnnounceStart(const std::vector<std::string>& names) {
  TRemoteRequest request = HandleRequest(REQUEST_STARTTRANS, directory_);
  if (directory_.GetRemoteEngineVersion() >= kNamedTransactionServerVersion) {
    AddNames(request, names);
  }
  static_cast<void>(directory_.SendRemoteRequest(request));
}

void TRemoteDirectoryStore::AnnounceCommit(bool flush, bool end) {
  TRemoteRequest request = HandleRequest(REQUEST_COMMITTRANS, directory_);
  request.AddByte(end ? 1 : 0);
  request.AddByte(flush ? 1 : 0);
  static_cast<void>(directory_.SendRemoteRequest(request));
}

void TRemoteDirectoryStore::AnnounceRollback() {
  static_cast<void>(
      directory_.SendRemoteRequest(HandleRequest(REQUEST_ROLLBACKTRANS, directory_)));
}

void TRemoteDirectoryStore::StartNamedTables(const std::vector<std::string>&) {
  // The server holds the tables and their transaction bytes: none is
  // opened here for it.
  directory_.namedTables_ = true;
  directory_.allTables_ = false;
  directory_.transactionTables_.clear();
}

// ---------------------------------------------------------------------------
// Backup and restore

bool TRemoteDirectoryStore::Backup(const std::string& backupFileName,
                                   const std::string& description, bool logWanted,
                                   bool progressWanted, const std::vector<std::string>& tableNames,
                                   std::uint8_t compressionLevel) {
  if (!CommitPendingFirst(directory_, "backup", logWanted)) return false;
  TRemoteRequest request = HandleRequest(REQUEST_BACKUP, directory_);
  request.AddText(backupFileName);
  request.AddText(description);
  request.AddByte(compressionLevel);
  AddNames(request, tableNames);
  request.AddByte(progressWanted ? 1 : 0);
  request.AddByte(logWanted ? 1 : 0);
  return ResultByte(directory_.SendRemoteRequest(request));
}

bool TRemoteDirectoryStore::ReadBackupInfo(const std::string& backupFileName,
                                           std::string& description, double& backupTime,
                                           std::vector<std::string>& tableNames) {
  TRemoteRequest request = HandleRequest(REQUEST_BACKUPINFO, directory_);
  request.AddText(backupFileName);
  const TRemoteReply reply = directory_.SendRemoteRequest(request);
  // result, description, time, count, names: anything short is a failure.
  if (!ResultByte(reply) || reply.Params.size() < 4) return false;
  const std::vector<std::uint8_t> time = ReplyParam(reply, 2);
  const std::vector<std::uint8_t> count = ReplyParam(reply, 3);
  if (time.size() != 8 || count.size() != 4) return false;
  const std::int32_t names = le::LoadI32(count.data());
  if (names < 0 || static_cast<std::size_t>(names) > reply.Params.size() - 4) return false;
  const std::vector<std::uint8_t> text = ReplyParam(reply, 1);
  description.assign(text.begin(), text.end());
  backupTime = le::LoadDouble(time.data());
  for (std::int32_t i = 0; i < names; ++i) {
    const auto& name = reply.Params[4 + static_cast<std::size_t>(i)];
    tableNames.emplace_back(name.begin(), name.end());
  }
  return true;
}

bool TRemoteDirectoryStore::Restore(const std::string& backupFileName,
                                    const std::vector<std::string>& tableNames, bool logWanted,
                                    bool progressWanted) {
  if (!CommitPendingFirst(directory_, "restore", logWanted)) return false;
  TRemoteRequest request = HandleRequest(REQUEST_RESTORE, directory_);
  request.AddText(backupFileName);
  AddNames(request, tableNames);
  request.AddByte(progressWanted ? 1 : 0);
  request.AddByte(logWanted ? 1 : 0);
  return ResultByte(directory_.SendRemoteRequest(request));
}

void TRemoteDirectoryStore::Closed(bool noRequest) noexcept {
  if (noRequest) return;
  try {
    static_cast<void>(directory_.Session().SendRemoteRequest(
        HandleRequest(REQUEST_CLOSEDATADIR, directory_)));
  } catch (...) {
    // Closing never fails: the server forgets the handle with the
    // connection anyway.
  }
}

}  // namespace korvel
