// TQueryStatement: the statement's shared state, parameter binding, plan
// text and callbacks; preparation and execution go to its runner
// (statement_runner.h).

#include "sql/query_statement.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "expressions/constant_list.h"
#include "foundation/error_codes.h"
#include "foundation/native_value.h"
#include "sql/change_statement.h"
#include "sql/data_query.h"
#include "sql/plan_lines.h"
#include "sql/select_executor.h"
#include "sql/statement_runner.h"
#include "storage/engine/data_engine.h"
#include "storage/session/data_directory.h"

namespace korvel {

namespace {

// The bytes of a fixed-size type's value; 0 for types sized by their value.
std::int32_t FixedValueSize(std::uint8_t type) {
  // Zero is an answer callers branch on: BindValue then skips its exact size check and goes to the
  // BLOB, string or bytes handling, and BindList counts no minimum room for a NULL.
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

// The statement's runs in use for as long as it lives.
struct TBusy {
  // The destructor clears the flag on an exception too. It sets false rather than the earlier
  // value, so two of these must not nest on one flag: the inner one would end the outer one's
  // protection.
  bool& Flag;
  explicit TBusy(bool& flag) : Flag(flag) { Flag = true; }
  ~TBusy() { Flag = false; }
  TBusy(const TBusy&) = delete;
  TBusy& operator=(const TBusy&) = delete;
};

}  // namespace

// If making the runner throws, the destructor does not run, so RemoveStatement is not called for a
// statement that was not added.
TQueryStatement::TQueryStatement(TDataDirectory& directory) : directory_(directory) {
  // The one place that asks which side the statement is on: its runner
  // is made for the directory's side and kept.
  runner_ = directory_.DirectoryRemote() ? MakeRemoteStatementRunner(*this)
                                         : MakeLocalStatementRunner(*this);
  // Listed only once it exists: a failed remote creation leaves nothing.
  directory_.AddStatement(this);
}

TQueryStatement::~TQueryStatement() {
  // Unregistering comes first, so the directory no longer lists a statement whose runner is going.
  // The runner is then reset by hand because it is declared before the callbacks, and members are
  // destroyed in reverse order: left alone, it would outlive them.
  directory_.RemoveStatement(this);
  // While the callbacks its last requests may serve are still here.
  runner_.reset();
  params_.clear();
  paramLists_.clear();
}

bool TQueryStatement::IsRemote() const { return runner_->Remote(); }
std::int32_t TQueryStatement::RemoteHandle() const { return runner_->RemoteHandle(); }
TDataQuery* TQueryStatement::Query() const { return runner_->Query(); }
TExpressionParser* TQueryStatement::Parser() const { return runner_->Parser(); }
TExpressionVerifier* TQueryStatement::Verifier() const { return runner_->Verifier(); }
const std::string& TQueryStatement::RemoteDatabaseName() const {
  return runner_->RemoteDatabaseName();
}

// ---------------------------------------------------------------------------
// Preparation

void TQueryStatement::ClearPrepared() {
  // The two lists hold plain pointers to nodes they do not own, so they must be emptied whenever
  // the runner drops its trees. Settings, callbacks, the plan and the last execution's figures
  // stay; kind none is what makes ExecuteStatement refuse.
  runner_->Clear();
  params_.clear();
  paramLists_.clear();
  paramPositions_ = 0;
  paramCount_ = 0;
  kind_ = SqlStatementKind::kNone;
  resultIsLive_ = resultIsSourceCursor_ = selectsAllColumns_ = false;
  tableName_.clear();
}

void TQueryStatement::PrepareStatement(std::string_view text, std::int32_t startLine,
                                       std::int32_t startColumn) {
  ClearPrepared();
  // A block prepared after the first one may open a table the first holds.
  const TBusy preparing(executing_);
  try {
    // On a local statement, params_ and paramLists_ are filled during this call, through AddParam
    // and AddParamList; the returned facts carry only the rest.
    TPreparedFacts facts = runner_->Prepare(text, startLine, startColumn);
    kind_ = facts.Kind;
    paramCount_ = facts.ParamCount;
    resultIsLive_ = facts.ResultIsLive;
    resultIsSourceCursor_ = facts.ResultIsSourceCursor;
    selectsAllColumns_ = facts.SelectsAllColumns;
    tableName_ = std::move(facts.TableName);
  } catch (...) {
    // The parser may have registered some parameters before it failed, so the half-filled lists go
    // as well before the original exception travels on.
    ClearPrepared();
    throw;
  }
}

void TQueryStatement::SetMaxRowCount(std::int32_t count) {
  // The limit is not reset by a new preparation, and the runner hears only of a real change.
  if (count == maxRowCount_) return;
  maxRowCount_ = count;
  runner_->MaxRowCountChanged(count);
}

// ---------------------------------------------------------------------------
// Binding and execution

void TQueryStatement::AddParamList(TExpToken& node) {
  // The list's start is recorded before the count moves on. With one marker, then a packed list of
  // three, then another marker, the list gets position 1, the last node stands at position 4 and
  // the total is 5, while params_ holds just two nodes.
  paramLists_.push_back({paramPositions_, &node});
  paramPositions_ += node.List->Count();
}

void TQueryStatement::BindParams(std::span<const TStatementParam> params) {
  // Nodes and packed lists interleave in the order of the text.
  std::size_t position = 0;
  // This counts entries of params_, while position counts every parameter, packed items included;
  // the two drift apart after each list.
  std::size_t next = 0;
  const auto bindNodesUpTo = [&](std::size_t end) {
    for (; position < end && next < params_.size(); ++position, ++next) {
      // When fewer values than parameters are given, the walk goes on without binding, so the
      // remaining nodes keep what they held.
      if (position < params.size()) BindValue(*params_[next], params[position], position + 1);
    }
  };
  for (const TParamList& list : paramLists_) {
    // For a node, a list of three and a node, this binds value 0 to the first node, BindList takes
    // values 1 to 3, position jumps to 4, and the call after the loop binds value 4 to the second
    // node.
    bindNodesUpTo(list.Position);
    BindList(list, params);
    position = list.Position + list.Node->List->Count();
  }
  bindNodesUpTo(paramPositions_);
}

void TQueryStatement::BindList(const TParamList& list,
                               std::span<const TStatementParam> params) const {
  // No value reaches this list, so it keeps its present one and no copy is made.
  if (list.Position >= params.size()) return;
  // A new list: copies of the tree made for earlier executions share the
  // one they were made with, and it never changes.
  const TConstantList& old = *list.Node->List;
  auto fresh = std::make_shared<TConstantList>();
  // At most the values given (a NULL of a fixed-size type takes its size;
  // a string may lose its bytes past a terminator) and the values kept: the
  // two lists are alive together, so the new one takes no spare room.
  std::size_t valueBytes = 0;
  for (std::size_t i = 0; i < old.Count(); ++i) {
    const std::size_t position = list.Position + i;
    if (position >= params.size()) {
      valueBytes += old.ItemValueSize(i);
      continue;
    }
    const TStatementParam& param = params[position];
    // The extra byte is room for a string's terminator: three characters count as 4, and a NULL
    // integer, which has no bytes but is stored as 4, counts as 5.
    valueBytes += std::max(param.Value.size(),
                           static_cast<std::size_t>(std::max(FixedValueSize(param.DataType), 0))) + 1;
  }
  fresh->Reserve(valueBytes, old.TextBytes());
  TExpToken item;
  for (std::size_t i = 0; i < old.Count(); ++i) {
    old.Load(i, item);
    const std::size_t position = list.Position + i;
    // Load has just filled the item with its old value, so an item without a new one is added back
    // unchanged.
    if (position < params.size()) BindValue(item, params[position], position + 1);
    fresh->Add(item);
  }
  fresh->Trim();
  fresh->MarkParameters();
  // The swap comes last for two reasons: old refers to the list being replaced, and a value
  // refused by BindValue leaves the node with its former list intact.
  list.Node->List = std::move(fresh);
}

void TQueryStatement::BindValue(TExpToken& node, const TStatementParam& param,
                                std::size_t index) const {
  const std::string number = std::to_string(index);
  // Both checks stand before the first write, so a refused value leaves this node as it was.
  // Parameters bound earlier in the same call keep their new values.
  if (!IsKnownDataType(param.DataType)) {
    RaiseExecError("Parameter " + number + " has the unknown data type " +
                   std::to_string(param.DataType));
  }
  const std::int32_t fixed = FixedValueSize(param.DataType);
  // A NULL is exempt from the size check, since its bytes are ignored below. An integer given 3
  // bytes is refused.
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
    // One below the largest size leaves room for a memo's terminator, so length + 1 cannot
    // overflow.
    if (value.size() > static_cast<std::size_t>(INT32_MAX - 1)) {
      RaiseExecError("Parameter " + number + " is too large");
    }
    const auto length = static_cast<std::int32_t>(value.size());
    const bool memo = param.SubType == sbtMemo;
    // A memo of 5 bytes is stored as 6 with a closing zero, any other BLOB of 5 bytes as 5. The
    // limit for non-BLOB values does not apply here.
    node.SetSize(memo ? length + 1 : length);
    if (length > 0) std::memcpy(node.Value(), value.data(), value.size());
    if (memo) node.Value()[length] = 0;
    return;
  }
  node.Scale = param.Scale;
  if (fixed != 0) {
    node.SetSize(fixed);
    // After the size check above, only a NULL can arrive here empty; its storage still gets the
    // full size, filled with zeros.
    if (value.empty()) {
      std::memset(node.Value(), 0, static_cast<std::size_t>(fixed));
    } else {
      std::memcpy(node.Value(), value.data(), value.size());
    }
    return;
  }
  if (param.DataType == dtString) {
    // The characters up to a terminator, at most the largest field's.
    std::size_t length = value.size();
    const void* zero = length == 0 ? nullptr : std::memchr(value.data(), 0, length);
    if (zero != nullptr) length = static_cast<const std::uint8_t*>(zero) - value.data();
    // A value of 600 bytes without a zero is cut to 512, which with the terminator fills the limit
    // of 513.
    length = std::min(length, static_cast<std::size_t>(kMaxParamValueSize - 1));
    if (param.SubType == sbtWideChar) length &= ~static_cast<std::size_t>(1);
    node.SetSize(static_cast<std::int32_t>(length + 1));
    if (length > 0) std::memcpy(node.Value(), value.data(), length);
    node.Value()[length] = 0;
    return;
  }
  // Bytes and varbytes.
  const std::size_t length = std::min(value.size(), static_cast<std::size_t>(kMaxParamValueSize));
  // These have no terminator, so the data itself may take all 513 bytes, one more than a string's
  // characters.
  node.SetSize(static_cast<std::int32_t>(length));
  if (length > 0) std::memcpy(node.Value(), value.data(), length);
}

void TQueryStatement::ExecuteStatement(std::span<const TStatementParam> params,
                                       bool generatePlan) {
  // This check comes before anything is reset, so a refused call leaves the previous plan and
  // figures readable.
  if (kind_ == SqlStatementKind::kNone) RaiseExecError("No SQL statement has been prepared");
  generatePlan_ = generatePlan;
  plan_.clear();
  const TBusy executing(executing_);
  // If this throws, the time and row count of the last successful execution remain, though the old
  // plan is already gone.
  TExecutedFacts facts = runner_->Execute(params, generatePlan);
  executionTime_ = facts.ExecutionTime;
  rowsAffected_ = facts.RowsAffected;
  // The runner's entry goes in as it is, without the wrapping of AddPlanLine, and after any lines
  // added while the statement ran.
  if (!facts.PlanEntry.empty()) plan_.push_back(std::move(facts.PlanEntry));
}

void TQueryStatement::SaveResult(const std::string& databaseName, const std::string& tableName,
                                 bool wantTableProgress) {
  runner_->SaveResult(databaseName, tableName, wantTableProgress);
}

TDataCursor* TQueryStatement::ResultCursor() const { return runner_->ResultCursor(); }

std::string TQueryStatement::Location() const {
  // The in-memory database is named by its name, as a server's are.
  return directory_.IsMemory() ? directory_.Name() : directory_.GetLocation();
}

void TQueryStatement::RaiseExecError(std::string_view message) const {
  TErrorContext context;
  context.DatabaseName = Location();
  // The detail is cut to 255 bytes, so a long message loses its end.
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
    // The last line gets its line end too; an empty plan gives an empty text.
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

void TQueryStatement::LetTableGo(std::string_view key) {
  // The flag also covers preparation, so a run is not closed under the code using it.
  if (executing_ || !runner_) return;
  TDataQuery* root = runner_->Query();
  // Without a local root block, as on a remote statement, there are no runs here to close.
  if (root == nullptr) return;
  if (root->change) {
    std::unique_ptr<TChangeRun>& run = root->change->Run;
    // The whole run goes when it holds the table, not that one table alone.
    if (run && run->Holds(key)) run.reset();
  }
  (void)LetSelectRunsGo(*root, key);
}

void TQueryStatement::SetCallbackThread(TServerThread* thread) {
  // A generic lambda, as the five handlers differ in type. A pair without a routine keeps its data
  // untouched.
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
  // Without a routine, abort keeps the value the caller gave it, so callers must set it
  // beforehand.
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
  // Both answers are likewise left as passed in when no routine is set; the caller's initial
  // values are the default decision.
  if (dataLost_.Installed()) dataLost_(cause, context, continueWork, stopAsking);
}
void TQueryStatement::DoLogMessage(const std::string& text) const {
  if (log_.Installed()) log_(text);
}

// ---------------------------------------------------------------------------
// Invariants

void TQueryStatement::CheckInvariants() const {
  // This must be tested first, since the next line calls through the runner.
  if (runner_ == nullptr) throw std::logic_error("statement invariant 1 broken: no runner");
  runner_->CheckInvariants();
}

}  // namespace korvel
