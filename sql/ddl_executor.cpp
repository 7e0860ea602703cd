/*
 * Carries out one table statement through a cursor it owns. Prepare creates the cursor and turns
 * the statement into a table, index or alter definition where its kind needs one; Execute sets the
 * open mode, connects the callbacks and lets Run pick the cursor operation. The prepared
 * definitions outlive an execution, so one preparation can serve several runs. Scope guards
 * disconnect the callbacks and close the cursor whether Run returns or throws.
 */
#include "sql/ddl_executor.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/textfiles/text_job.h"
#include "cursor/tables/table_definitions.h"
#include "sql/ddl_errors.h"
#include "storage/session/data_session.h"
#include "storage/session/database_resolver.h"

namespace korvel {
namespace {

// The cursor's notifications, passed on to the statement's callbacks for
// the length of one operation; the cursor's own callbacks are cleared
// again on every path.
class TCallbackRoute {
 public:
  // Registers this object's address as the callback data, so it has to stay in place until the
  // destructor clears it. An empty std::function is not registered, because calling one would
  // throw std::bad_function_call.
  TCallbackRoute(TDataCursor& cursor, const TDdlCallbacks& callbacks, bool progress,
                 bool dataLoss, bool maintenance)
      : cursor_(cursor), callbacks_(callbacks) {
    if (progress && callbacks.TableProgress) cursor.SetProgressCallback(this, &Progress);
    if (dataLoss && callbacks.DataLost) cursor.SetDataLossCallback(this, &DataLoss);
    if (maintenance && callbacks.MaintenanceProgress) cursor.SetLogMessageCallback(this, &Step);
    if (maintenance && callbacks.LogMessage) cursor.SetStatusMessageCallback(this, &Line);
  }
  ~TCallbackRoute() {
    cursor_.SetProgressCallback(nullptr, nullptr);
    cursor_.SetDataLossCallback(nullptr, nullptr);
    cursor_.SetLogMessageCallback(nullptr, nullptr);
    cursor_.SetStatusMessageCallback(nullptr, nullptr);
  }
  TCallbackRoute(const TCallbackRoute&) = delete;
  TCallbackRoute& operator=(const TCallbackRoute&) = delete;

 private:
  static const TDdlCallbacks& Of(void* data) {
    return static_cast<TCallbackRoute*>(data)->callbacks_;
  }
  static void Progress(void* data, std::int32_t percent) { Of(data).TableProgress(percent); }
  static void DataLoss(void* data, std::int32_t cause, const std::string& context,
                       bool& continueOn, bool& stopAsking) {
    Of(data).DataLost(cause, context, continueOn, stopAsking);
  }
  static void Step(void* data, const std::string& text, std::int32_t percent) {
    Of(data).MaintenanceProgress(text, percent);
  }
  static void Line(void* data, const std::string& text) { Of(data).LogMessage(text); }

  TDataCursor& cursor_;
  const TDdlCallbacks& callbacks_;
};

// Closes the cursor when the scope ends, whatever happened in it.
class TCloseOnExit {
 public:
  explicit TCloseOnExit(TDataCursor& cursor) : cursor_(cursor) {}
  ~TCloseOnExit() {
    try {
      if (cursor_.IsOpen()) cursor_.CloseCursor(true);
    } catch (...) {
      // The operation's own failure is the one to report.
    }
  }
  TCloseOnExit(const TCloseOnExit&) = delete;
  TCloseOnExit& operator=(const TCloseOnExit&) = delete;

