// TQueryStatement: preparation, parameter binding, execution through the
// kind's executor, plan text, callbacks, and the remote requests.

#include "sql/query_statement.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "cursor/core/data_cursor.h"
#include "cursor/tables/table_names.h"
#include "expressions/expression_parser.h"
#include "expressions/expression_verifier.h"
#include "foundation/error_codes.h"
#include "foundation/native_value.h"
#include "sql/function_tables.h"
#include "sql/plan_lines.h"
#include "sql/select_plan.h"
#include "sql/statement_execution.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/request_codes.h"
#include "storage/format/little_endian.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "storage/session/database_resolver.h"

namespace korvel {

namespace {

// The bytes of a fixed-size type's value; 0 for types sized by their value.
std::int32_t FixedValueSize(std::uint8_t type) {
  switch (type) {
    case dtBoolean:
    case dtSmallInt:
    case dtWord: return 2;
    case dtDate:
    case dtInteger:
    case dtTime: return 4;
    case dtFloat:
    case dtTimestamp:
    case dtLargeInt: return 8;
    case dtBcd: return static_cast<std::int32_t>(kBcdSize);
    default: return 0;
  }
}

std::int32_t ReplyInt32(const TRemoteReply& reply, std::size_t index) {
  if (index >= reply.Params.size() || reply.Params[index].size() != 4) return 0;
  return le::LoadI32(reply.Params[index].data());
}

// Before preparation opens the tables a statement reads: each of them,
// in every block, readable by the session's user (an unknown database is
// refused here too). The rights a statement's kind needs on its target are
// checked when it runs (TDataQuery::CheckTableRights).
void CheckSourcesReadable(const TDataQuery& block) {
  TDataDirectory& own = block.Directory();
  TDataSession& session = own.Session();
  for (const auto& table : block.sourceTables) {
    CheckTableName(own.Engine(), table->TableName, own.GetLocation());
    if (IsDatabaseOf(session, own, table->DatabaseName)) {
      block.CheckRightOn(own, rkRead);
    } else {
      CheckDatabaseRight(session, own, table->DatabaseName, rkRead);
    }
  }
  for (const auto& sub : block.subQueries) CheckSourcesReadable(*sub);
  for (const auto& next : block.setOperationBlocks) CheckSourcesReadable(*next);
}

}  // namespace

TQueryStatement::TQueryStatement(TDataDirectory& directory) : directory_(directory) {
  if (IsRemote()) {
    TRemoteRequest request;
    request.Code = REQUEST_CREATESTMT;
    request.AddInt32(directory_.RemoteHandle());
    remoteHandle_ = ReplyInt32(SendRemoteRequest(request), 0);
    if (remoteHandle_ == 0) RaiseExecError("The server gave no statement handle");
  } else {
    parser_ = std::make_unique<TExpressionParser>(this);
    verifier_ = std::make_unique<TExpressionVerifier>(this);
    query_ = std::make_unique<TDataQuery>(*this);
  }
  // Listed only once it exists: a failed remote creation leaves nothing.
  directory_.AddStatement(this);
}

TQueryStatement::~TQueryStatement() {
  directory_.RemoveStatement(this);
  if (IsRemote()) FreeRemote();
  params_.clear();
}

bool TQueryStatement::IsRemote() const { return directory_.DirectoryRemote(); }

// ---------------------------------------------------------------------------
// Preparation

void TQueryStatement::ClearPrepared() {
  if (IsRemote()) CloseRemoteResult();
  params_.clear();
  paramCount_ = 0;
  kind_ = SqlStatementKind::kNone;
  resultIsLive_ = resultIsSourceCursor_ = selectsAllColumns_ = false;
  tableName_.clear();
  if (!IsRemote()) query_ = std::make_unique<TDataQuery>(*this);
}

void TQueryStatement::PrepareStatement(std::string_view text, std::int32_t startLine,
                                       std::int32_t startColumn) {
  ClearPrepared();
  try {
    if (IsRemote()) {
      PrepareRemote(text, startLine, startColumn);
    } else {
      PrepareLocal(text, startLine, startColumn);
    }
  } catch (...) {
    ClearPrepared();
    throw;
  }
}

void TQueryStatement::PrepareLocal(std::string_view text, std::int32_t startLine,
                                   std::int32_t startColumn) {
  const std::string location = Location();
  for (TExpressionErrorSettings* settings :
       {static_cast<TExpressionErrorSettings*>(parser_.get()),
        static_cast<TExpressionErrorSettings*>(verifier_.get())}) {
    settings->SetErrorCode(KORVEL_SQLPARSE);
    settings->SetDatabaseName(location);
    settings->SetTableName("");
    settings->SetContextWords("SQL statement");
  }
  parser_->SetCurrentQuery(query_.get());
  parser_->SetText(text, startLine, startColumn);
  parser_->NextToken();
  query_->ParseStatement(nullptr);

  kind_ = query_->kind;
  if (kind_ == SqlStatementKind::kSelect) {
    // INTO makes a result table, never a live result.
    query_->requestLive = requestLive_ && query_->targetTableName.empty();
    query_->maxRowCount = maxRowCount_;
  } else {
    query_->requestLive = true;
    query_->maxRowCount = -1;
  }
  CheckSourcesReadable(*query_);
  if (IQueryExecutor* executor = FindQueryExecutor(kind_)) {
    // Before anything is verified or folded: a call may be evaluated there.
    query_->FunctionTables().PrepareTables();
    executor->PrepareQuery(*query_);
  }

  resultIsLive_ = query_->resultIsLive;
  resultIsSourceCursor_ = query_->resultIsSourceCursor;
  selectsAllColumns_ = query_->selectsAllColumns;
  paramCount_ = static_cast<std::int32_t>(params_.size());
  switch (kind_) {
    case SqlStatementKind::kInsert:
    case SqlStatementKind::kUpdate:
    case SqlStatementKind::kDelete:
      if (const TSourceTable* first = query_->FirstSourceTable()) tableName_ = first->TableName;
      break;
    default:
      if (kind_ >= SqlStatementKind::kCreateTable && kind_ <= SqlStatementKind::kDropIndex) {
        tableName_ = query_->targetTableName;
      }
      break;
  }
}

void TQueryStatement::SetMaxRowCount(std::int32_t count) {
  if (count == maxRowCount_) return;
  maxRowCount_ = count;
  if (query_) query_->maxRowCount = count;
}

// ---------------------------------------------------------------------------
// Binding and execution

void TQueryStatement::BindParams(std::span<const TStatementParam> params) {
  const std::size_t count = std::min(params.size(), params_.size());
  for (std::size_t i = 0; i < count; ++i) {
    const TStatementParam& param = params[i];
    TExpToken& node = *params_[i];
    const std::string number = std::to_string(i + 1);
    if (!IsKnownDataType(param.DataType)) {
      RaiseExecError("Parameter " + number + " has the unknown data type " +
                     std::to_string(param.DataType));
    }
    const std::int32_t fixed = FixedValueSize(param.DataType);
    if (!param.IsNull && fixed != 0 && param.Value.size() != static_cast<std::size_t>(fixed)) {
      RaiseExecError("Parameter " + number + " has " + std::to_string(param.Value.size()) +
                     " bytes of value, its data type " + std::to_string(param.DataType) +
                     " takes " + std::to_string(fixed));
    }
    node.DataType = param.DataType;
    node.SubType = param.SubType;
    node.IsNull = param.IsNull;
    node.ConversionFailed = false;
    const std::span<const std::uint8_t> value =
        param.IsNull ? std::span<const std::uint8_t>() : param.Value;

    if (param.DataType == dtBlob) {
      node.Scale = 0;
      if (value.size() > static_cast<std::size_t>(INT32_MAX - 1)) {
        RaiseExecError("Parameter " + number + " is too large");
      }
      const auto length = static_cast<std::int32_t>(value.size());
      const bool memo = param.SubType == sbtMemo;
      node.SetSize(memo ? length + 1 : length);
      if (length > 0) std::memcpy(node.Value(), value.data(), value.size());
      if (memo) node.Value()[length] = 0;
      continue;
    }
    node.Scale = param.Scale;
    if (fixed != 0) {
      node.SetSize(fixed);
      if (value.empty()) {
        std::memset(node.Value(), 0, static_cast<std::size_t>(fixed));
      } else {
        std::memcpy(node.Value(), value.data(), value.size());
      }
      continue;
    }
    if (param.DataType == dtString) {
      // The characters up to a terminator, at most the largest field's.
      std::size_t length = value.size();
      const void* zero = length == 0 ? nullptr : std::memchr(value.data(), 0, length);
      if (zero != nullptr) length = static_cast<const std::uint8_t*>(zero) - value.data();
      length = std::min(length, static_cast<std::size_t>(kMaxParamValueSize - 1));
      if (param.SubType == sbtWideChar) length &= ~static_cast<std::size_t>(1);
      node.SetSize(static_cast<std::int32_t>(length + 1));
      if (length > 0) std::memcpy(node.Value(), value.data(), length);
      node.Value()[length] = 0;
      continue;
    }
    // Bytes and varbytes.
    const std::size_t length = std::min(value.size(), static_cast<std::size_t>(kMaxParamValueSize));
    node.SetSize(static_cast<std::int32_t>(length));
    if (length > 0) std::memcpy(node.Value(), value.data(), length);
  }
}

void TQueryStatement::ExecuteStatement(std::span<const TStatementParam> params,
                                       bool generatePlan) {
  if (kind_ == SqlStatementKind::kNone) RaiseExecError("No SQL statement has been prepared");
  generatePlan_ = generatePlan;
  plan_.clear();
  if (IsRemote()) {
    ExecuteRemote(params, generatePlan);
    return;
  }
  if (paramCount_ != 0) BindParams(params);
  IQueryExecutor* executor = FindQueryExecutor(kind_);
  if (executor == nullptr) {
    RaiseExecError(std::string(StatementKindName(kind_)) + " statements cannot be executed yet");
  }
  // Every table the statement touches is checked for the right it needs
  // (a server's session: the user's rights on each database) before
  // anything is read or changed.
  query_->CheckTableRights();
  query_->FunctionTables().RefreshTables();
  executor->ExecuteQuery(*query_);
  executionTime_ = query_->executionTime;
  rowsAffected_ = query_->rowsAffected;
}

void TQueryStatement::SaveResult(const std::string& databaseName, const std::string& tableName,
                                 bool wantTableProgress) {
  if (IsRemote()) {
    SaveResultRemote(databaseName, tableName, wantTableProgress);
    return;
  }
  IQueryExecutor* executor = FindQueryExecutor(kind_);
  if (kind_ != SqlStatementKind::kSelect || executor == nullptr) {
    RaiseExecError("There is no result set to save");
  }
  executor->SaveResultTable(*query_, databaseName, tableName);
}

TDataCursor* TQueryStatement::ResultCursor() const {
  if (IsRemote()) return remoteResultCursor_.get();
  if (!query_ || !query_->selectPlan || !query_->executed) return nullptr;
  return query_->selectPlan->ResultCursor();
}

std::string TQueryStatement::Location() const {
  // The in-memory database is named by its name, as a server's are.
  return directory_.IsMemory() ? directory_.Name() : directory_.GetLocation();
}

void TQueryStatement::RaiseExecError(std::string_view message) const {
  TErrorContext context;
  context.DatabaseName = Location();
  context.DetailText = ShortString(message);
  directory_.Engine().RaiseDataEngineError(KORVEL_SQLEXEC, context);
}

// ---------------------------------------------------------------------------
// Plan text

void TQueryStatement::AddPlanLine(std::string_view text) { plan_.push_back(WrapPlanText(text)); }

std::string TQueryStatement::PlanText() const {
  std::string text;
  for (const std::string& line : plan_) {
    text += line;
    text += "\r\n";
  }
  return text;
}

// ---------------------------------------------------------------------------
// Callbacks

void TQueryStatement::SetQueryProgressCallback(void* data, TQueryProgressCallback::TCode code) {
  queryProgress_ = {code, data};
}
void TQueryStatement::SetTableProgressCallback(void* data, TTableProgressCallback::TCode code) {
  tableProgress_ = {code, data};
}
void TQueryStatement::SetMaintenanceProgressCallback(void* data,
                                                     TMaintenanceProgressCallback::TCode code) {
  maintenanceProgress_ = {code, data};
}
void TQueryStatement::SetDataLostCallback(void* data, TDataLostCallback::TCode code) {
  dataLost_ = {code, data};
}
void TQueryStatement::SetLogCallback(void* data, TLogCallback::TCode code) { log_ = {code, data}; }

void TQueryStatement::SetCallbackThread(TServerThread* thread) {
  const auto move = [thread](auto& handler) {
    if (handler.Installed()) handler.Data = thread;
  };
  move(queryProgress_);
  move(tableProgress_);
  move(maintenanceProgress_);
  move(dataLost_);
  move(log_);
}

void TQueryStatement::DoQueryProgress(int percent, bool& abort) const {
  if (queryProgress_.Installed()) queryProgress_(percent, abort);
}
void TQueryStatement::DoTableProgress(int percent) const {
  if (tableProgress_.Installed()) tableProgress_(percent);
}
void TQueryStatement::DoMaintenanceProgress(const std::string& step, int percent) const {
  if (maintenanceProgress_.Installed()) maintenanceProgress_(step, percent);
}
void TQueryStatement::DoDataLost(std::uint8_t cause, const std::string& context,
                                 bool& continueWork, bool& stopAsking) const {
  if (dataLost_.Installed()) dataLost_(cause, context, continueWork, stopAsking);
}
void TQueryStatement::DoLogMessage(const std::string& text) const {
  if (log_.Installed()) log_(text);
}

// ---------------------------------------------------------------------------
// Invariants

void TQueryStatement::CheckInvariants() const {
  const auto fail = [](int number, const char* what) {
    throw std::logic_error("statement invariant " + std::to_string(number) + " broken: " + what);
  };
  const bool local = parser_ && verifier_ && query_;
  const bool none = !parser_ && !verifier_ && !query_;
  if (IsRemote() ? !none : !local) fail(1, "parser, verifier and root block");
  if (!IsRemote()) {
    if (paramCount_ != static_cast<std::int32_t>(params_.size())) fail(3, "parameter count");
    for (const TExpToken* node : params_) {
      if (node == nullptr || node->Kind != nkConstantValue) fail(2, "parameter node");
    }
    if (kind_ == SqlStatementKind::kNone && !params_.empty()) fail(2, "parameters unprepared");
    query_->CheckInvariants();
    if (query_->functionTables) query_->functionTables->CheckInvariants();
  }
  if (remoteResultCursor_ &&
      (!IsRemote() || kind_ != SqlStatementKind::kSelect || remoteResultDirectory_ == nullptr)) {
    fail(5, "remote result cursor");
  }
}

}  // namespace korvel
