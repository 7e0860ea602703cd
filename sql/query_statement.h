#pragma once

// TQueryStatement: the handle through which everything outside the SQL
// engine uses SQL. One handle holds one statement at a time on one open
// database: it prepares a text (parse, then the kind's preparation), binds
// parameter values, executes, keeps the plan text and forwards progress,
// data-loss and log notifications to five callbacks.
//
// The statement's work is done by its runner (statement_runner.h), made
// with it for its directory's side: a local runner owns a parser, a
// verifier and the root query block; a remote one (a directory of a remote
// session) holds none of these, each operation one request to the server
// (790 create, 800 prepare, 810 execute, 820 free, 830 save result).
//
// Errors: parse and preparation errors are 11949 with the line and column
// in the caller's script (the text's first character stands at StartLine,
// StartColumn); execution errors are 11950 (RaiseExecError).
//
// Invariants (CheckInvariants):
//  1. A statement has one runner; a local one has a parser, a verifier and
//     a root block, a remote one none of them.
//  2. Every entry of Params is a "?" node of the prepared root block's trees,
//     and every entry of ParamLists an IN node of them holding a packed list
//     of parameters (both lists are empty when no preparation succeeded).
//  3. On a local statement, ParamCount equals the length of Params plus the
//     items of every ParamLists entry after a successful preparation, and 0
//     otherwise (a remote one has the server's count and no nodes); the
//     lists' positions ascend and leave room for the nodes between them.
//  4. The root block holds the invariants of data_query.h.
//  5. A remote result cursor exists only on a remote statement of kind
//     SELECT, and only with the directory it was opened on.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/safe_object.h"
#include "sql/data_query.h"
#include "sql/statement_kinds.h"
#include "storage/session/directory_members.h"
#include "storage/session/session_handler.h"

namespace korvel {

class IStatementRunner;
class TDataCursor;
class TDataDirectory;
class TExpressionParser;
class TExpressionVerifier;

// The largest value of a non-BLOB parameter: the largest field (512 bytes
// of text) and its terminator.
inline constexpr std::int32_t kMaxParamValueSize = 513;

// One parameter value as the caller hands it: its engine type, subtype and
// scale, whether it is NULL and its bytes (a string's characters with or
// without terminator, a number's native bytes, a BLOB's contents).
struct TStatementParam {
  std::uint8_t DataType = 0;
  std::uint8_t SubType = 0;
  std::uint8_t Scale = 0;
  bool IsNull = false;
  std::span<const std::uint8_t> Value;
};

// The five callbacks, in this order.
using TQueryProgressCallback = TSessionHandler<void(int percent, bool& abort)>;
using TTableProgressCallback = TSessionHandler<void(int percent)>;
using TMaintenanceProgressCallback = TSessionHandler<void(const std::string& step, int percent)>;
using TDataLostCallback = TSessionHandler<void(std::uint8_t cause, const std::string& context,
                                               bool& continueWork, bool& stopAsking)>;
using TLogCallback = TSessionHandler<void(const std::string& text)>;

class TQueryStatement final : public TSafeObject, public IDirectoryStatement {
 public:
  // `Create`: registers with the directory. Remote: request 790, whose
  // failure raises with the handle left unregistered.
  explicit TQueryStatement(TDataDirectory& directory);
  // `Destroy`: unregisters. Remote: the result cursor is freed first, then
  // request 820; failures of the remote steps are swallowed and never keep
  // the local objects from going.
  ~TQueryStatement() override;

  // Parses (and, where the kind's executor exists, prepares) one text. The
  // previous statement is dropped first; a failure leaves no statement
  // prepared (Kind none, no parameters).
  void PrepareStatement(std::string_view text, std::int32_t startLine = 1,
                        std::int32_t startColumn = 1);
  // Binds the values, then runs the statement through its kind's executor;
  // raises 11950 when nothing is prepared or the kind has no executor yet.
  void ExecuteStatement(std::span<const TStatementParam> params, bool generatePlan);
  // Gives the parameters their values in order: for each index below both
  // the count given and the number of parameters. A parameter is a "?"
  // node, or an item of an IN list of markers packed into one list (the
  // list's node then takes a new list of its items' values, the items not
  // given keeping theirs). Each node or item takes the type,
  // subtype, scale and null flag of its value, and storage sized from the
  // value: a non-BLOB value of more than kMaxParamValueSize bytes is cut to
  // it (strings keep their terminator); a fixed-size type whose value is not
  // of its size raises 11950, as does a type the engine does not know.
  void BindParams(std::span<const TStatementParam> params);
  void SaveResult(const std::string& databaseName, const std::string& tableName,
                  bool wantTableProgress);

  // The database named in every error: the name of the in-memory or a
  // server's database, else the directory's path.
  std::string Location() const;
  // Raises 11950 with the database location and the message.
  [[noreturn]] void RaiseExecError(std::string_view message) const;

  // Appends the text to the plan, wrapped at 80 columns (plan_lines.h).
  void AddPlanLine(std::string_view text);
  const std::vector<std::string>& Plan() const { return plan_; }
  // The whole plan as one text, lines separated by CR LF.
  std::string PlanText() const;