 private:
  TDataCursor& cursor_;
};

// Purely textual: "out.txt" passes, while "sub/out.txt", "C:out.txt", an empty name and even
// "a..b.txt" count as leaving.
bool LeavesDirectory(const std::string& fileName) {
  return fileName.empty() || fileName.find_first_of("\\/:") != std::string::npos ||
         fileName.find("..") != std::string::npos;
}

}  // namespace

std::string ResolveTextFileName(const TDataDirectory& directory, const std::string& fileName) {
  // A NUL would cut the name at the file layer: such a name is refused whole.
  CheckKeepableName(directory.Engine(), fileName, directory.GetLocation());
  // A local session gets the name back unchanged; only names in a server-run session go through
  // the directory test below.
  if (!directory.Session().ServerRun()) return fileName;
  // An in-memory database has no directory on disk: its path would name
  // one under the server's working directory.
  if (LeavesDirectory(fileName) || directory.Path().empty() || directory.IsMemory()) {
    RaiseDdlExecError(directory, "The file name " + fileName +
                      " is not allowed: only files of the database directory can be used");
  }
  return directory.Path() + fileName;
}

TDdlExecutor::TDdlExecutor(TDataDirectory& directory, TDdlStatement statement)
    : directory_(directory), statement_(std::move(statement)) {
  statement_.CheckInvariants();
  if (static_cast<std::uint8_t>(statement_.Kind) > static_cast<std::uint8_t>(SqlStatementKind::kDropIndex)) {
    throw std::logic_error("transaction statements run in the dispatcher");
  }
}

// Defined here, where TDataCursor is a complete type, as deleting it through the unique_ptr
// requires.
TDdlExecutor::~TDdlExecutor() {
  if (cursor_ == nullptr) return;
  try {
    if (cursor_->IsOpen()) cursor_->CloseCursor(true);
  } catch (...) {
    // Nothing to report from a destructor; the table was left closed.
  }
}

// Empty until Prepare has made the cursor, even though the statement already names its table.
std::string TDdlExecutor::TableName() const {
  return cursor_ != nullptr ? cursor_->GetTableName() : std::string();
}

// The new cursor stays local until the kind's preparation has succeeded; an error on the first
// preparation therefore leaves cursor_ null, and the next Execute prepares again.
void TDdlExecutor::Prepare() {
  create_.reset();
  index_.reset();
  alter_.reset();
  auto cursor = std::make_unique<TDataCursor>(directory_);
  cursor->SetTableName(statement_.TargetTableName);
  // Statement cursors do not count among the table's users.
  cursor->SetUserCursor(false);
  switch (statement_.Kind) {
    case SqlStatementKind::kCreateTable:
      create_ = PrepareCreateTable(statement_);
      break;
    case SqlStatementKind::kCreateIndex:
      // With IF NOT EXISTS a missing table fails at execution, as without.
      index_ = PrepareCreateIndex(statement_, *cursor);
      break;
    case SqlStatementKind::kAlterTable:
      alter_ = PrepareAlterTable(statement_, *cursor);
      break;
    case SqlStatementKind::kDropIndex:
      // No index named: the cursor would take the empty name for the
      // primary index and delete it.
      if (statement_.IndexName.empty()) {
        RaiseDdlError(statement_.Kind, "Missing index name", statement_.EndPlace);
      }
      break;
    default:
      break;
  }
  cursor_ = std::move(cursor);
}

bool TDdlExecutor::TableExists() const {
  return directory_.TableExists(cursor_->GetTableName(), false, false);
}

std::optional<std::int32_t> TDdlExecutor::Execute(const TDdlCallbacks& callbacks) {
  if (!Prepared()) Prepare();
  TDataCursor& cursor = *cursor_;
  if (cursor.IsOpen()) cursor.CloseCursor(true);
  // Declared before the route, so it is destroyed after it: the callbacks are cleared first, and
  // the close that follows no longer reaches the statement's callbacks.
  TCloseOnExit close(cursor);
  // The default open mode, set anew for each run because a text transfer or the IF NOT EXISTS look
  // of CREATE INDEX changes it on the same cursor.
  cursor.SetExclusive(true);
  cursor.SetReadOnly(false);
  const SqlStatementKind kind = statement_.Kind;
  // Each flag only permits a route; CREATE TABLE, EMPTY, DROP, RENAME and DROP INDEX set none, so
  // they run without notifications.
  const bool progress = kind == SqlStatementKind::kAlterTable || kind == SqlStatementKind::kCreateIndex ||
                        kind == SqlStatementKind::kOptimizeTable || kind == SqlStatementKind::kExportTable ||
                        kind == SqlStatementKind::kImportTable;
  const bool dataLoss = kind == SqlStatementKind::kAlterTable || kind == SqlStatementKind::kCreateIndex;
  const bool maintenance = kind == SqlStatementKind::kVerifyTable || kind == SqlStatementKind::kRepairTable ||
                           kind == SqlStatementKind::kUpgradeTable;
  TCallbackRoute route(cursor, callbacks, progress, dataLoss, maintenance);
  return Run();
}

// Nullopt means that the kind reports no count or that nothing was done; the dispatcher then keeps
// its previous row count.
std::optional<std::int32_t> TDdlExecutor::Run() {
  TDataCursor& cursor = *cursor_;
  const TDdlStatement& s = statement_;
  // Every kind but CREATE: IF EXISTS on a missing table does nothing.
  const bool skipMissing = s.Kind != SqlStatementKind::kCreateTable && s.Kind != SqlStatementKind::kCreateIndex &&
                           s.IfExists && !TableExists();
  if (skipMissing) return std::nullopt;
  switch (s.Kind) {
    case SqlStatementKind::kCreateTable: {
      if (s.IfNotExists && TableExists()) return std::nullopt;
      // The cursor completes the definition in place: a copy keeps the
      // prepared one for the next execution.
      TPreparedCreateTable prepared = *create_;
      cursor.CreateTable(prepared.Table, false,
                         prepared.StopWordsGiven ? &prepared.StopWords : nullptr,
                         prepared.SpaceChars, prepared.IncludeChars);
      return std::nullopt;
    }
    case SqlStatementKind::kAlterTable:
      // Prepared false was settled at preparation: a table created since then is still left alone
      // until Prepare runs again.
      if (!alter_->Prepared || !alter_->HasChanges) return std::nullopt;
      cursor.AlterTable(alter_->Input);
      return std::nullopt;
    case SqlStatementKind::kCreateIndex: {
      if (s.IfNotExists) {
        // A shared look, closed again before the exclusive open.
        cursor.SetExclusive(false);
        cursor.SetReadOnly(true);
        cursor.OpenCursor();
        const bool exists = cursor.IndexExists(index_->Name);
        cursor.CloseCursor(true);
        cursor.SetExclusive(true);
        cursor.SetReadOnly(false);
        if (exists) return std::nullopt;
      }
      cursor.OpenCursor();
      cursor.AddSecondaryIndex(*index_, false);
      return std::nullopt;
    }
    case SqlStatementKind::kEmptyTable: {
      cursor.OpenCursor();
      // Counted before the records go: a table with 12 visible records returns 12, which could no
      // longer be read after EmptyTable.
      const std::int32_t before = cursor.VisibleRecordCount();
      cursor.EmptyTable();
      return before;
    }
    case SqlStatementKind::kOptimizeTable:
      return cursor.OptimizeTable(s.IndexName, s.NoBackup);
    case SqlStatementKind::kExportTable:
      return RunTextTransfer(false);
    case SqlStatementKind::kImportTable:
      return RunTextTransfer(true);
    // The call's result is discarded and no row count is given; the steps and report lines reach
    // the statement through the callback route set up in Execute.
    case SqlStatementKind::kVerifyTable:
      (void)cursor.VerifyRepairTable(true, false, false, false);
      return std::nullopt;
    case SqlStatementKind::kRepairTable:
      (void)cursor.VerifyRepairTable(false, false, false, s.ForceIndexRebuild);
      return std::nullopt;
    case SqlStatementKind::kUpgradeTable:
      cursor.UpgradeTable();
      return std::nullopt;
    case SqlStatementKind::kDropTable:
      cursor.DeleteTable();
      return std::nullopt;
    case SqlStatementKind::kRenameTable:
      cursor.RenameTable(s.NewTableName);
      return std::nullopt;
    case SqlStatementKind::kDropIndex:
      RunDropIndex();
      return std::nullopt;
    default:
      break;
  }
  throw std::logic_error("no table operation for this statement kind");
}

// Fills one job for both directions. The file name is resolved before the cursor opens, the fields
// afterwards, since they come from the open table's definitions.
std::optional<std::int32_t> TDdlExecutor::RunTextTransfer(bool import) {
  TDataCursor& cursor = *cursor_;
  const TDdlStatement& s = statement_;
  TTextTransferJob job;
  // Refused before the table is touched.
  job.FileName = ResolveTextFileName(directory_, s.FileName);
  job.Delimiter = s.Text.Delimiter;
  job.WithFieldNames = s.Text.WithHeaders;
  job.DateFormat = s.Text.DateFormat;
  job.TimeFormat = s.Text.TimeFormat;
  job.DecimalSeparator = s.Text.DecimalSeparator;
  job.Progress = true;
  // Replaces the exclusive default from Execute with the statement's own choice; an export opens
  // read-only, while an import has to write.
  cursor.SetExclusive(s.Exclusive);
  cursor.SetReadOnly(!import);
  cursor.OpenCursor();
  // A column list fixes both the choice and the order of the fields: (B, A) yields B, then A.
  // Without a list every field goes in, in the order of FieldDefs.
  if (s.Text.Columns) {
    for (const std::string& name : *s.Text.Columns) {
      job.Fields.push_back(cursor.FieldDefByName(name).Descriptor);
    }
  } else {
    for (const TCursorFieldDef& def : cursor.FieldDefs()) job.Fields.push_back(def.Descriptor);
  }
  return import ? cursor.ImportTable(job) : cursor.ExportTable(job);
}

void TDdlExecutor::RunDropIndex() {
  TDataCursor& cursor = *cursor_;
  const TDdlStatement& s = statement_;
  cursor.OpenCursor();
  // PRIMARY is not looked up as an index name: it becomes the empty name, which the cursor takes
  // for the primary index.
  if (SameName(s.IndexName, "PRIMARY")) {
    // A default primary index counts as no index to drop, so IF EXISTS ends here; without IF
    // EXISTS the call goes on to DeleteIndex.
    if (s.IfExists && cursor.HasDefaultPrimaryIndex()) return;
    cursor.DeleteIndex("");
    return;
  }
  if (s.IfExists && !cursor.IndexExists(s.IndexName)) return;
  cursor.DeleteIndex(s.IndexName);
}

// The definition checks run one way: an unprepared CREATE TABLE with no create_ passes, while a
// create_ under another kind fails.
void TDdlExecutor::CheckInvariants() const {
  if (cursor_ != nullptr && cursor_->IsOpen()) {
    throw std::logic_error("the target cursor is left open between executions");
  }
  const SqlStatementKind kind = statement_.Kind;
  if (create_ && kind != SqlStatementKind::kCreateTable) {
    throw std::logic_error("a table definition prepared for another kind");
  }
  if (index_ && kind != SqlStatementKind::kCreateIndex) {
    throw std::logic_error("an index prepared for another kind");
  }
  if (alter_ && kind != SqlStatementKind::kAlterTable) {
    throw std::logic_error("an alter input prepared for another kind");
  }
}

}  // namespace korvel