  // ---- Settings and results.
  TDataDirectory& Directory() const { return directory_; }
  // Whether the statement runs on a server (its runner's side).
  bool IsRemote() const;
  std::int32_t RemoteHandle() const;
  SqlStatementKind Kind() const { return kind_; }
  std::int32_t ParamCount() const { return paramCount_; }
  // The "?" nodes, in order; the packed lists of markers are apart.
  const std::vector<TExpToken*>& Params() const { return params_; }
  // An IN node whose packed list holds parameters Position, Position + 1,
  // ... (0-based, in the order of the text among every parameter).
  struct TParamList {
    std::size_t Position = 0;
    TExpToken* Node = nullptr;
  };
  const std::vector<TParamList>& ParamLists() const { return paramLists_; }
  // Parameters of the prepared text: nodes and packed items.
  std::size_t ParamPositions() const { return paramPositions_; }
  TDataQuery* Query() const;
  // The result of the last executed SELECT (a live result is the source
  // table's cursor); nullptr before execution and for other kinds. It
  // belongs to the statement and stays valid until the next preparation.
  TDataCursor* ResultCursor() const;
  TExpressionParser* Parser() const;
  TExpressionVerifier* Verifier() const;
  bool RequestLive() const { return requestLive_; }
  void SetRequestLive(bool live) { requestLive_ = live; }
  std::int32_t MaxRowCount() const { return maxRowCount_; }
  // Stores the limit and passes a changed one to the root block.
  void SetMaxRowCount(std::int32_t count);
  bool ResultIsLive() const { return resultIsLive_; }
  bool ResultIsSourceCursor() const { return resultIsSourceCursor_; }
  bool SelectsAllColumns() const { return selectsAllColumns_; }
  const std::string& TableName() const { return tableName_; }
  std::int32_t RowsAffected() const { return rowsAffected_; }
  double ExecutionTime() const { return executionTime_; }
  bool GeneratePlan() const { return generatePlan_; }
  // Remote: the database of the result cursor ("" before a SELECT ran;
  // "Remote_Query", a directory of the client alone, for a canned result).
  const std::string& RemoteDatabaseName() const;

  // ---- Callbacks: (nullptr, nullptr) clears a pair.
  void SetQueryProgressCallback(void* data, TQueryProgressCallback::TCode code);
  void SetTableProgressCallback(void* data, TTableProgressCallback::TCode code);
  void SetMaintenanceProgressCallback(void* data, TMaintenanceProgressCallback::TCode code);
  void SetDataLostCallback(void* data, TDataLostCallback::TCode code);
  void SetLogCallback(void* data, TLogCallback::TCode code);
  // Every pair whose routine is set takes the thread as its data.
  void SetCallbackThread(TServerThread* thread) override;
  // Closes the tables a data change keeps between executions when one of
  // them is that table (not while executing).
  void LetTableGo(std::string_view key) override;
  // Each calls its routine when set.
  void DoQueryProgress(int percent, bool& abort) const;
  void DoTableProgress(int percent) const;
  void DoMaintenanceProgress(const std::string& step, int percent) const;
  void DoDataLost(std::uint8_t cause, const std::string& context, bool& continueWork,
                  bool& stopAsking) const;
  void DoLogMessage(const std::string& text) const;
  const TQueryProgressCallback& QueryProgressCallback() const { return queryProgress_; }
  const TTableProgressCallback& TableProgressCallback() const { return tableProgress_; }
  const TMaintenanceProgressCallback& MaintenanceProgressCallback() const {
    return maintenanceProgress_;
  }
  const TDataLostCallback& DataLostCallback() const { return dataLost_; }
  const TLogCallback& LogCallback() const { return log_; }

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;

  // Called by the root block's "?" nodes and packed lists of them as the
  // parser meets them.
  void AddParam(TExpToken& node) {
    params_.push_back(&node);
    ++paramPositions_;
  }
  void AddParamList(TExpToken& node);

 private:
  void ClearPrepared();
  // One value into a node (or a packed item loaded into one); number is
  // the parameter's 1-based place, for the errors.
  void BindValue(TExpToken& node, const TStatementParam& param, std::size_t number) const;
  void BindList(const TParamList& list, std::span<const TStatementParam> params) const;

  TDataDirectory& directory_;
  std::unique_ptr<IStatementRunner> runner_;
  std::int32_t paramCount_ = 0;
  std::vector<TExpToken*> params_;
  std::vector<TParamList> paramLists_;
  std::size_t paramPositions_ = 0;
  TQueryProgressCallback queryProgress_;
  TTableProgressCallback tableProgress_;
  TMaintenanceProgressCallback maintenanceProgress_;
  TDataLostCallback dataLost_;
  TLogCallback log_;
  SqlStatementKind kind_ = SqlStatementKind::kNone;
  double executionTime_ = 0;
  bool requestLive_ = false;
  std::int32_t maxRowCount_ = -1;
  bool resultIsLive_ = false;
  bool resultIsSourceCursor_ = false;
  bool selectsAllColumns_ = false;
  std::string tableName_;
  std::int32_t rowsAffected_ = 0;
  bool generatePlan_ = false;
  // Preparing or executing: the statement's runs are in use and let no
  // table go (LetTableGo).
  bool executing_ = false;
  std::vector<std::string> plan_;
};

}  // namespace korvel
